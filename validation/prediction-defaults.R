# Coverage of the default prediction band, as prediction_band() builds it
# (screening off: the band is the same, only the screening's flags are
# left out), on the families of validation/families.R: the share of
# samples whose band holds a new curve of the same family at every grid
# point, with its Monte Carlo standard error, and the mean critical value.
#
# Environment: KESTROVA_SAMPLES (300), KESTROVA_SIZES (10,20,50),
# KESTROVA_FAMILIES (all but grid500), KESTROVA_TABLE
# (inst/validation/prediction-defaults.csv, written cell by cell).
library(kestrova)
source("validation/families.R")

samples <- as.numeric(Sys.getenv("KESTROVA_SAMPLES", "300"))
sizes <- as.integer(env_list("KESTROVA_SIZES", c(10, 20, 50)))
family_names <- env_list("KESTROVA_FAMILIES", setdiff(names(families), "grid500"))
table_file <- Sys.getenv(
  "KESTROVA_TABLE", "inst/validation/prediction-defaults.csv"
)
levels <- c(0.90, 0.95)

for (n in sizes) {
  for (family in family_names) {
    set.seed(90000 + n)
    seeds <- sample.int(.Machine$integer.max, samples)
    result <- vapply(seq_len(samples), function(i) {
      set.seed(seeds[i])
      both <- draw_family(family, n + 1)
      x <- both$x[, seq_len(n)]
      new <- both$x[, n + 1]
      unlist(lapply(levels, function(level) {
        set.seed(seeds[i])
        band <- prediction_band(
          x, level = level, progress = FALSE, dependence_check = FALSE,
          screening = FALSE
        )
        c(all(new >= band$lower & new <= band$upper), band$critical_value)
      }))
    }, numeric(2 * length(levels)))
    rows <- do.call(rbind, lapply(seq_along(levels), function(j) {
      p <- mean(result[2 * j - 1, ])
      data.frame(
        family = family, n = n, level = levels[j], samples = samples,
        coverage = round(p, 3), coverage_se = round(sqrt(p * (1 - p) / samples), 3),
        mean_critical = round(mean(result[2 * j, ]), 3)
      )
    }))
    utils::write.table(
      rows, table_file, sep = ",", row.names = FALSE,
      col.names = !file.exists(table_file), append = file.exists(table_file)
    )
    message(sprintf("%s n = %d done", family, n))
  }
}
