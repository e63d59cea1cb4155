test_that("the worked example gives (sqrt(2), 1)", {
  out <- with(worked_example, conf(x, mu, w, ridge))
  expect_identical(out, worked_example$confidence)
  expect_null(attributes(out))
})

test_that("results equal the literal reference bit for bit", {
  expect_reference_bits("confidence", seed = 20261216)
})

test_that("non-finite curves or mu_hat drop grid points out of the maxima", {
  x <- rbind(c(4, 0, 0), c(1, 1, 1), c(10, 0, 0))
  w <- rbind(c(1 / 3, 1 / 3, 1 / 3), c(0, 0, 1))
  base <- conf(x[1:2, ], c(0, 1.5), w, 0.5)
  for (bad in list(NA_real_, NaN, Inf, -Inf)) {
    x_bad <- x
    x_bad[3, 1] <- bad # a curve whose weight is 0 in replicate 2
    expect_identical(conf(x_bad, c(0, 1.5, 0), w, 0.5), base)
  }
  expect_identical(conf(x, c(0, 1.5, NA), w, 0.5), base)
  expect_identical(conf(x, c(0, 1.5, NaN), w, 0.5), base)
  expect_identical(conf(x, c(0, 1.5, Inf), w, 0.5), c(Inf, Inf))
  expect_identical(conf(x, c(NA, NA, NA), w, 0.5), c(0, 0))
})

test_that("equal weights give the classical studentized deviation", {
  set.seed(3)
  x <- matrix(stats::rnorm(40), 8, 5)
  mu <- stats::rnorm(8)
  stat <- conf(x, mu, matrix(1 / 5, 1, 5), 1e-300)
  se <- apply(x, 1, stats::sd) / sqrt(5)
  expect_equal(stat, max(abs(rowMeans(x) - mu) / se))
})

test_that("all weight on one unit leaves only the ridge as scale", {
  x <- matrix(c(1, 2, 3, 10, 20, 30), 3, 2)
  w <- rbind(c(0, 1))
  expect_identical(conf(x, c(0, 0, 0), w, 2), 15)
})

test_that("shape checks come in order, before any allocation or weight check", {
  w_bad <- matrix(-1, 2, 5) # wrong width and negative
  cases <- list(
    list(x = matrix(0, 3, 1), mu = 1:7, ridge = -1, message = "units"),
    list(x = matrix(0, 3, 0), mu = 1:7, ridge = -1, message = "units"),
    list(x = matrix(0, 3, 2), mu = 1:7, ridge = -1,
         message = "confidence_columns"),
    list(x = matrix(0, 3, 5), mu = 1:7, ridge = -1, message = "mu_length"),
    list(x = matrix(0, 3, 5), mu = 1:3, ridge = -1, message = "ridge"),
    list(x = matrix(0, 3, 5), mu = 1:3, ridge = 1, message = "weight_values")
  )
  for (case in cases) {
    expect_error(
      conf(case$x, case$mu, w_bad, case$ridge),
      native_message[[case$message]], fixed = TRUE, class = "Rcpp::exception"
    )
  }
})

test_that("ridge must be finite and positive", {
  x <- worked_example$x
  mu <- worked_example$mu
  w <- worked_example$w
  for (ridge in list(0, -0, -1, NA, NA_real_, NaN, Inf, -Inf)) {
    expect_error(conf(x, mu, w, ridge), native_message$ridge, fixed = TRUE)
  }
  expect_no_error(conf(x, mu, w, 1e-300))
  expect_no_error(conf(x, mu, w, TRUE))
})

test_that("empty shapes: B = 0 is empty, G = 0 still validates every row", {
  x <- worked_example$x
  mu <- worked_example$mu
  w <- worked_example$w
  expect_identical(conf(x, mu, matrix(0, 0, 3), 1), numeric(0))
  expect_error(conf(x, mu, matrix(0, 0, 3), 0), native_message$ridge,
               fixed = TRUE)
  x0 <- matrix(0, 0, 3)
  expect_identical(conf(x0, numeric(0), w, 1), c(0, 0))
  expect_error(conf(x0, numeric(0), rbind(w, c(1, 1, 1)), 1),
               native_message$row_sums, fixed = TRUE)
})

test_that("with two units the confidence and prediction scales coincide", {
  set.seed(9)
  x <- random_curves(10, 2, non_finite = 1)
  w <- random_weights(4, 2, zeros = 0)
  # divisor n - 1 = 1: with mu_hat = curve 1 the confidence statistic is
  # curve 1's prediction statistic, bit for bit
  expect_bits(conf(x, x[, 1], w, 1e-9), pred(x, w, 1e-9)[, 1])
  # all weight on curve 1: the statistic is curve 1's distance from mu_hat
  x <- matrix(stats::rnorm(20), 10, 2)
  expect_identical(
    conf(x, x[, 2], rbind(c(1, 0)), 1),
    max(abs(x[, 1] - x[, 2]))
  )
})
