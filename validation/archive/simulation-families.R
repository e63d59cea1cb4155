# The families of curves of the coverage simulations, sourced by
# validation/archive/coverage-simulation.R, validation/archive/calibration-alternatives.R and the
# other simulation scripts. All are on G = 40 points of [0, 1] with mean
# sin(2 pi t):
#   smooth  four Fourier components with normal scores (variances 1, 1/2,
#           1/4, 1/8) plus white noise of standard deviation 0.1;
#   rough   a stationary Ornstein-Uhlenbeck process (unit variance,
#           correlation exp(-5) across the interval): Brownian-like paths;
#   heavy   the smooth family with scores and noise from t with 3 degrees of
#           freedom (scaled to the same variances);
#   skewed  the smooth family with centred exponential scores and normal
#           noise whose standard deviation grows from 0.05 to 0.5;
#   t4, t5  the heavy family with 4 and 5 degrees of freedom.
# `families[[name]](n)` draws n curves as a G x n matrix from R's stream;
# `main_families` are the four of the published tables.
# The grid, mean and Fourier basis on `points` evenly spread points;
# list2env(fourier_grid(points), globalenv()) moves every family to that
# grid.
fourier_grid <- function(points) {
  grid <- seq(0, 1, length.out = points)
  list(
    G = points, grid = grid, mu = sin(2 * pi * grid),
    basis = sqrt(2) * cbind(
      sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid),
      cos(4 * pi * grid)
    )
  )
}
list2env(fourier_grid(40), environment())
score_sd <- sqrt(c(1, 0.5, 0.25, 0.125))
low_rank <- function(scores, noise) {
  mu + basis %*% (scores * score_sd) + noise
}
# the smooth family with t scores and noise of `df` degrees of freedom,
# scaled to the same variances
t_family <- function(n, df) {
  unit <- sqrt((df - 2) / df)
  low_rank(
    matrix(rt(4 * n, df) * unit, 4), matrix(rt(G * n, df) * unit * 0.1, G)
  )
}
families <- list(
  smooth = function(n) {
    low_rank(matrix(rnorm(4 * n), 4), matrix(rnorm(G * n, sd = 0.1), G))
  },
  rough = function(n) {
    rho <- exp(-5 / (G - 1))
    z <- matrix(rnorm(G * n), G)
    for (k in 2:G) z[k, ] <- rho * z[k - 1, ] + sqrt(1 - rho^2) * z[k, ]
    mu + z
  },
  heavy = function(n) {
    low_rank(
      matrix(rt(4 * n, 3) / sqrt(3), 4),
      matrix(rt(G * n, 3) / sqrt(3) * 0.1, G)
    )
  },
  skewed = function(n) {
    low_rank(
      matrix(rexp(4 * n) - 1, 4),
      matrix(rnorm(G * n), G) * (0.05 + 0.45 * grid)
    )
  },
  t4 = function(n) t_family(n, 4),
  t5 = function(n) t_family(n, 5)
)
main_families <- c("smooth", "rough", "heavy", "skewed")

# Studentized maximum deviation of every sample of a G x (n * samples)
# batch from the true mean, by matrix operations.
max_t <- function(x, n, center = mu) {
  samples <- ncol(x) / n
  # one column per grid point and sample, the n curves' values down it
  values <- matrix(aperm(array(x, c(G, n, samples)), c(2, 1, 3)), n)
  means <- colMeans(values)
  sds <- sqrt(colSums((values - rep(means, each = n))^2) / (n - 1))
  deviation <- matrix(abs(means - center) / (sds / sqrt(n)), G)
  apply(deviation, 2, max)
}
