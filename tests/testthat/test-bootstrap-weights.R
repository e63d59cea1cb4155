# bootstrap_weights(): shape, row sums, the two distributions, and the order
# in which the random stream is consumed.

test_that("rows sum to one and have the right shape", {
  cases <- expand.grid(
    n = c(1, 2, 7, 250), B = c(1, 5, 40),
    type = c("multinomial", "bayesian"), stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    w <- with_seed(i, bootstrap_weights(cases$n[i], cases$B[i], cases$type[i]))
    expect_identical(dim(w), as.integer(c(cases$B[i], cases$n[i])))
    expect_true(is.double(w))
    expect_true(all(abs(rowSums(w) - 1) < 1e-12))
    expect_true(all(w >= 0))
  }
})

test_that("multinomial rows are resample counts over n, drawn replicate by replicate", {
  n <- 6
  w <- with_seed(8, bootstrap_weights(n, 4))
  set.seed(8)
  for (i in 1:4) {
    counts <- tabulate(sample.int(n, n, replace = TRUE), nbins = n)
    expect_identical(w[i, ], counts / n)
  }
})

test_that("Bayesian rows are normalised exponentials, drawn replicate by replicate", {
  n <- 5
  w <- with_seed(9, bootstrap_weights(n, 3, "bayesian"))
  set.seed(9)
  for (i in 1:3) {
    g <- stats::rexp(n)
    expect_equal(w[i, ], g / sum(g), tolerance = 1e-15)
  }
  expect_true(all(w > 0))
})

test_that("set.seed() reproduces the weights and the first rows do not depend on B", {
  for (type in c("multinomial", "bayesian")) {
    a <- with_seed(1, bootstrap_weights(10, 30, type))
    b <- with_seed(1, bootstrap_weights(10, 30, type))
    short <- with_seed(1, bootstrap_weights(10, 12, type))
    expect_identical(a, b)
    expect_identical(a[1:12, ], short)
    expect_false(identical(a, with_seed(2, bootstrap_weights(10, 30, type))))
  }
})

test_that("the default type is multinomial and the weights look right on average", {
  w <- with_seed(3, bootstrap_weights(20, 2000))
  expect_identical(w, with_seed(3, bootstrap_weights(20, 2000, "multinomial")))
  expect_true(all(w * 20 == round(w * 20)))
  expect_equal(mean(w == 0), (1 - 1 / 20)^20, tolerance = 0.03)
  v <- with_seed(3, bootstrap_weights(20, 2000, "bayesian"))
  expect_equal(colMeans(v), rep(1 / 20, 20), tolerance = 0.05)
  # Dirichlet(1, ..., 1): each weight is Beta(1, n - 1), variance (n-1)/(n^2 (n+1))
  expect_equal(var(as.vector(v)), 19 / (400 * 21), tolerance = 0.05)
})

test_that("bad arguments give clear errors", {
  cases <- list(
    list(quote(bootstrap_weights(0, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(2.5, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights("3", 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(NA_real_, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(c(2, 3), 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, 0)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, Inf)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, -1)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, 5, "normal")), 'type must be either "multinomial" or "bayesian".'),
    list(quote(bootstrap_weights(3, 5, NA)), 'type must be either "multinomial" or "bayesian".'),
    list(quote(bootstrap_weights(3, 5, c("bayesian", "multinomial"))), 'type must be either "multinomial" or "bayesian".')
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "kestrova_error")
  }
})

test_that("rows of many curves still pass the compiled check of the row sums", {
  n <- 1e5
  x <- matrix(0, 1, n)
  for (type in c("multinomial", "bayesian")) {
    w <- with_seed(10, bootstrap_weights(n, 3, type))
    expect_true(all(abs(rowSums(w) - 1) < 1e-12))
    expect_identical(kestrova:::confidence_statistics(x, 0, w, 1), c(0, 0, 0))
  }
})
