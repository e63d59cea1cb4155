pred <- function(data, boot_weights, ridge) {
  kestrova:::prediction_statistics(data, boot_weights, ridge)
}

example_data <- rbind(c(4, 0, 0), c(1, 1, 1))
example_weights <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))

test_that("the worked example gives rows (1, 1, 1) and (8, 0, 0)", {
  out <- pred(example_data, example_weights, 0.5)
  expect_identical(out, matrix(c(1, 8, 1, 0, 1, 0), 2, 3))
  expect_identical(names(attributes(out)), "dim")
})

test_that("results equal the literal reference bit for bit", {
  set.seed(42)
  for (r in 1:40) {
    G <- sample(c(1:12, 50), 1)
    n <- sample(1:9, 1)
    B <- sample(1:5, 1)
    x <- random_curves(G, n, non_finite = sample(0:3, 1),
                       magnitude = 10^sample(c(-300, -5, 0, 5, 300), 1))
    w <- if (n == 1) matrix(1, B, 1) else random_weights(B, n)
    ridge <- 10^stats::runif(1, -300, 0)
    expect_bits(pred(x, w, ridge), ref_prediction(x, w, ridge))
  }
})

test_that("curves with weight 0 are still measured against the replicate", {
  x <- rbind(c(0, 2, 10), c(1, 1, 1))
  w <- rbind(c(0.5, 0.5, 0))
  out <- pred(x, w, 0.25)
  expect_identical(out, matrix(c(1, 1, 9), 1, 3))
})

test_that("a non-finite value drops its grid point for every curve", {
  for (bad in list(NA_real_, NaN, Inf, -Inf)) {
    x <- rbind(example_data, c(100, 0, bad))
    expect_identical(pred(x, example_weights, 0.5),
                     pred(example_data, example_weights, 0.5))
  }
  x <- matrix(c(1, NA, 2, 3), 2, 2)
  x[1, 2] <- NaN
  expect_identical(pred(x, rbind(c(0.5, 0.5)), 1), matrix(0, 1, 2))
})

test_that("an overflowing quotient gives +Inf, never NaN", {
  x <- rbind(c(0, 1e300), c(-1.5e308, 1.5e308))
  out <- pred(x, rbind(c(1, 0), c(0.5, 0.5)), 1e-300)
  expect_false(anyNA(out))
  expect_identical(out, rbind(c(0, Inf), c(0, 0))) # infinite V: the scale absorbs it
})

test_that("shape checks and edge shapes", {
  expect_error(pred(example_data, matrix(0.5, 1, 2), -1),
               "boot_weights must have ncol(data) columns.", fixed = TRUE,
               class = "Rcpp::exception")
  expect_error(pred(example_data, matrix(-1, 1, 3), 0),
               "ridge must be finite and positive.", fixed = TRUE)
  # B = 0: no rows, n columns, even with no curves at all
  expect_identical(pred(example_data, matrix(0, 0, 3), 1), matrix(0, 0, 3))
  expect_identical(pred(matrix(0, 2, 0), matrix(0, 0, 0), 1), matrix(0, 0, 0))
  # n = 0 with a replicate: the empty row cannot sum to one
  expect_error(pred(matrix(0, 2, 0), matrix(0, 1, 0), 1),
               "Each row of boot_weights must sum to one.", fixed = TRUE)
  # n = 1: the curve is its own mean
  expect_identical(pred(matrix(1:4, 4, 1), matrix(1, 3, 1), 1), matrix(0, 3, 1))
  expect_error(pred(matrix(1:4, 4, 1), matrix(0.9, 1, 1), 1),
               "Each row of boot_weights must sum to one.", fixed = TRUE)
  # G = 0: every row validated, zeros
  expect_identical(pred(matrix(0, 0, 3), example_weights, 1), matrix(0, 2, 3))
  expect_error(pred(matrix(0, 0, 3), rbind(example_weights, c(1, 1, -1)), 1),
               "boot_weights must be finite and nonnegative.", fixed = TRUE)
})

test_that("equal weights give the deviation scaled by the divisor-n SD", {
  set.seed(5)
  x <- matrix(stats::rnorm(30), 6, 5)
  sd_n <- apply(x, 1, function(v) sqrt(mean((v - mean(v))^2)))
  expected <- apply(abs(x - rowMeans(x)) / sd_n, 2, max)
  expect_equal(pred(x, matrix(0.2, 1, 5), 1e-300)[1, ], expected)
})
