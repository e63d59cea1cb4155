# Curves in time order for the simulations of the dependence check and the
# block bootstrap, sourced after validation/archive/simulation-families.R (whose grid,
# mean, basis and score standard deviations they use, so they follow
# list2env(fourier_grid(points), globalenv())). Innovations e_t: four
# Fourier components with variances 1, 1/2, 1/4, 1/8 plus white noise
# (sd 0.1); 50 curves of burn-in. `simulate(family, n, rho)` draws n curves
# as a G x n matrix from R's stream:
#   far        X_t = rho X_{t-1} + e_t (the noise follows it too);
#   far-decay  component k follows its own autoregression with coefficient
#              rho * (1, 0.7, 0.4, 0.1)[k]; the noise is independent;
#   fourier    independent e_t;
#   walk       independent random-walk curves along the grid;
#   heavy      independent curves with t scores (3 degrees of freedom).
burn <- 50

# scores: 4 x m innovations; coefficients: one per component
autoregression <- function(n, coefficients, noise_too) {
  m <- n + burn
  scores <- matrix(rnorm(4 * m), 4, m) * score_sd
  noise <- matrix(rnorm(G * m, sd = 0.1), G, m)
  for (i in 2:m) {
    scores[, i] <- coefficients * scores[, i - 1] + scores[, i]
    if (noise_too) noise[, i] <- coefficients[1] * noise[, i - 1] + noise[, i]
  }
  keep <- (burn + 1):m
  mu + basis %*% scores[, keep] + noise[, keep]
}

simulate <- function(family, n, rho = 0) {
  switch(family,
    far = autoregression(n, rep(rho, 4), TRUE),
    "far-decay" = autoregression(n, rho * c(1, 0.7, 0.4, 0.1), FALSE),
    fourier = autoregression(n, rep(0, 4), FALSE),
    walk = mu + apply(matrix(rnorm(G * n, sd = 0.2), G, n), 2, cumsum),
    heavy = mu + basis %*% (matrix(rt(4 * n, df = 3), 4, n) * score_sd) +
      matrix(rnorm(G * n, sd = 0.1), G, n)
  )
}
