# Coverage of kestrova's bands in a simulation with a known mean function.
#
# Four families of curves on G = 40 points of [0, 1], all with mean
# sin(2 pi t) (defined in validation/archive/simulation-families.R):
#   smooth  four Fourier components with normal scores (variances 1, 1/2,
#           1/4, 1/8) plus white noise of standard deviation 0.1;
#   rough   a stationary Ornstein-Uhlenbeck process (unit variance,
#           correlation exp(-5) across the interval): Brownian-like paths;
#   heavy   the smooth family with scores and noise from t with 3 degrees of
#           freedom (scaled to the same variances);
#   skewed  the smooth family with centred exponential scores and normal
#           noise whose standard deviation grows from 0.05 to 0.5.
# (Also there: t4 and t5, the heavy family with 4 and 5 degrees of freedom.)
# For n = 10, 20, 50, 100 curves and both weight types, every simulated
# sample gets the bands as the exported functions build them, at levels
# 0.90 and 0.95, calibrated as the package decides and with the quantile at
# the level itself (calibrate = FALSE): the script records whether the
# confidence band covers the whole true mean, the share of 100 new curves
# (fresh for each sample) that stay inside the prediction band, and the
# mean half-widths. The published tables in validation/archive/coverage-results.md were
# run with the calibration of earlier versions (100 outer resamples x 50
# inner replicates, from the same statistics); the calibration now
# estimates the same coverage function with many more outer resamples (see
# validation/archive/seed-spread.R for what that changed).
#
# Usage, with kestrova installed:
#   Rscript validation/archive/coverage-simulation.R [reps] [B] [n values] [output] [seed]
#     [families]
# e.g. Rscript validation/archive/coverage-simulation.R 20 1000 10,20 (a quick look), or
# Rscript validation/archive/coverage-simulation.R 1000 1000 100 r.rds 200000 rough (one
# family; families are separated by commas).
# The published tables came from the defaults written in
# validation/archive/coverage-results.md.
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
B <- if (length(args) >= 2) as.integer(args[2]) else 2000L
ns <- if (length(args) >= 3) {
  as.integer(strsplit(args[3], ",")[[1]])
} else {
  c(10L, 20L, 50L, 100L)
}
output <- if (length(args) >= 4) args[4] else ""
# a second run with another seed offset adds independent samples
seed_offset <- if (length(args) >= 5) as.integer(args[5]) else 0L
new_per_sample <- 100
levels <- c(0.9, 0.95)

# the simulation's families of curves, from the file next to this script
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))

# One sample: every band at both levels, calibrated (as the package builds
# it) and with the quantile at the level itself (calibrate = FALSE), through
# the exported functions.
one_sample <- function(x, new, type) {
  result <- NULL
  for (level in levels) {
    conf <- confidence_band(x, level, B, type, progress = FALSE)
    conf_plain <- confidence_band(
      x, level, B, type, calibrate = FALSE, progress = FALSE
    )
    pred <- prediction_band(
      x, level, B, type, screening = FALSE, progress = FALSE
    )
    pred_plain <- prediction_band(
      x, level, B, type, screening = FALSE, calibrate = FALSE,
      progress = FALSE
    )
    covers <- function(band) all(band$lower <= mu & mu <= band$upper)
    share_inside <- function(band) {
      mean(colSums(new < band$lower | new > band$upper) == 0)
    }
    half <- function(band) mean((band$upper - band$lower) / 2)
    result <- c(
      result,
      conf_covered = covers(conf), conf_width = half(conf),
      conf_plain = covers(conf_plain), conf_plain_width = half(conf_plain),
      pred_covered = share_inside(pred), pred_width = half(pred),
      pred_plain = share_inside(pred_plain),
      pred_plain_width = half(pred_plain)
    )
  }
  result
}

chosen <- if (length(args) >= 6) {
  strsplit(args[6], ",")[[1]]
} else {
  main_families
}
settings <- expand.grid(
  type = c("multinomial", "bayesian"), n = ns, family = chosen,
  stringsAsFactors = FALSE
)
rows <- list()
started <- proc.time()
for (s in seq_len(nrow(settings))) {
  family <- settings$family[s]
  n <- settings$n[s]
  type <- settings$type[s]
  set.seed(seed_offset + 1000 * match(family, names(families)) + 10 * n +
    match(type, c("multinomial", "bayesian")))
  values <- t(vapply(seq_len(reps), function(r) {
    x <- families[[family]](n)
    new <- families[[family]](new_per_sample)
    one_sample(x, new, type)
  }, numeric(16)))
  for (i in seq_along(levels)) {
    block <- values[, (i - 1) * 8 + 1:8]
    se <- function(column) sd(block[, column]) / sqrt(reps)
    rows[[length(rows) + 1]] <- data.frame(
      family = family, n = n, type = type, level = levels[i], reps = reps,
      confidence = mean(block[, 1]), confidence_se = se(1),
      confidence_width = mean(block[, 2]),
      confidence_plain = mean(block[, 3]), confidence_plain_se = se(3),
      confidence_plain_width = mean(block[, 4]),
      prediction = mean(block[, 5]), prediction_se = se(5),
      prediction_width = mean(block[, 6]),
      prediction_plain = mean(block[, 7]), prediction_plain_se = se(7),
      prediction_plain_width = mean(block[, 8])
    )
  }
  message(sprintf(
    "%s n = %d %s done, %.0f s CPU so far", family, n, type,
    sum((proc.time() - started)[c(1, 2)])
  ))
  print(do.call(rbind, rows[length(rows) - 1:0]), digits = 3, row.names = FALSE)
  if (nzchar(output)) {
    saveRDS(do.call(rbind, rows), output)
  }
}
table <- do.call(rbind, rows)
cat(sprintf(
  "%d samples per setting, B = %d, G = %d, %d new curves per sample\n",
  reps, B, G, new_per_sample
))
print(table, digits = 3, row.names = FALSE)
if (nzchar(output)) {
  saveRDS(table, output)
}
