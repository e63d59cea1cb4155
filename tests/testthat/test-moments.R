# The moments of the curves, their largest deviations over the grid, and the
# default ridge of a band's set-up.

# Mean and variance (divisor n) of every row by two plain passes.
ref_moments <- function(x) {
  G <- nrow(x)
  center <- variance <- numeric(G)
  for (g in seq_len(G)) {
    center[g] <- mean(x[g, ])
    variance[g] <- mean((x[g, ] - center[g])^2)
  }
  list(center = center, variance = variance)
}

test_that("the moments match two passes, also far from zero", {
  x <- with_seed(1, smooth_curves(12, G = 6))
  cases <- list(
    plain = x,
    # cancellation: the mean of the squares loses every digit here
    offset = x * 1e-3 + 1e6,
    mixed = rbind(x[1:3, ], x[4:6, ] + 1e9),
    constant = matrix(7, 3, 5),
    two = x[, 1:2],
    # the squares overflow but the spread does not
    huge = x + 1e160,
    # the variance itself overflows: Inf, not NaN
    beyond = rbind(x[1, ] * 1e160, x[2, ])
  )
  for (name in names(cases)) {
    got <- kestrova:::weighted_moments(cases[[name]])
    expected <- ref_moments(cases[[name]])
    expect_identical(got$center, rowMeans(cases[[name]]), label = name)
    expect_equal(got$variance, expected$variance, tolerance = 1e-10,
                 label = name)
    expect_true(all(got$variance >= 0), label = name)
  }
  band <- with_seed(1, prediction_band(cases$offset, B = 5))
  expect_equal(band$scale, sqrt(ref_moments(cases$offset)$variance),
               tolerance = 1e-10)
})

test_that("the default ridge is sqrt(eps) times the sd of the values used", {
  x <- with_seed(2, smooth_curves(9, G = 7))
  moments <- kestrova:::weighted_moments(x)
  ridge <- function(x, ok = rep(TRUE, nrow(x))) {
    m <- kestrova:::weighted_moments(x)
    kestrova:::default_ridge(x, m$center, m$variance, ok)
  }
  expect_equal(ridge(x), sqrt(.Machine$double.eps) * sd(as.vector(x)))
  ok <- c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, TRUE)
  y <- x
  y[2, 3] <- NA
  y[5, 1] <- Inf
  expect_equal(ridge(y, ok), sqrt(.Machine$double.eps) * sd(as.vector(x[ok, ])))
  # no spread: the largest absolute value, else 1; never below the
  # smallest normal double
  expect_identical(ridge(matrix(-4, 3, 2)), sqrt(.Machine$double.eps) * 4)
  expect_identical(ridge(matrix(0, 3, 2)), sqrt(.Machine$double.eps))
  expect_identical(ridge(matrix(1e-310, 3, 2)), .Machine$double.xmin)
  # a spread too large for a double
  huge <- matrix(c(-1, 1) * 1e300, 2, 2)
  expect_identical(ridge(huge), sqrt(.Machine$double.eps) * 1e300)
})

# The largest entry of every column, by a plain loop: NA when any entry is
# missing, or over the finite entries only (NA when there is none).
ref_largest <- function(z, skip_missing = FALSE) {
  out <- numeric(ncol(z))
  for (j in seq_len(ncol(z))) {
    best <- -Inf
    seen <- FALSE
    for (i in seq_len(nrow(z))) {
      v <- z[i, j]
      if (skip_missing && !is.finite(v)) next
      if (is.na(v)) {
        best <- NA_real_
        break
      }
      seen <- TRUE
      if (v > best) best <- v
    }
    out[j] <- if (skip_missing && !seen) NA_real_ else best
  }
  out
}

test_that("the largest deviation is the largest entry, exactly", {
  z <- with_seed(5, matrix(abs(stats::rnorm(7 * 9)) * 10^sample(-300:300, 63,
                                                               TRUE), 7, 9))
  z[2, 3] <- NA
  z[5, 4] <- NaN
  z[1, 6] <- Inf
  z[, 8] <- NA
  clean <- z[, -c(3, 4, 8)]
  expect_identical(kestrova:::largest_deviation(clean), ref_largest(clean))
  expect_identical(kestrova:::largest_deviation(t(clean), by = "row"),
                   ref_largest(clean))
  got <- kestrova:::largest_deviation(z, skip_missing = TRUE)
  expect_identical(got, ref_largest(z, skip_missing = TRUE))
  expect_identical(is.na(kestrova:::largest_deviation(z)),
                   is.na(ref_largest(z)))
  # no grid point: 0, or NA when missing values are skipped
  expect_identical(kestrova:::largest_deviation(matrix(0, 0, 3)), numeric(3))
  expect_identical(
    kestrova:::largest_deviation(matrix(0, 0, 2), skip_missing = TRUE),
    c(NA_real_, NA_real_)
  )
})

test_that("the unbiased variance rescales the divisor n to n - 1", {
  x <- with_seed(6, smooth_curves(8, G = 5))
  got <- kestrova:::weighted_moments(x, unbiased = TRUE)
  expect_identical(got$center, rowMeans(x))
  expect_equal(got$variance, apply(x, 1, stats::var), tolerance = 1e-12)
})
