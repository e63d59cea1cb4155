# Coverage of kestrova's bands in a simulation with a known mean function.
#
# Four families of curves on G = 40 points of [0, 1], all with mean
# sin(2 pi t) (defined in tools/simulation-families.R):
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
# sample gets one run of B bootstrap statistics and one set of calibration
# prepivots, which serve both levels (0.90 and 0.95): the script records
# whether the confidence band covers the whole true mean, the share of 100
# new curves (fresh for each sample) that stay inside the prediction band,
# and the mean half-widths (critical value times scale, averaged over the
# grid). The same statistics also give the uncalibrated bands (quantile at
# the nominal level), for comparison. The prediction band is calibrated
# with fewer than 15 (multinomial) or 20 (Bayesian) curves only, as in
# prediction_band(), and the multinomial confidence band with fewer than
# 100, as in confidence_band() (the published tables were run when it was
# calibrated at every size, and show both).
#
# Usage, with kestrova installed:
#   Rscript tools/coverage-simulation.R [reps] [B] [n values] [output] [seed]
#     [families]
# e.g. Rscript tools/coverage-simulation.R 20 1000 10,20 (a quick look), or
# Rscript tools/coverage-simulation.R 1000 1000 100 r.rds 200000 rough (one
# family; families are separated by commas).
# The published tables came from the defaults written in
# tools/coverage-results.md.
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
B <- if (length(args) >= 2) as.integer(args[2]) else 1000L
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

internal <- function(name) getFromNamespace(name, "kestrova")
band_setup <- internal("band_setup")
band_replicates <- internal("band_replicates")
confidence_statistic_of <- internal("confidence_statistic_of")
prediction_statistic_of <- internal("prediction_statistic_of")
confidence_prepivots_of <- internal("confidence_prepivots_of")
prediction_prepivots_of <- internal("prediction_prepivots_of")
calibrated_level <- internal("calibrated_level")
select_order_statistic <- internal("select_order_statistic")
prediction_factor <- internal("prediction_factor")

# Coverage and half-width of both bands at both levels, calibrated and not,
# for one sample: a vector of 16 numbers.
one_sample <- function(x, new, type) {
  n <- ncol(x)
  setup <- band_setup(x, levels[1], B, type, NULL, progress = FALSE)
  center <- setup$center
  conf_scale <- pmax(sqrt(setup$variance / (n - 1)), setup$ridge)
  conf_stats <- band_replicates(
    setup, confidence_statistic_of(setup$x, center, setup$ridge)
  )
  conf_pre <- confidence_prepivots_of(setup)
  pred_scale <- pmax(sqrt(setup$variance), setup$ridge)
  pred_stats <- as.vector(band_replicates(
    setup, prediction_statistic_of(setup$x, setup$ridge)
  ))
  pred_pre <- prediction_prepivots_of(setup)
  factor <- prediction_factor(n)
  error <- max(abs(center - mu) / conf_scale)
  new_dev <- apply(abs(new - center) / pred_scale, 2, max)
  result <- NULL
  for (level in levels) {
    conf_level <- calibrated_level(conf_pre, level)
    pred_level <- calibrated_level(pred_pre, level)
    conf <- c(
      select_order_statistic(conf_stats, conf_level),
      select_order_statistic(conf_stats, level)
    )
    pred <- factor * c(
      select_order_statistic(pred_stats, pred_level),
      select_order_statistic(pred_stats, level)
    )
    result <- c(
      result,
      conf_covered = error <= conf[1], conf_width = conf[1] * mean(conf_scale),
      conf_plain = error <= conf[2],
      conf_plain_width = conf[2] * mean(conf_scale),
      pred_covered = mean(new_dev <= pred[1]),
      pred_width = pred[1] * mean(pred_scale),
      pred_plain = mean(new_dev <= pred[2]),
      pred_plain_width = pred[2] * mean(pred_scale)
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
