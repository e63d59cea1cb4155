# Coverage of kestrova's bands in a simulation with a known mean function.
#
# Curves on G = 40 points of [0, 1]: mean sin(2 pi t), plus four random
# Fourier components with variances 1, 1/2, 1/4, 1/8, plus white noise with
# standard deviation 0.1. For every simulated sample the script records
# whether the confidence band covers the whole true mean, and which share of
# 200 new curves stays entirely inside the prediction band. For the
# prediction band it also reports two alternative calibrations computed from
# the same bootstrap statistics: pooling only out-of-bag entries (multinomial
# weights of zero) and pooling all entries without the finite-sample factor.
#
# Usage, with kestrova installed:
#   Rscript tools/coverage-simulation.R [reps] [B]
# (defaults 200 and 500: a minute or two on one core; the README's figures
# come from 600 samples and B = 1000).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 200L
B <- if (length(args) >= 2) as.integer(args[2]) else 500L
G <- 40
new_per_sample <- 200

t <- seq(0, 1, length.out = G)
mu <- sin(2 * pi * t)
basis <- sqrt(2) * cbind(
  sin(2 * pi * t), cos(2 * pi * t), sin(4 * pi * t), cos(4 * pi * t)
)
simulate_curves <- function(n) {
  scores <- matrix(rnorm(4 * n), 4, n) * sqrt(c(1, 0.5, 0.25, 0.125))
  mu + basis %*% scores + matrix(rnorm(G * n, sd = 0.1), G, n)
}
order_stat <- function(values, level) {
  sort(values)[ceiling(round(level * length(values), 8))]
}
inside <- function(new, center, half) {
  mean(colSums(abs(new - center) > half) == 0)
}

settings <- expand.grid(
  level = c(0.9, 0.95), n = c(20, 40, 100),
  type = c("multinomial", "bayesian"), stringsAsFactors = FALSE
)
rows <- vector("list", nrow(settings))
for (s in seq_len(nrow(settings))) {
  level <- settings$level[s]
  n <- settings$n[s]
  type <- settings$type[s]
  set.seed(1000 + s)
  result <- matrix(NA_real_, reps, 4)
  for (r in seq_len(reps)) {
    x <- simulate_curves(n)
    new <- simulate_curves(new_per_sample)
    conf <- confidence_band(x, level, B, type, progress = FALSE)
    # draw the prediction band's weights again, to find its out-of-bag entries
    seed <- .Random.seed
    pred <- prediction_band(x, level, B, type, progress = FALSE)
    .Random.seed <- seed
    weights <- bootstrap_weights(n, B, type)
    stats <- pred$statistics
    result[r, 1] <- all(conf$lower <= mu & mu <= conf$upper)
    result[r, 2] <- inside(new, pred$center, pred$upper - pred$center)
    pooled <- order_stat(stats, level)
    result[r, 3] <- inside(new, pred$center, pred$scale * pooled)
    result[r, 4] <- if (type == "multinomial") {
      oob <- order_stat(stats[weights == 0], level)
      inside(new, pred$center, pred$scale * oob)
    } else {
      NA
    }
  }
  rows[[s]] <- data.frame(
    type = type, n = n, level = level,
    confidence = mean(result[, 1]),
    prediction = mean(result[, 2]),
    pooled_no_factor = mean(result[, 3]),
    out_of_bag = mean(result[, 4])
  )
  message(sprintf("done: %s, n = %d, level = %.2f", type, n, level))
}
table <- do.call(rbind, rows)
cat(sprintf(
  "reps = %d samples per setting, B = %d, G = %d, %d new curves per sample\n",
  reps, B, G, new_per_sample
))
print(table, digits = 3, row.names = FALSE)
