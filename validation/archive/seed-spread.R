# Seed-to-seed spread of the bands for one data set: for every setting one
# fixed sample (or nottem), the band is built with `seeds` different seeds
# and the table gives the critical value's mean, its standard deviation
# over the seeds relative to the mean (what a user with one data set sees
# move), the mean Monte Carlo standard error the band reports (relative to
# the critical value, to set beside the seed-to-seed spread), the mean
# half-width, the difference band's p-value range, and the CPU time of one
# band. It calls the exported functions with their defaults (B = 2000), so
# what it publishes is what a user gets.
#
# Usage, with kestrova installed:
#   Rscript validation/archive/seed-spread.R [seeds] [kinds] [ns] [levels] [families] [output]
# defaults: 10 seeds; confidence,prediction,difference; 10,20,50,100;
# 0.9,0.95,0.99; nottem and the families of validation/archive/simulation-families.R.
# The difference band compares two samples of n curves each of the family
# (nottem: its two decades). About 40 minutes on one core with the
# defaults.
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[i] else default
seeds <- as.integer(arg(1, "10"))
kinds <- strsplit(arg(2, "confidence,prediction,difference"), ",")[[1]]
ns <- as.integer(strsplit(arg(3, "10,20,50,100"), ",")[[1]])
levels <- as.numeric(strsplit(arg(4, "0.9,0.95,0.99"), ",")[[1]])
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
chosen <- strsplit(arg(5, paste(c("nottem", main_families), collapse = ",")), ",")[[1]]
output <- arg(6, "")

nottem <- matrix(datasets::nottem, nrow = 12,
                 dimnames = list(month.abb, 1920:1939))

# One fixed sample (two for the difference band) per family and n.
sample_of <- function(family, n) {
  if (family == "nottem") {
    return(list(nottem, nottem[, 1:10], nottem[, 11:20]))
  }
  set.seed(1000 * match(family, names(families)) + n)
  list(families[[family]](n), families[[family]](n), families[[family]](n))
}

band_of <- function(kind, data, level) {
  switch(kind,
    confidence = confidence_band(data[[1]], level = level, progress = FALSE),
    prediction = prediction_band(data[[1]], level = level, progress = FALSE),
    difference = difference_band(data[[2]], data[[3]], level = level,
                                 progress = FALSE)
  )
}

rows <- list()
for (family in chosen) {
  for (n in if (family == "nottem") 20L else ns) {
    data <- sample_of(family, n)
    for (kind in kinds) {
      for (level in levels) {
        started <- proc.time()
        bands <- lapply(seq_len(seeds), function(seed) {
          set.seed(seed)
          suppressWarnings(band_of(kind, data, level))
        })
        used <- proc.time() - started
        critical <- vapply(bands, function(b) b$critical_value, numeric(1))
        se <- vapply(bands, function(b) b$critical_se, numeric(1))
        p <- vapply(bands, function(b) {
          if (is.null(b$p_value) || kind != "difference") NA else b$p_value
        }, numeric(1))
        rows[[length(rows) + 1]] <- data.frame(
          kind = kind, family = family, n = n, level = level, seeds = seeds,
          calibrated = bands[[1]]$calibration$outer > 0,
          outer = mean(vapply(bands, function(b) b$calibration$outer, 1)),
          critical = mean(critical),
          spread = stats::sd(critical) / mean(critical),
          reported = mean(se / critical),
          half_width = mean(vapply(bands, function(b) {
            mean((b$upper - b$lower) / 2, na.rm = TRUE)
          }, numeric(1))),
          p_low = min(p), p_high = max(p),
          seconds = sum(used[c(1, 2)]) / seeds
        )
        print(rows[[length(rows)]], digits = 3, row.names = FALSE)
        if (nzchar(output)) saveRDS(do.call(rbind, rows), output)
      }
    }
  }
}
table <- do.call(rbind, rows)
cat("\nSeed-to-seed spread (sd / mean of the critical value over", seeds, "seeds)\n")
print(table, digits = 3, row.names = FALSE)
