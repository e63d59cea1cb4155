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

# The small-sample level of the default multinomial band, written out: the
# level itself from 50 curves.
literal_small_sample_level <- function(level, n) {
  if (n >= 50) {
    return(level)
  }
  stats::pnorm((1 - 1.08 * exp(-n / 7.2)) * stats::qnorm(level))
}

test_that("the default band is the plain bootstrap-t at the small-sample level", {
  for (n in c(5L, 12L, 60L)) {
    x <- with_seed(n, smooth_curves(n, G = 9))
    w <- with_seed(3, bootstrap_weights(n, 400))
    for (level in c(0.9, 0.99)) {
      band <- with_seed(3, confidence_band(x, level = level, B = 400))
      label <- sprintf("n = %d, level = %s", n, level)
      expect_bits(
        band$statistics,
        conf(x, rowMeans(x), w, band$ridge)
      )
      L <- literal_small_sample_level(level, n)
      expect_equal(band$calibration$level, L, tolerance = 1e-15, label = label)
      expect_identical(band$calibration$nominal, level, label = label)
      expect_identical(band$calibration$outer, 0L, label = label)
      expect_identical(
        band$critical_value,
        sort(band$statistics)[min(400, ceiling(L * 401))],
        label = label
      )
    }
  }
})

test_that("the small-sample level is the default multinomial band's only", {
  x <- with_seed(31, smooth_curves(8, G = 6))
  w <- with_seed(32, bootstrap_weights(8, 300))
  level_of <- function(...) {
    suppressWarnings(
      with_seed(33, confidence_band(x, B = 300, ...))$calibration$level,
      classes = "kestrova_warning_calibration"
    )
  }
  L <- literal_small_sample_level(0.95, 8)
  expect_equal(level_of(), L, tolerance = 1e-15)
  expect_equal(level_of(parallel = FALSE, chunk_size = 7), L, tolerance = 1e-15)
  # the level itself: asked for, floored, stratified, blocks, own weights
  at_level <- list(
    list(calibrate = FALSE), list(scale_floor = 0.4),
    list(strata = rep(1:2, 4)), list(type = "block", block_length = 2),
    list(weights = w)
  )
  for (settings in at_level) {
    expect_identical(do.call(level_of, settings), 0.95, label = deparse1(settings))
  }
  # calibrated by the iterated bootstrap instead
  for (settings in list(list(calibrate = TRUE), list(type = "bayesian"))) {
    level <- do.call(level_of, settings)
    expect_false(isTRUE(all.equal(level, L)), label = deparse1(settings))
    expect_false(identical(level, 0.95), label = deparse1(settings))
  }
})

test_that("the default band does not depend on the chunk size", {
  x <- with_seed(34, smooth_curves(11, G = 7))
  band <- with_seed(35, confidence_band(x, B = 300))
  for (chunk_size in c(1, 13, 300)) {
    chunked <- with_seed(35, confidence_band(x, B = 300, chunk_size = chunk_size))
    expect_identical(chunked$statistics, band$statistics)
    expect_identical(chunked$critical_value, band$critical_value)
  }
})

test_that("mean_test() rejects exactly where the default band leaves mu0 out", {
  for (n in c(6L, 15L)) {
    x <- with_seed(n + 40, smooth_curves(n, G = 8))
    center <- rowMeans(x)
    se <- apply(x, 1, stats::sd) / sqrt(n)
    for (shift in c(0, 1.5, 3, 5)) {
      mu0 <- center + shift * se
      test <- with_seed(41, mean_test(x, mu0, B = 500))
      expect_gte(test$p.value, 1 / 501)
      expect_gte(test$p_value_se, 0)
      for (level in c(0.5, 0.8, 0.9, 0.95, 0.99)) {
        band <- suppressWarnings(
          with_seed(41, confidence_band(x, level = level, B = 500)),
          classes = "kestrova_warning_calibration"
        )
        out <- any(mu0 < band$lower | mu0 > band$upper)
        expect_identical(
          test$p.value <= 1 - level + 1e-9, out,
          label = sprintf("n = %d, shift = %s, level = %s", n, shift, level)
        )
      }
    }
  }
})

test_that("the default band covers Gaussian curves near its level (seeded)", {
  covered <- with_seed(42, vapply(seq_len(60), function(i) {
    x <- smooth_curves(8, G = 10)
    band <- confidence_band(x, level = 0.9, B = 300)
    all(true_mean(10) >= band$lower & true_mean(10) <= band$upper)
  }, logical(1)))
  # 60 samples: binomial standard error about 0.04 at 0.90
  expect_gte(mean(covered), 0.75)
  expect_lte(mean(covered), 0.99)
})
