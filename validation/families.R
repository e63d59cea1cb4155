# Families of simulated curves for the validation scripts: each family is a
# function of (n, grid) that returns a list of `x`, the G x n matrix of
# curves, and `mu`, the true mean curve at the grid points. Source this file
# from a script (`source("validation/families.R")`); it uses only base R, so
# every script draws the same curves for the same seed.
#
# * smooth:   Gaussian scores on five Fourier functions (variances 1/k^2)
#             plus a little white noise;
# * rough:    Brownian motion (independent Gaussian increments);
# * heavy:    the smooth family with t scores and noise (3 df);
# * skewed:   a smooth Gaussian part plus centred lognormal noise whose
#             spread grows along the grid;
# * mixture:  two clusters of curves, half shifted up and half down by a
#             smooth bump of twice the curves' own spread;
# * sparse:   every curve carries one narrow bump at a random location
#             (phase variation), on small white noise;
# * pinned:   smooth curves pinned to the mean on the middle fifth of the
#             grid, where only a noise 1e-4 times the spread elsewhere stays.
# The grid is `seq(0, 1, length.out = G)`; the `grid500` entry of
# family_grid() asks for 500 grid points (smooth curves), the others for 50.

family_grid <- function(family) {
  seq(0, 1, length.out = if (family == "grid500") 500 else 50)
}

family_mean <- function(grid) sin(2 * pi * grid) + grid

fourier_basis <- function(grid, k = 5) {
  sapply(seq_len(k), function(j) {
    if (j %% 2 == 1) {
      sqrt(2) * sin(pi * (j + 1) * grid)
    } else {
      sqrt(2) * cos(pi * j * grid)
    }
  })
}

# Scores (k x n) on the Fourier functions, sd 1/k.
smooth_part <- function(n, grid, scores = stats::rnorm) {
  basis <- fourier_basis(grid)
  k <- ncol(basis)
  basis %*% (matrix(scores(k * n), k, n) / seq_len(k))
}

noise <- function(n, grid, sd, draw = stats::rnorm) {
  matrix(draw(length(grid) * n), length(grid), n) * sd
}

families <- list(
  smooth = function(n, grid) {
    mu <- family_mean(grid)
    list(x = mu + smooth_part(n, grid) + noise(n, grid, 0.1), mu = mu)
  },
  rough = function(n, grid) {
    mu <- family_mean(grid)
    steps <- noise(n, grid, sqrt(1 / length(grid)))
    list(x = mu + apply(steps, 2, cumsum), mu = mu)
  },
  heavy = function(n, grid) {
    mu <- family_mean(grid)
    t3 <- function(m) stats::rt(m, df = 3)
    list(
      x = mu + smooth_part(n, grid, t3) + noise(n, grid, 0.1, t3),
      mu = mu
    )
  },
  skewed = function(n, grid) {
    mu <- family_mean(grid)
    # lognormal(0, 1) centred and scaled to unit variance
    lognormal <- function(m) {
      (exp(stats::rnorm(m)) - exp(0.5)) / sqrt((exp(1) - 1) * exp(1))
    }
    spread <- 0.2 + 0.8 * grid
    list(
      x = mu + 0.5 * smooth_part(n, grid) +
        noise(n, grid, 1, lognormal) * spread,
      mu = mu
    )
  },
  mixture = function(n, grid) {
    mu <- family_mean(grid)
    side <- ifelse(stats::runif(n) < 0.5, -1, 1)
    shift <- 2 * exp(-(grid - 0.5)^2 / (2 * 0.15^2))
    list(
      x = mu + outer(shift, side) + 0.5 * smooth_part(n, grid) +
        noise(n, grid, 0.1),
      mu = mu
    )
  },
  sparse = function(n, grid) {
    height <- 1.5
    width <- 0.05
    where <- stats::runif(n)
    bumps <- height * exp(-outer(grid, where, "-")^2 / (2 * width^2))
    # the mean of a bump at a uniform location
    mu <- height * width * sqrt(2 * pi) *
      (stats::pnorm((1 - grid) / width) - stats::pnorm(-grid / width))
    list(x = bumps + noise(n, grid, 0.25), mu = mu)
  },
  pinned = function(n, grid) {
    mu <- family_mean(grid)
    reach <- pmin(1, abs(grid - 0.5) / 0.1 - 1)
    reach[abs(grid - 0.5) <= 0.1] <- 0
    list(
      x = mu + reach * smooth_part(n, grid) + noise(n, grid, 1e-4),
      mu = mu
    )
  },
  grid500 = function(n, grid) {
    mu <- family_mean(grid)
    list(x = mu + smooth_part(n, grid) + noise(n, grid, 0.1), mu = mu)
  }
)

# A sample of `n` curves of a family on its grid.
draw_family <- function(family, n) {
  families[[family]](n, family_grid(family))
}

# The band's statistic for the true mean: the largest studentized deviation
# max_t |xbar(t) - mu(t)| / max(s(t) / sqrt(n), ridge), with the package's
# default ridge (sqrt(machine epsilon) times the spread of all values).
true_statistic <- function(x, mu) {
  n <- ncol(x)
  center <- rowMeans(x)
  se <- sqrt(rowSums((x - center)^2) / (n - 1) / n)
  ridge <- sqrt(.Machine$double.eps) * stats::sd(as.vector(x))
  max(abs(center - mu) / pmax(se, ridge))
}

# Oracle critical values of a family and size at `levels`: quantiles of the
# true statistic over `samples` simulated samples.
oracle_critical <- function(family, n, levels, samples) {
  statistics <- vapply(seq_len(samples), function(i) {
    s <- draw_family(family, n)
    true_statistic(s$x, s$mu)
  }, numeric(1))
  stats::quantile(statistics, levels, names = FALSE, type = 1)
}

# Settings of the scripts from environment variables: a number, or a
# comma-separated list.
env_number <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.numeric(value) else default
}
env_list <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) strsplit(value, ",")[[1]] else default
}
