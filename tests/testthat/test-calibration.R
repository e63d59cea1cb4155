# The calibration of the bands' level and the samples it refuses.

# A calibrated band, run(level, ...), is the same run after run and for
# every chunk size, and its calibrated level and critical value grow with
# the level asked for.
expect_calibration_reproducible <- function(run) {
  band <- run(0.9)
  expect_identical(run(0.9)$critical_value, band$critical_value)
  chunked <- run(0.9, chunk_size = 7)
  expect_identical(chunked$critical_value, band$critical_value)
  expect_identical(chunked$calibration, band$calibration)
  bands <- lapply(c(0.5, 0.8, 0.9, 0.95, 0.99), run)
  levels <- vapply(bands, function(b) b$calibration$level, numeric(1))
  critical <- vapply(bands, function(b) b$critical_value, numeric(1))
  expect_false(is.unsorted(levels))
  expect_false(is.unsorted(critical))
}

test_that("fewer than five curves are an error, not a band of the ridge", {
  # three curves: resamples of one curve have no spread, and the critical
  # value used to be about 1e8
  x <- with_seed(1, matrix(rnorm(30), 10, 3))
  for (fn in band_fns) {
    for (n in 2:4) {
      for (type in c("multinomial", "bayesian")) {
        error <- expect_error(
          with_seed(2, fn(x[, rep(1:3, 2)[1:n]], type = type)),
          class = "kestrova_error_data"
        )
        expect_match(conditionMessage(error), "at least 5 curves", fixed = TRUE)
        expect_identical(error$argument, "curves")
      }
    }
  }
})

test_that("copies of a curve that reach the quantile are an error", {
  x <- with_seed(3, smooth_curves(10, G = 6))
  copies <- x[, c(1, 1, 1, 1, 1, 1, 1, 1, 2, 3)]
  for (fn in band_fns) {
    error <- expect_error(
      with_seed(4, fn(copies, B = 200, type = "multinomial")),
      class = "kestrova_error_data"
    )
    # 0.8^10 + 2 * 0.1^10 of the resamples hold one curve only
    expect_equal(error$share, 0.8^10 + 2e-10)
    expect_match(conditionMessage(error), "no spread", fixed = TRUE)
    # Bayesian weights never leave a curve alone
    band <- suppressWarnings(
      with_seed(4, fn(copies, B = 200, type = "bayesian"))
    )
    expect_true(all(is.finite(band$upper)))
    # all curves alike: no spread, no band
    expect_error(
      with_seed(4, fn(x[, rep(1, 6)], B = 200)), "copies of one curve",
      fixed = TRUE, class = "kestrova_error_data"
    )
  }
})

test_that("too few replicates for the calibrated level give a warning", {
  x <- with_seed(5, smooth_curves(20, G = 8))
  # the prediction band's quantile is taken from B * n pooled statistics
  cases <- list(
    list(fn = confidence_band, level = 0.95, B = 50L, pooled = FALSE),
    list(fn = prediction_band, level = 0.99, B = 20L, pooled = TRUE)
  )
  for (case in cases) {
    # seeded directly: with_seed() muffles this warning
    set.seed(6)
    warning <- expect_warning(
      case$fn(x, level = case$level, B = case$B),
      class = "kestrova_warning_calibration"
    )
    expect_identical(warning$B, case$B)
    expect_gt(warning$needed, case$B)
    expect_match(conditionMessage(warning), "use B of at least", fixed = TRUE)
    expect_identical(
      grepl("pooled statistics", conditionMessage(warning), fixed = TRUE),
      case$pooled
    )
    set.seed(6)
    expect_warning(case$fn(x, level = 0.8, B = 1000), regexp = NA)
  }
  # ten curves: the default (Bayesian) prediction band calibrates 0.95 to
  # about 0.99, still 10 * 1000 * 0.01 pooled statistics beyond it
  set.seed(6)
  expect_warning(prediction_band(x[, 1:10], B = 1000), regexp = NA)
})

test_that("Bayesian confidence bands from few curves warn", {
  x <- with_seed(7, smooth_curves(30, G = 8))
  # seeded directly: with_seed() muffles this warning
  run <- function(fn, curves) {
    set.seed(8)
    fn(curves, level = 0.8, B = 3000, type = "bayesian")
  }
  warning <- expect_warning(
    run(confidence_band, x), class = "kestrova_warning_calibration"
  )
  expect_identical(warning$n, 30L)
  expect_identical(warning$fewest, 50)
  expect_warning(run(confidence_band, cbind(x, x + 0.1)), regexp = NA)
  expect_warning(run(prediction_band, x[, 1:10]), regexp = NA)
})

test_that("calibration: reproducible, chunk-size free, monotone in level", {
  x <- with_seed(9, smooth_curves(12, G = 7))
  for (fn in band_fns) {
    for (type in c("multinomial", "bayesian")) {
      run <- function(level, ...) {
        suppressWarnings(with_seed(10, fn(x, level, B = 300, type = type, ...)))
      }
      expect_calibration_reproducible(run)
    }
  }
})

test_that("custom weights keep the nominal level", {
  x <- with_seed(11, smooth_curves(8, G = 5))
  w <- with_seed(12, bootstrap_weights(8, 300))
  for (fn in band_fns) {
    band <- fn(x, level = 0.9, weights = w)
    expect_identical(band$calibration$level, 0.9)
    expect_identical(band$calibration$outer, 0L)
  }
})

test_that("the prediction band is calibrated only below its weights' limit", {
  # multinomial weights calibrate below 15 curves, Bayesian below 20; left
  # at its default, `type` is Bayesian below 15 curves
  cases <- data.frame(
    n = c(14, 15, 19, 20),
    multinomial = c(TRUE, FALSE, FALSE, FALSE),
    bayesian = c(TRUE, TRUE, TRUE, FALSE),
    default = c("bayesian", "multinomial", "multinomial", "multinomial")
  )
  for (i in seq_len(nrow(cases))) {
    x <- with_seed(cases$n[i], smooth_curves(cases$n[i], G = 5))
    band <- suppressWarnings(with_seed(3, prediction_band(x, B = 100)))
    expect_identical(band$type, cases$default[i])
    for (type in c("multinomial", "bayesian")) {
      band <- suppressWarnings(with_seed(
        3, prediction_band(x, level = 0.9, B = 100, type = type)
      ))
      expect_identical(
        band$calibration$outer > 0, cases[[type]][i],
        label = paste(type, "weights with", cases$n[i], "curves")
      )
    }
  }
})

test_that("the prediction band's default weights follow the curves it keeps", {
  x <- with_seed(9, smooth_curves(16, G = 5))
  x[2, 3:4] <- NA
  # two of 16 curves dropped: 14 remain, so Bayesian weights
  expect_message(
    band <- suppressWarnings(
      with_seed(3, prediction_band(
        x, B = 100, na_action = "drop_curves", verbose = TRUE
      )),
      classes = "kestrova_warning_missing"
    ),
    "With 14 curves the band uses Bayesian weights", fixed = TRUE
  )
  expect_identical(band$type, "bayesian")
  # asked for, or given as a matrix, weights are never replaced
  ten <- x[, -(3:8)]
  asked <- with_seed(3, prediction_band(ten, B = 100, type = "multi"))
  expect_identical(asked$type, "multinomial")
  own <- without_calibration_warnings(
    prediction_band(ten, weights = bootstrap_weights(10, 100))
  )
  expect_identical(own$type, "custom")
  # the confidence band keeps multinomial weights
  expect_identical(
    with_seed(3, confidence_band(ten, B = 100))$type, "multinomial"
  )
})

test_that("multinomial confidence bands are calibrated only when asked", {
  # multinomial weights are not calibrated at any size (their quantile is
  # taken at the small-sample level, the level itself from 50 curves),
  # Bayesian weights calibrated at every size; calibrate = TRUE calibrates
  # both; mean_test() follows its band
  cases <- data.frame(
    n = c(10, 49, 50, 100),
    multinomial = c(FALSE, FALSE, FALSE, FALSE),
    bayesian = c(TRUE, TRUE, TRUE, TRUE)
  )
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    x <- with_seed(n, smooth_curves(n, G = 5))
    for (type in c("multinomial", "bayesian")) {
      band <- suppressWarnings(with_seed(
        3, confidence_band(x, level = 0.9, B = 100, type = type)
      ))
      label <- paste(type, "weights with", n, "curves")
      expect_identical(
        band$calibration$outer > 0, cases[[type]][i], label = label
      )
      if (!cases[[type]][i]) {
        mu0 <- band$center + 0.5 * (band$upper - band$center)
        test <- with_seed(3, mean_test(x, mu0, B = 100, type = type))
        observed <- unname(test$statistic)
        # K the statistics at or above the observed one
        K <- sum(band$statistics >= observed)
        B <- length(band$statistics)
        if (n >= 50) {
          # the level itself, p = (1 + K) / (B + 1)
          expect_identical(band$calibration$level, 0.9, label = label)
          expect_identical(test$p.value, (1 + K) / (B + 1), label = label)
        } else {
          b <- 1 - 1.08 * exp(-n / 7.2)
          expect_equal(
            band$calibration$level, stats::pnorm(b * stats::qnorm(0.9)),
            tolerance = 1e-15, label = label
          )
          expect_equal(
            test$p.value,
            max(1 / (B + 1), 1 - stats::pnorm(stats::qnorm((B - K) / (B + 1)) / b)),
            tolerance = 1e-12, label = label
          )
        }
      }
    }
    asked <- suppressWarnings(with_seed(
      3, confidence_band(x, level = 0.9, B = 100, calibrate = TRUE)
    ))
    expect_gt(asked$calibration$outer, 0)
    expect_identical(asked$scale_floor, 0)
  }
})

test_that("the floored calibration is reproducible, chunk-size free, monotone", {
  # inner replicates floored at their outer resample's own scale
  x <- with_seed(9, smooth_curves(12, G = 7))
  x[, 12] <- x[, 12] + 3 # an outlying curve, so that floors bind
  run <- function(level, ...) {
    suppressWarnings(with_seed(10, confidence_band(
      x, level, B = 300, calibrate = TRUE, scale_floor = 0.4, ...
    )))
  }
  expect_calibration_reproducible(run)
  band <- run(0.9)
  # the floor changes the inner statistics, hence the calibrated level
  plain <- suppressWarnings(with_seed(10, confidence_band(
    x, 0.9, B = 300, calibrate = TRUE, scale_floor = 0
  )))
  expect_false(identical(plain$calibration$level, band$calibration$level))
})

test_that("new curves' p-values are the literal count over the pool", {
  x <- with_seed(13, smooth_curves(15, G = 6))
  x[, 15] <- x[, 15] + 5
  x[, 14] <- x[, 13] # two equal deviations
  band <- with_seed(14, prediction_band(x, level = 0.9, B = 200))
  checked <- predict(band, x)
  pooled <- band$factor * as.vector(band$statistics)
  expected <- numeric(15)
  for (u in 1:15) {
    count <- 0
    for (value in pooled) {
      if (value >= checked$deviation[[u]]) count <- count + 1
    }
    expected[u] <- (1 + count) / (1 + length(pooled))
  }
  expect_identical(checked$p_value, expected)
})

test_that("the binned pass over a large pool gives the literal quantile and counts", {
  pool_tail <- getFromNamespace("pool_tail", "kestrova")
  continuous <- with_seed(21, matrix(rexp(6000), 600, 10))
  ties <- round(continuous, 1)
  outlier <- continuous
  outlier[17, 3] <- 1e6
  missing <- continuous
  missing[5, 2] <- NA
  cases <- list(
    list(values = continuous, at = c(0.01, 0.5, 1, 1, 2, 7), level = 0.95),
    # deviations on pool values, many ties
    list(values = ties, at = c(0, 0.3, 1.2, 1.2, 2.5, 9), level = 0.9),
    list(values = ties, at = ties[c(3, 40, 77)], level = 1),
    # nearly everything in the lowest bin
    list(values = outlier, at = c(0.2, 1, 3, 1e6, 2e6), level = 0.999),
    list(values = continuous, at = c(1e-310, 0, 0.7), level = 0.0001),
    list(values = missing, at = c(0.5, 1.5), level = 0.95),
    list(values = matrix(2, 500, 10), at = c(1, 2, 3), level = 0.5),
    list(values = matrix(0, 500, 10), at = c(0, 1), level = 0.5)
  )
  ratio <- sqrt(11 / 9)
  for (case in cases) {
    pooled <- ratio * as.vector(case$values)
    kept <- sort(pooled[!is.na(pooled)])
    rank <- max(1, min(length(kept), ceiling(round(case$level * (length(kept) + 1), 8))))
    at_least <- integer(length(case$at))
    for (k in seq_along(case$at)) {
      for (value in pooled) {
        if (!is.na(value) && value >= case$at[k]) {
          at_least[k] <- at_least[k] + 1L
        }
      }
    }
    result <- pool_tail(case$values, ratio, case$level, case$at)
    expect_identical(result$critical, kept[rank])
    expect_identical(result$at_least, at_least)
  }
})

test_that("prepivot shares are literal weighted counts", {
  shares_below <- getFromNamespace("pooled_shares_below", "kestrova")
  # three resamples with pools of 4 inner rows of 3 curves: ties within a
  # pool, between pools, with own values, and curves a resample lacks
  pool <- rbind(
    matrix(c(1, 2, 2, 3, 5, 0, 2, 4, 4, 1, 3, 3), 4, 3),
    matrix(c(2, 2, 2, 2, 0, 0, 1, 1, 7, 6, 5, 4), 4, 3),
    matrix(c(-0, 0, 1, 3, 3, 3, 2, 1, 0.5, 2, 2, 9), 4, 3)
  )
  counts <- rbind(c(1, 1, 1), c(2, 0, 1), c(0, 3, 0))
  own <- rbind(c(2, 3, 0.5), c(2, 10, 0), c(0, -1, 3))
  expected <- matrix(0, 3, 3)
  for (b in 1:3) {
    rows <- (b - 1) * 4 + 1:4
    for (k in 1:3) {
      total <- 0
      for (u in 1:3) {
        for (value in pool[rows, u]) {
          below <- (value < own[b, k]) + 0.5 * (value == own[b, k])
          total <- total + counts[b, u] * below
        }
      }
      expected[b, k] <- total / (4 * sum(counts[b, ]))
    }
  }
  expect_identical(shares_below(pool, counts, own, 4L), expected)
})

test_that("copies of curves are grouped by value", {
  sizes_of <- getFromNamespace("copy_group_sizes", "kestrova")
  x <- matrix(c(1, 2, 3, 2, 1, 3, 1, 2, 3, 0, 0, 6, 2, 1, 3), 3)
  # columns 1 and 3 identical; 2 and 5 too; 4 shares their sum only
  expect_identical(sizes_of(x), c(2L, 2L, 1L))
  x[2, 3] <- NA
  x[2, 1] <- NA
  expect_identical(sizes_of(x), c(2L, 2L, 1L))
  expect_identical(sizes_of(x[, c(4, 2, 5)]), c(1L, 2L))
})

test_that("the calibration's batches follow the replicates' rule for futures", {
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  # batches that take no time: not worth a future, and said with the reason
  runner <- kestrova:::batch_runner(
    function(j) j * 10, parallel = TRUE, most = 5, verbose = TRUE
  )
  expect_message(
    values <- runner$run(1:2), "Running the calibration sequentially:",
    fixed = TRUE
  )
  expect_identical(values, list(10, 20))
  expect_silent(expect_identical(runner$run(3:4), list(30, 40)))
})
