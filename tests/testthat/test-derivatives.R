# as_curves(derivative =): finite differences on the grid for data, the
# derivative of the functions for fd objects, and the bands of derivatives.

# The derivative at every grid point by plain loops: the three-point
# parabola's at inner points, one-sided differences at the ends for the
# first derivative and the nearest inner point's for the second.
literal_derivative <- function(x, grid, order) {
  G <- nrow(x)
  result <- matrix(NA_real_, G, ncol(x))
  for (u in seq_len(ncol(x))) {
    for (i in seq_len(G)) {
      j <- if (order == 2) min(max(i, 2), G - 1) else i
      if (order == 1 && i == 1) {
        result[i, u] <- (x[2, u] - x[1, u]) / (grid[2] - grid[1])
      } else if (order == 1 && i == G) {
        result[i, u] <- (x[G, u] - x[G - 1, u]) / (grid[G] - grid[G - 1])
      } else {
        left <- grid[j] - grid[j - 1]
        right <- grid[j + 1] - grid[j]
        span <- left + right
        if (order == 1) {
          weights <- c(
            -right / (left * span), (right - left) / (left * right),
            left / (right * span)
          )
        } else {
          weights <- c(2 / (left * span), -2 / (left * right), 2 / (right * span))
        }
        result[i, u] <- weights[1] * x[j - 1, u] + weights[2] * x[j, u] +
          weights[3] * x[j + 1, u]
      }
    }
  }
  result
}

test_that("finite differences are the literal three-point formulas, missing values included", {
  set.seed(1)
  grid <- cumsum(c(0, stats::runif(11, 0.1, 1)))
  x <- matrix(stats::rnorm(12 * 6) * 10^sample(-3:3, 72, TRUE), 12, 6)
  x[3, 2] <- NA
  x[1, 3] <- NaN
  x[12, 4] <- Inf
  x[7, 5] <- -Inf
  for (order in 1:2) {
    expect_identical(
      kestrova:::finite_difference(x, grid, order),
      literal_derivative(x, grid, order),
      label = paste("order", order)
    )
  }
  # the smallest grids: two points for the first derivative, three for the
  # second
  for (G in 2:3) {
    small <- x[seq_len(G), ]
    expect_identical(
      kestrova:::finite_difference(small, grid[seq_len(G)], 1),
      literal_derivative(small, grid[seq_len(G)], 1)
    )
  }
  expect_identical(
    kestrova:::finite_difference(x[1:3, ], grid[1:3], 2),
    literal_derivative(x[1:3, ], grid[1:3], 2)
  )
})

test_that("derivatives of polynomials come out right on uneven grids", {
  grid <- c(0, 0.1, 0.35, 0.4, 0.8, 1.3, 1.5)
  quadratic <- cbind(3 * grid^2 - grid + 2, -grid^2)
  curves <- as_curves(quadratic, grid = grid)
  first <- as_curves(curves, derivative = 1)
  second <- as_curves(curves, derivative = 2)
  inner <- 2:6
  expect_equal(
    unclass(first)[inner, ], cbind(6 * grid - 1, -2 * grid)[inner, ],
    tolerance = 1e-12, ignore_attr = TRUE
  )
  expect_equal(
    as.vector(second), rep(c(6, -2), each = 7), tolerance = 1e-10
  )
  # one-sided at the ends: the slope of the chord
  expect_equal(first[1, 1], (quadratic[2, 1] - quadratic[1, 1]) / 0.1)
  # on an equally spaced grid, the central difference
  even <- as_curves(matrix(c(1, 4, 9, 16), 4), derivative = 1)
  expect_equal(as.vector(even), c(3, 4, 6, 7))
})

test_that("derivatives keep names, grid, labels and time order, and take every input", {
  x <- matrix(1:12 + 0, 4, 3, dimnames = list(c("2", "4", "8", "16"), c("a", "b", "c")))
  first <- as_curves(x, derivative = 1)
  expect_s3_class(first, "kestrova_curves")
  expect_identical(dimnames(first), dimnames(x))
  expect_identical(attr(first, "grid"), c(2, 4, 8, 16))
  expect_identical(
    unclass(as_curves(t(x), curves_in = "rows", derivative = 1)),
    unclass(first)
  )
  expect_identical(as_curves(x, derivative = 0), as_curves(x))
  monthly <- as_curves(datasets::nottem, derivative = 1)
  expect_true(attr(monthly, "time_ordered"))
  expect_identical(rownames(monthly), month.abb)
})

test_that("derivatives of fd objects come from eval.fd()", {
  skip_if_not_installed("fda")
  basis <- fda::create.bspline.basis(c(0, 1), 8)
  fd <- fda::fd(matrix(with_seed(2, stats::rnorm(8 * 4)), 8, 4), basis)
  grid <- seq(0, 1, length.out = 21)
  for (order in 1:2) {
    curves <- as_curves(fd, grid = grid, derivative = order)
    expect_identical(
      unname(unclass(curves)[, ]),
      unname(fda::eval.fd(grid, fd, Lfdobj = order))
    )
  }
  smooth <- fda::smooth.basis(grid, fda::eval.fd(grid, fd), basis)
  expect_identical(
    as_curves(smooth, grid = grid, derivative = 1),
    as_curves(smooth$fd, grid = grid, derivative = 1)
  )
})

test_that("wrong orders and grids are classed errors", {
  x <- matrix(1:6 + 0, 3, 2)
  cases <- list(
    list(list(x, derivative = 3), "kestrova_error_argument"),
    list(list(x, derivative = -1), "kestrova_error_argument"),
    list(list(x, derivative = "1"), "kestrova_error_argument"),
    list(list(x[1:2, ], derivative = 2), "kestrova_error_data"),
    list(list(x[1, , drop = FALSE], derivative = 1), "kestrova_error_data"),
    list(list(x, grid = c(1, 3, 2), derivative = 1), "kestrova_error_data")
  )
  for (case in cases) {
    error <- expect_error(do.call(as_curves, case[[1]]), class = case[[2]])
    expect_identical(error$argument, "derivative")
  }
})

test_that("every band takes derivatives through its dots", {
  x <- with_seed(3, smooth_curves(12, G = 9))
  slopes <- as_curves(x, derivative = 1)
  expect_identical(
    band_values(with_seed(4, confidence_band(x, B = 50, derivative = 1))),
    band_values(with_seed(4, confidence_band(slopes, B = 50)))
  )
  expect_identical(
    with_seed(5, difference_band(x[, 1:6], x[, 7:12], B = 50, derivative = 2))$statistics,
    with_seed(5, difference_band(
      as_curves(x[, 1:6], derivative = 2), as_curves(x[, 7:12], derivative = 2), B = 50
    ))$statistics
  )
  group <- rep(1:2, each = 6)
  expect_identical(
    with_seed(6, fanova_band(x, group, B = 50, derivative = 1))$statistics,
    with_seed(6, fanova_band(slopes, group, B = 50))$statistics
  )
})
