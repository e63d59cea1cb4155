# Seed-to-seed spread of the default confidence band's critical value: one
# sample per family and number of curves, the band built with `seeds`
# different seeds (default B), at levels 0.90, 0.95 and 0.99. Reports the
# standard deviation of the critical value over seeds relative to its mean,
# and the median reported critical_se relative to that standard deviation
# (near 1 when the reported error matches the spread; the spread of 20
# seeds is itself uncertain by about a sixth).
#
# Environment: KESTROVA_SEEDS (20), KESTROVA_SIZES (10,20,50),
# KESTROVA_TABLE (inst/validation/confidence-seed-spread.csv).
library(kestrova)
source("validation/families.R")
seeds <- as.numeric(Sys.getenv("KESTROVA_SEEDS", "20"))
sizes <- as.integer(strsplit(Sys.getenv("KESTROVA_SIZES", "10,20,50"), ",")[[1]])
table_file <- Sys.getenv(
  "KESTROVA_TABLE", "inst/validation/confidence-seed-spread.csv"
)
levels <- c(0.90, 0.95, 0.99)
rows <- list()
for (family in setdiff(names(families), "grid500")) {
  for (n in sizes) {
    set.seed(n)
    x <- draw_family(family, n)$x
    for (level in levels) {
      bands <- lapply(seq_len(seeds), function(seed) {
        set.seed(seed)
        confidence_band(x, level = level, progress = FALSE,
                        dependence_check = FALSE)
      })
      critical <- vapply(bands, `[[`, numeric(1), "critical_value")
      reported <- vapply(bands, `[[`, numeric(1), "critical_se")
      rows[[length(rows) + 1]] <- data.frame(
        family = family, n = n, level = level, seeds = seeds,
        relative_spread = round(stats::sd(critical) / mean(critical), 4),
        reported_over_spread = round(
          stats::median(reported) / stats::sd(critical), 2
        )
      )
    }
  }
}
dir.create(dirname(table_file), showWarnings = FALSE, recursive = TRUE)
utils::write.csv(do.call(rbind, rows), table_file, row.names = FALSE)
