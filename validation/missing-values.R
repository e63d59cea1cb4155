# How much of the grid and of the sample the band keeps when values are
# missing completely at random, for every na_action.
#
# Curves on G = 31 grid points, n = 39 curves (the shape of the boys'
# heights in fda's growth data). In every simulated sample a share `rate`
# of the values, chosen at random, is set to NA. For each na_action the
# table gives the mean share of grid points the band covers, the smallest,
# the share of samples whose band covers at least 90% of the grid and the
# mean number of curves kept, with Monte Carlo standard errors.
#
# Replications: KESTROVA_MISSING_REPS (default 2000, under a minute on one
# core; 50 for a quick run; B = 20 replicates, as only what the band keeps
# is recorded). Writes inst/validation/missing-values.csv,
# after every rate.
#
#   Rscript validation/missing-values.R
library(kestrova)
options(kestrova.verbose = FALSE)

reps <- as.integer(Sys.getenv("KESTROVA_MISSING_REPS", "2000"))
G <- 31
n <- 39
actions <- c("interpolate", "drop_points", "drop_curves")
rates <- c(0.02, 0.05)
out <- file.path("inst", "validation", "missing-values.csv")

kept_by <- function(x, na_action) {
  band <- tryCatch(
    suppressWarnings(confidence_band(x, B = 20, na_action = na_action)),
    kestrova_error = function(e) NULL
  )
  if (is.null(band)) {
    c(grid = 0, curves = 0)
  } else {
    c(grid = mean(!band$missing), curves = band$n)
  }
}

se_of_mean <- function(v) stats::sd(v) / sqrt(length(v))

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
    covered <- mean(grid >= 0.9)
    rows[[length(rows) + 1]] <- data.frame(
      rate = rate, na_action = a, samples = reps,
      grid_mean = round(mean(grid), 4), grid_mean_se = signif(se_of_mean(grid), 2),
      grid_min = round(min(grid), 4),
      at_least_90 = round(covered, 4),
      at_least_90_se = signif(sqrt(covered * (1 - covered) / reps), 2),
      curves_mean = round(mean(curves), 2),
      curves_mean_se = signif(se_of_mean(curves), 2),
      curves_min = min(curves)
    )
  }
  utils::write.csv(do.call(rbind, rows), out, row.names = FALSE)
}
print(do.call(rbind, rows), row.names = FALSE)
