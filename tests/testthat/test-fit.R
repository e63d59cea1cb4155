# Curves far out in the double range: built on curves scaled by a power of
# two, reported on their own scale. Scaling by 2^k changes no digit, so the
# band of 2^k x is 2^k times the band of x, bit for bit.
named_nottem <- function() {
  matrix(datasets::nottem, 12, dimnames = list(month = month.abb, year = 1920:1939))
}

band_at_scale <- function(build, x, factor) {
  withr::with_seed(7, build(x * factor))
}

test_that("bands of curves near the ends of the double range are the bands of the curves scaled back", {
  x <- named_nottem()
  builds <- list(
    confidence = function(x) confidence_band(x, B = 200),
    prediction = function(x) prediction_band(x, B = 200),
    difference = function(x) difference_band(x[, 1:10], x[, 11:20], B = 200),
    bootstrap_difference = function(x) {
      difference_band(x[, 1:10], x[, 11:20], B = 200, method = "bootstrap")
    }
  )
  for (kind in names(builds)) {
    plain <- band_at_scale(builds[[kind]], x, 1)
    for (k in c(512, 996, -990, -996)) {
      scaled <- band_at_scale(builds[[kind]], x, 2^k)
      info <- paste(kind, k)
      expect_identical(scaled$critical_value, plain$critical_value, info = info)
      expect_identical(scaled$statistics, plain$statistics, info = info)
      for (field in c("center", "lower", "upper", "scale", "curves", "ridge")) {
        expect_identical(scaled[[field]], plain[[field]] * 2^k, info = paste(info, field))
      }
      if (kind == "prediction") {
        expect_identical(scaled$outlier, plain$outlier, info = info)
      }
      if (grepl("difference", kind)) {
        expect_identical(scaled$p_value, plain$p_value, info = info)
        expect_no_error(format(summary(scaled)))
      }
    }
  }
})

test_that("curves at 1e300 give a finite band and flag no curve of nottem", {
  x <- named_nottem() * 1e300
  band <- withr::with_seed(1, confidence_band(x, B = 200))
  expect_true(all(is.finite(c(band$lower, band$upper))))
  expect_gt(band$critical_value, 1)
  prediction <- withr::with_seed(
    1, prediction_band(x, B = 200, screening = TRUE)
  )
  expect_false(any(prediction$outlier))
  expect_false(any(prediction$outside))
  difference <- withr::with_seed(1, difference_band(x[, 1:10], x[, 11:20], B = 200))
  expect_lt(difference$p_value, 1)
  expect_gt(difference$statistic, 0)
})

test_that("curves of ordinary size are not scaled", {
  x <- named_nottem()
  groups <- prepare_groups(list(curves = x), band_options(), list(NULL))
  expect_identical(groups[[1]]$unit, 1)
  expect_identical(groups[[1]]$x, x)
})

test_that("a ridge of the user's stays on the curves' scale", {
  x <- named_nottem()
  plain <- withr::with_seed(3, confidence_band(x, B = 200, ridge = 0.5))
  scaled <- withr::with_seed(3, confidence_band(x * 2^900, B = 200, ridge = 0.5 * 2^900))
  expect_identical(scaled$ridge, plain$ridge * 2^900)
  expect_identical(scaled$upper, plain$upper * 2^900)
})

test_that("mean_test() of scaled curves reports on their scale", {
  x <- named_nottem()
  mu0 <- rep(50, 12)
  plain <- withr::with_seed(2, mean_test(x, mu0, B = 200))
  scaled <- withr::with_seed(2, mean_test(x * 2^990, mu0 * 2^990, B = 200))
  expect_identical(scaled$p.value, plain$p.value)
  expect_identical(scaled$statistic, plain$statistic)
  expect_identical(scaled$center, plain$center * 2^990)
  expect_identical(scaled$scale, plain$scale * 2^990)
})

test_that("errors raised after the random draws leave R's random numbers alone", {
  x <- named_nottem()
  copies <- x[, rep(1, 8)]
  bad_weights <- function(n, B) {
    stats::runif(1)
    matrix(1, B, n)
  }
  calls <- list(
    few = function() confidence_band(x[, 1:4], B = 100),
    copies = function() prediction_band(copies, B = 100),
    weights = function() confidence_band(x, weights = bad_weights),
    difference = function() difference_band(x[, 1:10], x[, rep(11, 10)], B = 100),
    tiny_B = function() confidence_band(x, B = 3, level = 0.99),
    test = function() mean_test(x[, 1:4], mu0 = 50, B = 100)
  )
  for (name in names(calls)) {
    withr::with_seed(11, {
      stats::runif(1)
      before <- .Random.seed
      expect_error(calls[[name]](), class = "kestrova_error", info = name)
      expect_identical(.Random.seed, before, info = name)
    })
  }
  # no stream yet: none is left behind
  withr::with_preserve_seed({
    if (exists(".Random.seed", globalenv())) rm(".Random.seed", envir = globalenv())
    expect_error(calls$few(), class = "kestrova_error_data")
    expect_false(exists(".Random.seed", globalenv()))
  })
})

test_that("transform = \"log1p\" bands log(1 + x) and offers itself for zeros", {
  x <- named_nottem() - 35
  x[x < 0] <- 0
  expect_error(
    confidence_band(x, B = 50, transform = "log"), 'transform = "log1p"',
    fixed = TRUE, class = "kestrova_error_data"
  )
  band <- withr::with_seed(1, confidence_band(x, B = 200, transform = "log1p"))
  on_log <- withr::with_seed(1, confidence_band(log1p(x), B = 200))
  expect_identical(band$center, expm1(on_log$center))
  expect_identical(band$lower, expm1(on_log$lower))
  expect_equal(band$curves, x)
  expect_true(all(band$lower >= -1))
  prediction <- withr::with_seed(1, prediction_band(x, B = 200, transform = "log1p"))
  expect_identical(
    predict(prediction, x[, 1:3])$inside, unname(!prediction$outside[1:3])
  )
  expect_error(
    predict(prediction, x[, 1:2] - 40), "above -1", class = "kestrova_error_data"
  )
  expect_error(
    confidence_band(x - 2, B = 50, transform = "log1p"), "above -1",
    class = "kestrova_error_data"
  )
})

test_that("spread_floor floors every pointwise scale at a share of their median", {
  x <- withr::with_seed(8, matrix(stats::rnorm(30 * 12), 30, 12))
  x[1:10, ] <- x[1:10, ] * 1e-3 # a near-flat stretch
  dimnames(x) <- list(t = NULL, curve = NULL)
  n <- ncol(x)
  sd_n <- sqrt(rowMeans((x - rowMeans(x))^2))
  cases <- list(
    list(prediction_band, sd_n),
    list(confidence_band, sd_n / sqrt(n - 1))
  )
  for (case in cases) {
    floored <- withr::with_seed(2, case[[1]](x, B = 200, spread_floor = 0.5))
    floor <- 0.5 * stats::median(case[[2]])
    expect_equal(floored$ridge, floor)
    # the same band as the ridge at that floor
    ridged <- withr::with_seed(2, case[[1]](x, B = 200, ridge = floored$ridge))
    expect_identical(floored$statistics, ridged$statistics)
    expect_identical(floored$upper, ridged$upper)
    expect_true(all(floored$scale >= floor))
    plain <- withr::with_seed(2, case[[1]](x, B = 200))
    expect_lt(floored$critical_value, plain$critical_value)
    expect_output(print(floored), "pointwise scales floored at 0.5 x their median")
    expect_identical(plain$spread_floor, 0)
  }
  expect_error(
    difference_band(x[, 1:6], x[, 7:12], spread_floor = 0.5),
    class = "kestrova_error_argument"
  )
  for (bad in list(-0.1, 1.5, NA, "a", c(0.1, 0.2))) {
    expect_error(band_options(spread_floor = bad), class = "kestrova_error_argument")
  }
})
