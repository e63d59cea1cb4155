# How many grid points the check for serially dependent curves needs: the
# warning rate of the check with its principal components taken on 100 and
# on 50 evenly spread grid points, on the same samples, for curves on a
# finer grid than tools/dependence-simulation.R uses (G = 200, where the
# choice matters; with 50 points or fewer every point is used).
#
# Curves on G = 200 points of [0, 1] with mean sin(2 pi t); innovations:
# four Fourier components with variances 1, 1/2, 1/4, 1/8 plus white noise
# (sd 0.1), as in tools/dependence-simulation.R. Dependent families (warning
# rate = power): "far" (X_t = rho X_{t-1} + e_t, noise included) and
# "far-decay" (component k with coefficient rho * (1, 0.7, 0.4, 0.1)[k]).
# Independent families (warning rate = false alarms): "fourier", "walk"
# (random-walk curves along the grid), "heavy" (t scores, 3 df).
#
# Usage, with kestrova installed:
#   Rscript tools/dependence-points.R [reps] [alarm_reps]
# (defaults 400 and 1000; about 2 minutes on one core).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 400L
alarm_reps <- if (length(args) >= 2) as.integer(args[2]) else 1000L
serial_scores <- getFromNamespace("serial_scores", "kestrova")
dependence_test <- getFromNamespace("dependence_test", "kestrova")
threshold <- getFromNamespace("dependence_threshold", "kestrova")

G <- 200
grid <- seq(0, 1, length.out = G)
mu <- sin(2 * pi * grid)
basis <- sqrt(2) * cbind(
  sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid),
  cos(4 * pi * grid)
)
sds <- sqrt(c(1, 0.5, 0.25, 0.125))
burn <- 50

autoregression <- function(n, coefficients, noise_too) {
  m <- n + burn
  scores <- matrix(rnorm(4 * m), 4, m) * sds
  noise <- matrix(rnorm(G * m, sd = 0.1), G, m)
  for (i in 2:m) {
    scores[, i] <- coefficients * scores[, i - 1] + scores[, i]
    if (noise_too) noise[, i] <- coefficients[1] * noise[, i - 1] + noise[, i]
  }
  keep <- (burn + 1):m
  mu + basis %*% scores[, keep] + noise[, keep]
}

simulate <- function(family, n, rho) {
  switch(family,
    far = autoregression(n, rep(rho, 4), TRUE),
    "far-decay" = autoregression(n, rho * c(1, 0.7, 0.4, 0.1), FALSE),
    fourier = autoregression(n, rep(0, 4), FALSE),
    walk = mu + apply(matrix(rnorm(G * n, sd = 0.2), G, n), 2, cumsum),
    heavy = mu + basis %*% (matrix(rt(4 * n, df = 3), 4, n) * sds) +
      matrix(rnorm(G * n, sd = 0.1), G, n)
  )
}

warns <- function(x, points) {
  test <- dependence_test(serial_scores(x, points = points))
  !is.null(test) && test$p_value < threshold
}

cells <- rbind(
  data.frame(family = "far", n = c(20, 50, 100), rho = c(0.6, 0.3, 0.3)),
  data.frame(family = "far-decay", n = c(50, 100), rho = c(0.6, 0.3)),
  data.frame(family = c("fourier", "walk", "heavy", "walk"),
             n = c(100, 100, 100, 500), rho = 0)
)
set.seed(1)
rows <- lapply(seq_len(nrow(cells)), function(i) {
  cell <- cells[i, ]
  count <- if (cell$rho > 0) reps else alarm_reps
  hits <- replicate(count, {
    x <- simulate(cell$family, cell$n, cell$rho)
    c(warns(x, 100), warns(x, 50))
  })
  data.frame(
    cell, samples = count, points_100 = mean(hits[1, ]),
    points_50 = mean(hits[2, ]), differ = mean(hits[1, ] != hits[2, ])
  )
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
