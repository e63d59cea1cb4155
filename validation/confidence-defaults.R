# Coverage and width of the default confidence band, as confidence_band()
# builds it, on every family of validation/families.R, by number of curves
# and level. For every simulated sample the band is built at each level
# with the same seed (so the three bands share their bootstrap statistics),
# and it covers when the true mean lies inside it at every grid point. Its
# half-width (the critical value times the scale, averaged over the grid)
# is set against the oracle's: the band of the same shape with the true
# critical value, the quantile of the statistic over KESTROVA_ORACLE
# simulated samples.
#
# Columns of inst/validation/confidence-defaults.csv: coverage and its
# Monte Carlo standard error; mean and median half-width over the oracle's;
# the 99th percentile of the half-width over its median (runaway widths).
#
# Environment: KESTROVA_SAMPLES (samples per cell, 400), KESTROVA_ORACLE
# (4000), KESTROVA_SIZES (5,6,8,10,20,50,100), KESTROVA_FAMILIES (all),
# KESTROVA_TABLE (the CSV file written, cell by cell).
library(kestrova)
source("validation/families.R")

samples <- env_number("KESTROVA_SAMPLES", 400)
oracle_samples <- env_number("KESTROVA_ORACLE", 4000)
sizes <- as.integer(env_list("KESTROVA_SIZES", c(5, 6, 8, 10, 20, 50, 100)))
family_names <- env_list("KESTROVA_FAMILIES", names(families))
table_file <- Sys.getenv(
  "KESTROVA_TABLE", "inst/validation/confidence-defaults.csv"
)
levels <- c(0.90, 0.95, 0.99)

# The default band at every level for one sample: covered or not, and the
# mean half-width over the grid.
band_cover <- function(x, mu, seed) {
  bands <- lapply(levels, function(level) {
    set.seed(seed)
    confidence_band(
      x, level = level, progress = FALSE, dependence_check = FALSE
    )
  })
  list(
    covered = vapply(bands, function(b) all(mu >= b$lower & mu <= b$upper),
                     logical(1)),
    half = vapply(bands, function(b) mean(b$upper - b$center), numeric(1)),
    scale = mean(bands[[1]]$scale)
  )
}

cell_rows <- function(family, n) {
  set.seed(1000 + n)
  oracle <- oracle_critical(family, n, levels, oracle_samples)
  set.seed(50000 + n)
  seeds <- sample.int(.Machine$integer.max, samples)
  runs <- lapply(seq_len(samples), function(i) {
    set.seed(seeds[i])
    s <- draw_family(family, n)
    band_cover(s$x, s$mu, seeds[i])
  })
  covered <- do.call(rbind, lapply(runs, `[[`, "covered"))
  half <- do.call(rbind, lapply(runs, `[[`, "half"))
  scale <- vapply(runs, `[[`, numeric(1), "scale")
  do.call(rbind, lapply(seq_along(levels), function(j) {
    p <- mean(covered[, j])
    data.frame(
      family = family, n = n, level = levels[j], samples = samples,
      coverage = round(p, 3),
      coverage_se = round(sqrt(p * (1 - p) / samples), 3),
      mean_width = round(mean(half[, j]) / (oracle[j] * mean(scale)), 3),
      median_width = round(
        stats::median(half[, j]) / (oracle[j] * stats::median(scale)), 3
      ),
      tail_width = round(
        stats::quantile(half[, j], 0.99, names = FALSE) /
          stats::median(half[, j]), 2
      )
    )
  }))
}

dir.create(dirname(table_file), showWarnings = FALSE, recursive = TRUE)
done <- if (file.exists(table_file)) utils::read.csv(table_file) else NULL
for (n in sizes) {
  for (family in family_names) {
    if (!is.null(done) && any(done$family == family & done$n == n)) {
      next
    }
    started <- proc.time()[[3]]
    rows <- cell_rows(family, n)
    utils::write.table(
      rows, table_file, sep = ",", row.names = FALSE,
      col.names = !file.exists(table_file), append = file.exists(table_file)
    )
    message(sprintf("%s n = %d: %.0f s", family, n, proc.time()[[3]] - started))
  }
}
