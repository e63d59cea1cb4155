conf <- function(unit_data, mu_hat, boot_weights, ridge) {
  kestrova:::confidence_statistics(unit_data, mu_hat, boot_weights, ridge)
}

example_data <- rbind(c(4, 0, 0), c(1, 1, 1))
example_weights <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))

test_that("the worked example gives (sqrt(2), 1)", {
  out <- conf(example_data, c(0, 1.5), example_weights, 0.5)
  expect_identical(out, c(2 / sqrt(2), 1))
  expect_null(attributes(out))
})

test_that("results equal the literal reference bit for bit", {
  set.seed(20261216)
  for (r in 1:40) {
    G <- sample(c(1:12, 60), 1)
    n <- sample(2:9, 1)
    B <- sample(1:5, 1)
    x <- random_curves(G, n, non_finite = sample(0:3, 1),
                       magnitude = 10^sample(c(-300, -5, 0, 5, 300), 1))
    w <- random_weights(B, n)
    mu <- stats::rnorm(G)
    mu[sample.int(G, 1)] <- sample(c(NA, NaN, 0.5), 1)
    ridge <- 10^stats::runif(1, -300, 0)
    expect_bits(conf(x, mu, w, ridge), ref_confidence(x, mu, w, ridge))
  }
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
    list(matrix(0, 3, 1), 1:7, w_bad, -1,
         "At least two independent units are required."),
    list(matrix(0, 3, 0), 1:7, w_bad, -1,
         "At least two independent units are required."),
    list(matrix(0, 3, 2), 1:7, w_bad, -1,
         "boot_weights must have ncol(unit_data) columns."),
    list(matrix(0, 3, 5), 1:7, w_bad, -1,
         "mu_hat length must match nrow(unit_data)."),
    list(matrix(0, 3, 5), 1:3, w_bad, -1, "ridge must be finite and positive."),
    list(matrix(0, 3, 5), 1:3, w_bad, 1,
         "boot_weights must be finite and nonnegative.")
  )
  for (case in cases) {
    expect_error(
      conf(case[[1]], case[[2]], case[[3]], case[[4]]),
      case[[5]], fixed = TRUE, class = "Rcpp::exception"
    )
  }
})

test_that("ridge must be finite and positive", {
  for (ridge in list(0, -0, -1, NA, NA_real_, NaN, Inf, -Inf)) {
    expect_error(
      conf(example_data, c(0, 1.5), example_weights, ridge),
      "ridge must be finite and positive.", fixed = TRUE
    )
  }
  expect_no_error(conf(example_data, c(0, 1.5), example_weights, 1e-300))
  expect_no_error(conf(example_data, c(0, 1.5), example_weights, TRUE))
})

test_that("empty shapes: B = 0 is empty, G = 0 still validates every row", {
  expect_identical(conf(example_data, c(0, 1.5), matrix(0, 0, 3), 1), numeric(0))
  expect_error(
    conf(example_data, c(0, 1.5), matrix(0, 0, 3), 0),
    "ridge must be finite and positive.", fixed = TRUE
  )
  x0 <- matrix(0, 0, 3)
  expect_identical(conf(x0, numeric(0), example_weights, 1), c(0, 0))
  expect_error(
    conf(x0, numeric(0), rbind(example_weights, c(1, 1, 1)), 1),
    "Each row of boot_weights must sum to one.", fixed = TRUE
  )
})

test_that("with two units the confidence and prediction scales coincide", {
  set.seed(9)
  x <- random_curves(10, 2, non_finite = 1)
  w <- random_weights(4, 2, zeros = 0)
  # divisor n - 1 = 1: with mu_hat = curve 1 the confidence statistic is
  # curve 1's prediction statistic, bit for bit
  expect_bits(
    conf(x, x[, 1], w, 1e-9),
    kestrova:::prediction_statistics(x, w, 1e-9)[, 1]
  )
  # all weight on curve 1: the statistic is curve 1's distance from mu_hat
  x <- matrix(stats::rnorm(20), 10, 2)
  expect_identical(
    conf(x, x[, 2], rbind(c(1, 0)), 1),
    max(abs(x[, 1] - x[, 2]))
  )
})
