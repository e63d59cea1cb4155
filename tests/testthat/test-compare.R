# difference_band(), mean_test() and predict() for prediction bands.

two_groups <- function(n1 = 8, n2 = 11, G = 15, shift = 0) {
  list(
    x1 = smooth_curves(n1, G),
    x2 = smooth_curves(n2, G) * 1.5 + shift
  )
}

# The two-sample statistic of replicate rows w1, w2, centred at `center`,
# written out with loops and two-pass variances.
reference_difference <- function(x1, x2, w1, w2, ridge,
                                 center = rowMeans(x1) - rowMeans(x2)) {
  moments <- function(x, w) {
    m <- numeric(nrow(x))
    v <- numeric(nrow(x))
    for (k in seq_len(nrow(x))) {
      for (u in seq_len(ncol(x))) m[k] <- m[k] + w[u] * x[k, u]
      for (u in seq_len(ncol(x))) v[k] <- v[k] + w[u] * (x[k, u] - m[k])^2
    }
    list(mean = m, variance = v / (ncol(x) - 1))
  }
  out <- numeric(nrow(w1))
  for (b in seq_len(nrow(w1))) {
    one <- moments(x1, w1[b, ])
    two <- moments(x2, w2[b, ])
    scale <- pmax(sqrt(one$variance + two$variance), ridge)
    out[b] <- max(abs(one$mean - two$mean - center) / scale)
  }
  out
}

test_that("the bootstrap statistics are the two-sample studentized maxima", {
  data <- with_seed(1, two_groups())
  w1 <- with_seed(2, bootstrap_weights(8, 30))
  w2 <- with_seed(3, bootstrap_weights(11, 30, "bayesian"))
  for (ridge in c(1e-6, 0.5)) {
    band <- without_calibration_warnings(difference_band(
      data$x1, data$x2, B = 30, weights = list(w1, w2), ridge = ridge
    ))
    expected <- reference_difference(data$x1, data$x2, w1, w2, ridge)
    expect_equal(band$statistics, expected, tolerance = 1e-12)
    expect_equal(
      band$statistic,
      max(abs(rowMeans(data$x1) - rowMeans(data$x2)) / band$scale)
    )
  }
})

test_that("swapping the groups negates the band", {
  data <- with_seed(4, two_groups(shift = 0.4))
  w1 <- with_seed(5, bootstrap_weights(8, 60))
  w2 <- with_seed(6, bootstrap_weights(11, 60))
  ab <- without_calibration_warnings(
    difference_band(data$x1, data$x2, 0.9, weights = list(w1, w2))
  )
  ba <- without_calibration_warnings(
    difference_band(data$x2, data$x1, 0.9, weights = list(w2, w1))
  )
  expect_identical(ba$center, -ab$center)
  expect_identical(ba$lower, -ab$upper)
  expect_identical(ba$upper, -ab$lower)
  expect_identical(ba$scale, ab$scale)
  expect_identical(ba$statistics, ab$statistics)
  expect_identical(ba$critical_value, ab$critical_value)
  test <- c("statistic", "p_value", "excludes_zero")
  expect_identical(ba[test], ab[test])
  expect_identical(ba$group, rep(1:2, c(11, 8)))
  # your own weights are not calibrated, in either order
  expect_identical(ab$calibration, list(
    level = 0.9, nominal = 0.9, outer = 0L, inner = 0L, se = 0
  ))
  expect_identical(ba$calibration, ab$calibration)
  # with drawn weights the draws (and the calibration) differ, but not the
  # estimate, its scale and the observed statistic
  ab <- with_seed(7, difference_band(data$x1, data$x2, B = 200))
  ba <- with_seed(7, difference_band(data$x2, data$x1, B = 200))
  expect_identical(ba$center, -ab$center)
  expect_identical(ba$scale, ab$scale)
  expect_identical(ba$statistic, ab$statistic)
  for (band in list(ab, ba)) {
    expect_identical(
      band$lower, band$center - band$critical_value * band$scale
    )
    expect_identical(
      band$upper, band$center + band$critical_value * band$scale
    )
  }
})

test_that("shifting a group by a curve shifts the band by it", {
  data <- with_seed(8, two_groups())
  offset <- cos(seq(0, 3, length.out = 15)) * 5
  for (type in c("multinomial", "bayesian")) {
    band <- with_seed(9, difference_band(data$x1, data$x2, B = 40, type = type))
    moved <- with_seed(
      9, difference_band(data$x1 + offset, data$x2, B = 40, type = type)
    )
    expect_equal(moved$statistics, band$statistics, tolerance = 1e-10)
    expect_equal(moved$critical_value, band$critical_value, tolerance = 1e-10)
    expect_equal(moved$center, band$center + offset, tolerance = 1e-10)
    expect_equal(moved$lower, band$lower + offset, tolerance = 1e-10)
    expect_equal(moved$upper, band$upper + offset, tolerance = 1e-10)
  }
  # on the log scale, scaling a group scales the bootstrap band of the
  # ratio; the permutation band's center scales too, but its critical value
  # is that of the relabelled curves, which the scaled group changes
  positive <- lapply(data, exp)
  for (method in c("bootstrap", "permutation")) {
    band <- with_seed(10, difference_band(
      positive$x1, positive$x2, B = 40, transform = "log", method = method
    ))
    scaled <- with_seed(10, difference_band(
      positive$x1 * 3, positive$x2, B = 40, transform = "log", method = method
    ))
    expect_identical(band$reference, 1)
    expect_equal(scaled$center, band$center * 3, tolerance = 1e-10)
    if (method == "bootstrap") {
      expect_equal(scaled$lower, band$lower * 3, tolerance = 1e-10)
      expect_equal(scaled$upper, band$upper * 3, tolerance = 1e-10)
    }
  }
})

test_that("chunks, seeds and the second group's stream", {
  data <- with_seed(11, two_groups())
  for (type in c("multinomial", "bayesian")) {
    band <- with_seed(
      12, difference_band(data$x1, data$x2, B = 200, type = type)
    )
    again <- with_seed(
      12, difference_band(data$x1, data$x2, B = 200, type = type)
    )
    expect_identical(again$critical_value, band$critical_value)
    expect_identical(again$calibration, band$calibration)
    for (chunk_size in c(1, 7, 200)) {
      chunked <- with_seed(12, difference_band(
        data$x1, data$x2, B = 200, type = type, chunk_size = chunk_size
      ))
      expect_equal(chunked$statistics, band$statistics, tolerance = 1e-14)
      expect_identical(chunked$calibration, band$calibration)
      expect_identical(chunked$p_value, band$p_value)
    }
  }
  # R's own stream after the band is where the two groups' weight seeds
  # and the calibration's seed left it: three draws for the bootstrap, the
  # relabellings' one seed for the permutation
  for (method in c("bootstrap", "permutation")) {
    after_band <- with_seed(12, {
      difference_band(data$x1, data$x2, B = 200, method = method)
      runif(1)
    })
    after_draws <- with_seed(12, {
      sample.int(.Machine$integer.max, if (method == "bootstrap") 3L else 1L)
      runif(1)
    })
    expect_identical(after_band, after_draws, label = method)
  }
  # the groups' weights are not the same draws
  same <- list(x1 = data$x1, x2 = data$x1)
  band <- with_seed(13, difference_band(same$x1, same$x2, B = 20))
  expect_true(all(band$statistics > 0))
})

test_that("the calibration of pairs of resamples has its sizes and errors", {
  data <- with_seed(14, two_groups(7, 9, G = 6))
  for (type in c("multinomial", "bayesian")) {
    band <- suppressWarnings(
      with_seed(15, difference_band(
        data$x1, data$x2, level = 0.9, B = 300, type = type
      )),
      classes = "kestrova_warning_calibration"
    )
    expect_gte(band$calibration$outer, 400L)
    expect_identical(band$calibration$inner, 20L)
    expect_identical(band$calibration$nominal, 0.9)
    expect_gt(band$calibration$se, 0)
    expect_gt(band$critical_se, 0)
    expect_true(band$calibration$level > 0.5 && band$calibration$level < 1)
  }
})

test_that("the calibrated critical value and p-value agree with the band", {
  data <- with_seed(16, two_groups(10, 10))
  levels <- c(0.8, 0.9, 0.95)
  for (type in c("multinomial", "bayesian")) {
    bands <- lapply(levels, function(level) {
      suppressWarnings(
        with_seed(17, difference_band(
          data$x1, data$x2, level = level, B = 500, type = type
        )),
        classes = "kestrova_warning_calibration"
      )
    })
    for (band in bands) {
      k <- min(500, ceiling(round(band$calibration$level * 501, 8)))
      expect_identical(band$critical_value, sort(band$statistics)[k])
    }
    # a higher level never gives a lower calibrated level or critical value
    calibrated <- vapply(bands, function(b) b$calibration$level, numeric(1))
    critical <- vapply(bands, function(b) b$critical_value, numeric(1))
    expect_false(is.unsorted(calibrated))
    expect_false(is.unsorted(critical))
    # the p-value does not depend on the level
    expect_identical(
      vapply(bands, function(b) b$p_value, numeric(1)),
      rep(bands[[1]]$p_value, 3)
    )
  }
})

test_that("Bayesian weights with a small group give a calibration warning", {
  data <- with_seed(18, two_groups(10, 25))
  # seeded directly: with_seed() muffles calibration warnings
  set.seed(19)
  expect_warning(
    difference_band(data$x1, data$x2, B = 500, type = "bayesian"),
    "Bayesian weights with 10 curves in a group",
    class = "kestrova_warning_calibration"
  )
  set.seed(19)
  expect_no_warning(
    difference_band(data$x1, data$x2, B = 500),
    message = "Bayesian"
  )
})

test_that("the p-value and excludes_zero agree with the band", {
  for (shift in c(0, 0.3, 0.6, 1, 2)) {
    data <- with_seed(20, two_groups(10, 10, shift = shift))
    w1 <- with_seed(22, bootstrap_weights(10, 200))
    w2 <- with_seed(23, bootstrap_weights(10, 200))
    for (level in c(0.9, 0.95)) {
      for (B in c(199, 200)) {
        band <- suppressWarnings(
          with_seed(21, difference_band(
            data$x1, data$x2, level = level, B = B
          )),
          classes = "kestrova_warning_calibration"
        )
        # 1 - 0.9 is just below 0.1 in double precision
        expect_identical(
          any(band$excludes_zero), band$p_value <= 1 - level + 1e-9
        )
        larger <- sum(band$statistics >= band$statistic)
        k <- min(B, ceiling(round(band$calibration$level * (B + 1), 8)))
        expect_identical(any(band$excludes_zero), larger <= B - k)
        away <- abs(abs(band$center) / band$scale - band$critical_value) >
          1e-8
        expect_identical(
          band$excludes_zero[away],
          (band$lower > 0 | band$upper < 0)[away]
        )
      }
      # without calibration the Monte Carlo p-value (1 + K) / (B + 1)
      own <- difference_band(
        data$x1, data$x2, level = level, weights = list(w1, w2)
      )
      larger <- sum(own$statistics >= own$statistic)
      expect_identical(own$p_value, (1 + larger) / 201)
      expect_identical(
        any(own$excludes_zero), own$p_value <= 1 - level + 1e-9
      )
    }
  }
})

test_that("mean_test() rejects exactly where mu0 leaves the confidence band", {
  x <- with_seed(30, smooth_curves(12, 10))
  for (type in c("multinomial", "bayesian")) {
    for (B in c(99, 200, 999)) {
      for (level in c(0.9, 0.95)) {
        band <- suppressWarnings(
          with_seed(31, confidence_band(x, level, B, type)),
          classes = "kestrova_warning_calibration"
        )
        sorted <- sort(band$statistics)
        # the rank of the critical value at the calibrated level
        k <- min(B, ceiling(round(band$calibration$level * (B + 1), 8)))
        near <- sorted[pmax(1, pmin(B, k + -3:3))]
        for (delta in c(near * (1 - 1e-9), near * (1 + 1e-9), 0, 10)) {
          mu0 <- band$center + delta * band$scale
          test <- with_seed(31, mean_test(x, mu0, B, type))
          outside <- any(mu0 < band$lower | mu0 > band$upper)
          larger <- sum(band$statistics >= test$statistic)
          expect_identical(outside, larger <= B - k)
          # 1 - 0.9 is just below 0.1 in double precision
          expect_identical(outside, test$p.value <= 1 - level + 1e-9)
        }
      }
    }
  }
})

test_that("with your own weights mean_test() ranks among the statistics", {
  x <- with_seed(30, smooth_curves(12, 10))
  w <- with_seed(35, bootstrap_weights(12, 200))
  band <- confidence_band(x, 0.9, weights = w)
  expect_identical(band$calibration$level, 0.9)
  for (delta in c(0, 2, 2.5, 3, 4, 10)) {
    mu0 <- band$center + delta * band$scale
    test <- mean_test(x, mu0, weights = w)
    outside <- any(mu0 < band$lower | mu0 > band$upper)
    expect_identical(
      test$p.value, (1 + sum(band$statistics >= test$statistic)) / 201
    )
    expect_identical(outside, test$p.value <= 0.1 + 1e-9)
  }
})

test_that("mean_test() returns an htest and takes mu0 in several forms", {
  x <- with_seed(32, smooth_curves(15, 12))
  grid <- seq(0, 1, length.out = 12)
  as_vector <- with_seed(
    33, mean_test(x, sin(2 * pi * grid), B = 50, grid = grid)
  )
  as_function <- with_seed(
    33, mean_test(x, function(t) sin(2 * pi * t), B = 50, grid = grid)
  )
  expect_s3_class(as_vector, "htest")
  as_vector$data.name <- as_function$data.name <- NULL
  expect_identical(as_function, as_vector)
  expect_identical(
    with_seed(33, mean_test(x, 2, B = 50))$statistic,
    with_seed(33, mean_test(x, rep(2, 12), B = 50))$statistic
  )
  expect_output(print(as_vector), "Bootstrap-t test of a mean curve")
  # the statistic sits at the reported grid point
  where <- which(grid == as_vector$estimate[["grid point"]])
  expect_equal(
    as_vector$estimate[["mean - mu0 there"]],
    rowMeans(x)[where] - sin(2 * pi * grid[where])
  )
  # with transform = "log", mu0 is on the original scale
  positive <- exp(x)
  logged <- with_seed(
    34, mean_test(positive, exp(0.2), B = 50, transform = "log")
  )
  plain <- with_seed(34, mean_test(x, 0.2, B = 50))
  expect_equal(logged$statistic, plain$statistic, tolerance = 1e-10)
  expect_identical(logged$p.value, plain$p.value)
})

test_that("predict() gives a prediction band's own curves their flags back", {
  x <- with_seed(40, smooth_curves(20, 15))
  x[, 3] <- x[, 3] + 3
  for (type in c("multinomial", "bayesian")) {
    band <- with_seed(41, prediction_band(x, 0.9, B = 60, type = type))
    checked <- predict(band, x)
    expect_s3_class(checked, c("kestrova_prediction", "data.frame"))
    expect_identical(checked$inside, !unname(band$outside))
  }
  expect_false(checked$inside[3])
  positive <- exp(x)
  band <- with_seed(42, prediction_band(positive, B = 60, transform = "log"))
  checked <- predict(band, positive)
  expect_identical(checked$inside, !unname(band$outside))
})

test_that("predict() skips missing values of the band and of new curves", {
  x <- with_seed(43, smooth_curves(20, 10))
  x[2, 5] <- NA
  band <- suppressWarnings(
    with_seed(44, prediction_band(x, B = 40, na_action = "drop_points"))
  )
  new <- with_seed(45, smooth_curves(3, 10))
  new[7, 1] <- NA
  new[, 3] <- NA
  checked <- predict(band, new)
  for (j in 1:2) {
    used <- setdiff(seq_len(10), c(2, if (j == 1) 7))
    expect_identical(
      checked$deviation[j],
      max(abs(new[used, j] - band$center[used]) / band$scale[used])
    )
  }
  expect_identical(checked$deviation[3], NA_real_)
  expect_identical(checked$inside[3], NA)
  expect_identical(checked$p_value[3], NA_real_)
})

test_that("plots of a difference band and of checked curves", {
  data <- with_seed(46, two_groups(shift = 1))
  band <- with_seed(47, difference_band(data$x1, data$x2, B = 40))
  pred <- with_seed(48, prediction_band(data$x1, B = 40))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(band), band)
  checked <- predict(pred, data$x2)
  expect_identical(plot(checked), checked)
  out <- capture.output(print(band))
  expect_identical(
    out[1:2],
    c(
      paste(
        "<kestrova_band> 95% simultaneous confidence band for the difference",
        "of two mean curves"
      ),
      "  8 and 11 curves on 15 grid points; permutation method, 40 random relabellings"
    )
  )
  expect_match(out[4], "p-value", fixed = TRUE)
  expect_output(print(summary(band)), "excludes 0 at")
  expect_named(
    as.data.frame(band), c("grid", "center", "lower", "upper", "scale")
  )
})

test_that("bad input is a classed error naming the argument", {
  x <- with_seed(50, smooth_curves(6, 10))
  short <- x[1:9, ]
  band <- with_seed(51, prediction_band(x, B = 20))
  conf <- with_seed(51, confidence_band(x, B = 20))
  cases <- list(
    list(quote(difference_band(x, short, B = 20)), "data", "curves2"),
    list(quote(difference_band(x[, 1, drop = FALSE], x)), "data", "curves1"),
    list(quote(difference_band(x, x[, 2, drop = FALSE])), "data", "curves2"),
    list(
      quote(difference_band(x, as_curves(x, grid = 11:20))), "data", "curves2"
    ),
    list(quote(difference_band("a", x)), "argument", "curves1"),
    list(
      quote(difference_band(x, x, weights = bootstrap_weights(6, 5))),
      "weights", "weights"
    ),
    list(quote(difference_band(x, x, weights = list(
      bootstrap_weights(6, 5), bootstrap_weights(6, 4)
    ))), "weights", "weights"),
    list(quote(difference_band(x, x, level = 1)), "argument", "level"),
    list(quote(mean_test(x, 1:3, B = 20)), "argument", "mu0"),
    list(quote(mean_test(x, function(t) t[-1], B = 20)), "argument", "mu0"),
    list(quote(mean_test(x, function(t) t / 0 - Inf)), "argument", "mu0"),
    list(quote(mean_test(x, c(NA, 1:9), B = 20)), "argument", "mu0"),
    list(quote(mean_test(x, "a", B = 20)), "argument", "mu0"),
    list(
      quote(mean_test(exp(x), -1, B = 20, transform = "log")),
      "argument", "mu0"
    ),
    list(quote(predict(conf, x)), "argument", "object"),
    list(quote(predict(band, short)), "data", "newdata"),
    list(
      quote(predict(band, as_curves(x, grid = 11:20))), "data", "newdata"
    ),
    list(quote(predict(band, list(1))), "argument", "newdata")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "kestrova_error")
    label <- deparse1(case[[1]])
    expect_s3_class(err, paste0("kestrova_error_", case[[2]]))
    expect_identical(err$argument, case[[3]], label = label)
    expect_match(conditionMessage(err), "\\.$", label = label)
  }
  log_band <- with_seed(52, prediction_band(exp(x), B = 20, transform = "log"))
  expect_error(predict(log_band, -exp(x)), class = "kestrova_error_data")
})

test_that("settings that do not fit two groups are refused, the others work", {
  g1 <- with_seed(60, smooth_curves(8, 10))
  g2 <- with_seed(61, smooth_curves(9, 10))
  errors <- list(
    list(list(type = "block"), "type", "kestrova_error_argument"),
    list(list(strata = rep(1:2, 4)), "strata", "kestrova_error_argument")
  )
  for (case in errors) {
    err <- expect_error(
      do.call(difference_band, c(list(g1, g2, B = 20), case[[1]])),
      class = case[[3]]
    )
    expect_identical(err$argument, case[[2]])
  }
  # parallel = TRUE on the current (sequential) plan runs as sequentially
  quiet <- function(code) {
    suppressWarnings(code, classes = "kestrova_warning_calibration")
  }
  expect_identical(
    band_values(quiet(with_seed(62, difference_band(g1, g2, B = 30,
                                                    parallel = TRUE)))),
    band_values(quiet(with_seed(62, difference_band(g1, g2, B = 30))))
  )
})

test_that("mean_test() and predict() say what is missing or misplaced", {
  x <- with_seed(63, smooth_curves(8, 10))
  band <- suppressWarnings(with_seed(64, prediction_band(x, B = 20)))
  cases <- list(
    list(quote(mean_test(x)), "mu0"),
    list(quote(mean_test(x, 0, level = 0.9)), "level"),
    list(quote(predict(band)), "newdata")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "kestrova_error_argument")
    expect_identical(err$argument, case[[2]])
  }
})
