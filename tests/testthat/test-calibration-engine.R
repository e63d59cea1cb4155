# The calibration's estimate of the bootstrap world's coverage G, its inner
# replicates, and the p-values that agree with the band.

test_that("G is continuous, monotone and inverted at the level", {
  coverage_at <- kestrova:::coverage_at
  inverse <- kestrova:::calibrated_from_counts
  # inner counts of 20 replicates (halves for ties) of 300 resamples
  count <- with_seed(1, round(2 * stats::rbinom(300, 20, stats::rbeta(300, 3, 1))) / 2)
  x <- seq(0, 1, by = 0.001)
  g <- vapply(x, coverage_at, numeric(1), count = count, resolution = 20)
  expect_false(is.unsorted(g))
  expect_identical(range(g), c(0, 1))
  # no jump larger than one cell's share of one resample
  expect_lt(max(diff(g)), 21 * 0.001 + 1e-12)
  for (level in c(0.5, 0.9, 0.95, 0.99)) {
    L <- inverse(count, 20, level)
    expect_equal(coverage_at(L, count, 20), level, tolerance = 1e-12)
  }
  # a literal reading of G: every resample adds clamp((K + 1) x - C, 0, 1)
  literal <- function(x) {
    total <- 0
    for (c in count) total <- total + min(max(21 * x - c, 0), 1)
    total / length(count)
  }
  for (at in c(0.13, 0.5, 0.871, 0.99)) {
    expect_equal(coverage_at(at, count, 20), literal(at), tolerance = 1e-14)
  }
})

test_that("prepivots of a pivotal statistic calibrate to the level itself", {
  # the count of K inner statistics below the own one when the own one is
  # a draw from the same law: uniform on 0, ..., K
  inverse <- kestrova:::calibrated_from_counts
  count <- with_seed(2, sample(0:20, 20000, replace = TRUE))
  for (level in c(0.9, 0.95, 0.99)) {
    expect_equal(inverse(count, 20, level), level, tolerance = 0.005)
  }
})

test_that("inner replicates resample each outer resample, stacked by resample", {
  n <- 12L
  for (type in c("multinomial", "bayesian")) {
    design <- with_seed(3, {
      dqrng::dqRNGkind("Xoroshiro128++")
      on.exit(dqrng::dqRNGkind("default"))
      kestrova:::calibration_batch_design(n, type, 30L, 400L, 99L, 1L)
    })
    expect_identical(dim(design$inner), c(30L * 400L, n))
    expect_identical(rowSums(design$counts), rep(as.double(n), 30))
    for (b in c(1, 17, 30)) {
      rows <- design$inner[(b - 1) * 400 + 1:400, , drop = FALSE]
      counts <- design$counts[b, ]
      expect_equal(rowSums(rows), rep(1, 400), tolerance = 1e-12)
      # weight only on the curves the resample holds
      expect_true(all(rows[, counts == 0] == 0))
      if (type == "multinomial") {
        expect_true(all(rows * n == round(rows * n)))
      } else {
        expect_true(all(rows[, counts > 0] > 0))
        # Dirichlet(counts): variance c (n - c) / (n^2 (n + 1))
        held <- counts > 0
        expected <- counts * (n - counts) / (n^2 * (n + 1))
        ratio <- apply(rows, 2, stats::var)[held] / expected[held]
        expect_true(all(abs(ratio - 1) < 0.3))
      }
      # mean weight of a curve: its share of the resample
      expect_equal(colMeans(rows), counts / n, tolerance = 0.15)
    }
  }
})

test_that("p-values are never 0 nor finer than the bootstrap resolves", {
  x <- with_seed(4, smooth_curves(12, G = 8))
  far <- rowMeans(x) + 50
  # uncalibrated (your own weights): the Monte Carlo p-value (1 + K) / (B + 1)
  own <- with_seed(5, bootstrap_weights(12, 199))
  test <- mean_test(x, far, weights = own)
  expect_identical(test$p.value, 1 / 200)
  near <- mean_test(x, rowMeans(x) + 0.1, weights = own)
  K <- sum(near$statistics >= near$statistic)
  expect_identical(near$p.value, (1 + K) / 200)
  # the default: multinomial weights floored, not calibrated
  test <- with_seed(6, mean_test(x, far, B = 499))
  expect_identical(test$p.value, 1 / 500)
  # calibrated: at least 1 / (m + 1) for m prepivots, never 0
  test <- with_seed(6, mean_test(x, far, B = 500, calibrate = TRUE))
  expect_gt(test$calibration$outer, 0)
  expect_gt(test$p.value, 0)
  expect_gte(test$p.value, 1 / (test$calibration$outer + 1))
  expect_false(grepl("2.2e-16", paste(utils::capture.output(print(test)), collapse = " ")))
  # a difference band of two far apart groups
  band <- with_seed(7, difference_band(x[, 1:6], x[, 7:12] + 50, B = 300))
  expect_gt(band$p_value, 0)
  expect_true(is.finite(band$p_value_se))
})

test_that("the band and its test agree at the boundary, calibrated or not", {
  x <- with_seed(8, smooth_curves(10, G = 6))
  mu0 <- rowMeans(x) + 0.35 * apply(x, 1, stats::sd)
  settings_list <- list(
    list(), list(calibrate = TRUE), list(scale_floor = 0, calibrate = TRUE),
    list(scale_floor = 0), list(type = "bayesian")
  )
  for (settings in settings_list) {
    test <- with_seed(9, do.call(mean_test, c(list(x, mu0, B = 400), settings)))
    p <- test$p.value
    # just inside and just outside 1 - p: the band at that level leaves mu0
    # out exactly when p <= 1 - level
    for (level in c(1 - p - 1e-6, 1 - p + 1e-6)) {
      if (level <= 0 || level >= 1) next
      band <- suppressWarnings(with_seed(9, do.call(
        confidence_band, c(list(x, level = level, B = 400), settings)
      )))
      leaves_out <- any(mu0 < band$lower | mu0 > band$upper)
      expect_identical(
        leaves_out, p <= 1 - level + 1e-9,
        label = paste(level, deparse1(settings))
      )
    }
  }
})

test_that("bands report Monte Carlo errors; the calibration's size is a setting", {
  x <- with_seed(10, smooth_curves(15, G = 8))
  band <- with_seed(11, confidence_band(x, B = 400, calibrate = TRUE))
  expect_gt(band$critical_se, 0)
  expect_gt(band$calibration$se, 0)
  expect_lte(band$calibration$outer, 400)
  expect_identical(band$calibration$inner, 20L)
  off <- with_seed(11, confidence_band(x, B = 400, calibrate = FALSE))
  expect_identical(off$calibration$outer, 0L)
  expect_identical(off$calibration$level, 0.95)
  expect_identical(
    off$critical_value, sort(off$statistics)[ceiling(0.95 * 401)]
  )
  also_off <- with_seed(11, confidence_band(
    x, B = 400, calibrate = TRUE, calibration_outer = 0
  ))
  expect_identical(also_off$critical_value, off$critical_value)
  # a level of 0.99 gets more inner replicates
  high <- suppressWarnings(with_seed(11, confidence_band(
    x, B = 400, level = 0.99, calibrate = TRUE
  )))
  expect_identical(high$calibration$inner, 100L)
  # the default multinomial band is not calibrated (it takes the
  # small-sample level); forced on with many curves
  expect_identical(with_seed(11, confidence_band(x, B = 400))$calibration$outer, 0L)
  many <- with_seed(12, smooth_curves(100, G = 5))
  expect_identical(with_seed(1, confidence_band(many, B = 200))$calibration$outer, 0L)
  expect_gt(
    with_seed(1, confidence_band(many, B = 200, calibrate = TRUE))$calibration$outer, 0
  )
  expect_snapshot(print(band))
})

test_that("the calibration's batches go to futures by the replicates' cost rule", {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  one_batch <- function(j) {
    Sys.sleep(0.05)
    Sys.getpid()
  }
  pids <- function(cost, data_size = 0) {
    withr::local_options(list(kestrova.future_cost = cost))
    runner <- kestrova:::batch_runner(one_batch, TRUE, most = 30, data_size = data_size)
    unlist(c(runner$run(1:2), runner$run(3:4)))
  }
  # futures that cost more than the batches left stay here
  expect_true(all(pids(100) == Sys.getpid()))
  # and so do futures whose data would cost that much to send
  expect_true(all(pids(0.01, data_size = 1e11) == Sys.getpid()))
  # free futures are used after the first, timed batch
  free <- pids(0)
  expect_identical(free[1], Sys.getpid())
  expect_true(any(free[-1] != Sys.getpid()))
})
