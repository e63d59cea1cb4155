# An alternative to the prediction band's calibration with few curves,
# measured on the families of validation/archive/coverage-simulation.R (levels 0.90 and
# 0.95).
#
# With ten curves the calibrated prediction band over-covers rough
# (Ornstein-Uhlenbeck) curves. This script compares, on the same samples:
#   package    the band as built (pooled bootstrap deviations times the
#              finite-sample factor, at the level of the iterated
#              calibration below 15 or 20 curves, at the nominal level
#              from there on);
#   jackknife  the same pooled deviations at a level found by leaving out
#              one curve at a time: curve i's deviation from the moments
#              of the other n - 1 curves (a truly new curve for them),
#              rescaled from n - 1 to n curves by the ratio of the normal
#              theory spreads, sqrt((n + 1) / (n - 1)) / sqrt(n / (n - 2)),
#              is placed in the pool (its prepivot), and the level is the
#              level * (n + 1)-th smallest of the n prepivots, interpolated
#              linearly between 0, the sorted prepivots and 1 (the
#              conformal rank, which holds the level when the prepivots are
#              exchangeable with a new curve's).
# Each cell: the mean share of 100 new curves per sample inside the band,
# its Monte Carlo standard error, and the mean half-width (critical value
# times scale, averaged over the grid). Results are written to
# validation/archive/coverage-results.md by hand.
#
# Usage, with kestrova installed:
#   Rscript validation/archive/prediction-alternatives.R [reps] [n values] [families]
#     [type]
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 300L
ns <- if (length(args) >= 2) {
  as.integer(strsplit(args[2], ",")[[1]])
} else {
  c(10L, 20L)
}
type <- if (length(args) >= 4) args[4] else "multinomial"
B <- 1000L
levels <- c(0.9, 0.95)

# the simulation's families of curves, from the file next to this script
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
chosen <- if (length(args) >= 3) {
  strsplit(args[3], ",")[[1]]
} else {
  main_families
}

internal <- function(name) getFromNamespace(name, "kestrova")
prediction_statistics <- internal("prediction_statistics")
select_order_statistic <- internal("select_order_statistic")

# The level * (n + 1)-th smallest of n prepivots, interpolated between 0,
# the sorted prepivots and 1.
conformal_level <- function(prepivots, level) {
  n <- length(prepivots)
  sorted <- c(0, sort(prepivots), 1)
  at <- level * (n + 1)
  below <- floor(at)
  sorted[below + 1] +
    (at - below) * (sorted[min(below + 2, n + 2)] - sorted[below + 1])
}

# Coverage and half-width of both bands at both levels for one sample.
one_sample <- function(x, new) {
  force(new)
  n <- ncol(x)
  unlist(lapply(levels, function(level) {
    band <- prediction_band(
      x, level, B, type, screening = FALSE, progress = FALSE
    )
    scale <- band$scale
    pool <- as.vector(band$statistics)
    factor <- band$factor
    left_out <- diag(prediction_statistics(
      x, (1 - diag(n)) / (n - 1), band$ridge
    ))
    rescale <- sqrt((n + 1) / (n - 1)) / sqrt(n / (n - 2))
    jackknife_prepivots <- stats::ecdf(pool)(left_out * rescale / factor)
    deviation <- apply(abs(new - band$center) / scale, 2, max)
    jackknife <- factor * select_order_statistic(
      pool, conformal_level(jackknife_prepivots, level)
    )
    c(
      mean(deviation <= band$critical_value),
      band$critical_value * mean(scale),
      mean(deviation <= jackknife), jackknife * mean(scale)
    )
  }))
}

cat("| family | n | level | package | jackknife |\n|---|---|---|---|---|\n")
for (family in chosen) {
  for (n in ns) {
    set.seed(1000 + n)
    result <- t(replicate(reps, {
      x <- families[[family]](n)
      one_sample(x, families[[family]](100))
    }))
    mean_of <- colMeans(result)
    se <- apply(result, 2, stats::sd) / sqrt(reps)
    for (l in seq_along(levels)) {
      at <- 4 * (l - 1)
      cat(sprintf(
        "| %s | %d | %.2f | %.3f ± %.3f (%.2f) | %.3f ± %.3f (%.2f) |\n",
        family, n, levels[l], mean_of[at + 1], se[at + 1], mean_of[at + 2],
        mean_of[at + 3], se[at + 3], mean_of[at + 4]
      ))
    }
  }
}
