# How much of the grid and of the sample the band keeps when values are
# missing completely at random, for every na_action.
#
# Curves on G = 31 grid points, n = 39 curves (the shape of the boys'
# heights in fda's growth data). In every simulated sample a share `rate` of
# the values, chosen at random, is set to NA. The script records the share
# of grid points the band covers and the number of curves it keeps; it
# reports their means, the smallest share of the grid and the share of
# samples whose band covers at least 90% of the grid.
#
# Usage, with kestrova installed:
#   Rscript validation/archive/missing-simulation.R [reps]
# (default 2000: under a minute on one core).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 2000L
G <- 31
n <- 39
actions <- c("interpolate", "drop_points", "drop_curves")
rates <- c(0.02, 0.05)

kept_by <- function(x, na_action) {
  band <- tryCatch(
    suppressWarnings(confidence_band(x, B = 1, na_action = na_action)),
    kestrova_error = function(e) NULL
  )
  if (is.null(band)) c(grid = 0, curves = 0) else
    c(grid = mean(!band$missing), curves = band$n)
}

set.seed(20240611)
rows <- list()
for (rate in rates) {
  results <- replicate(reps, {
    x <- matrix(rnorm(G * n), G, n)
    x[sample(G * n, round(rate * G * n))] <- NA
    vapply(actions, function(a) kept_by(x, a), numeric(2))
  })
  for (a in actions) {
    grid <- results["grid", a, ]
    curves <- results["curves", a, ]
    rows[[length(rows) + 1]] <- data.frame(
      rate = rate, na_action = a,
      grid_mean = round(mean(grid), 4), grid_min = round(min(grid), 4),
      at_least_90 = round(mean(grid >= 0.9), 4),
      curves_mean = round(mean(curves), 2), curves_min = min(curves)
    )
  }
}
cat(sprintf("%d samples of %d curves on %d grid points\n", reps, n, G))
print(do.call(rbind, rows), row.names = FALSE)
