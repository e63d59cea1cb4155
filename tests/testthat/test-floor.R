# The floor of the confidence band's replicate scales (scale_floor): the
# statistic against a literal reference, the setting, and what the band
# keeps of it.

# The floored statistic as the package computes it, in plain loops: the
# curves and the center divided at every grid point by
# d = max(se, ridge / f, 2^-996 extent), then the compiled statistic's
# literal loops (ref_confidence(), helper-reference.R) with the floor f as
# the ridge. With no grid point where f se > ridge, the plain statistic.
ref_floored <- function(x, center, se, ridge, f, extent, weights) {
  if (f == 0) {
    return(ref_confidence(x, center, weights, ridge))
  }
  G <- nrow(x)
  binds <- FALSE
  for (k in seq_len(G)) {
    if (!is.na(center[k]) && isTRUE(f * se[k] > ridge)) binds <- TRUE
  }
  if (!binds) {
    return(ref_confidence(x, center, weights, ridge))
  }
  d <- numeric(G)
  for (k in seq_len(G)) {
    low <- ridge / f
    d[k] <- if (is.na(se[k])) NA else if (se[k] > low) se[k] else low
    tiny <- extent[k] * 2^-996
    if (!is.na(d[k]) && tiny > d[k]) d[k] <- tiny
  }
  y <- x
  m <- center
  for (k in seq_len(G)) {
    m[k] <- center[k] / d[k]
    for (u in seq_len(ncol(x))) y[k, u] <- x[k, u] / d[k]
  }
  # grid points without a center give NA terms, which the running maximum
  # passes over, as the compiled statistic leaves them out
  ref_confidence(y, m, weights, f)
}

# The statistic written as it is meant: replicate scale floored at
# max(f se, ridge), on the curves' own scale (equal up to rounding).
direct_floored <- function(x, center, se, ridge, f, weights) {
  keep <- !is.na(center)
  x <- x[keep, , drop = FALSE]
  n <- ncol(x)
  apply(weights, 1, function(w) {
    m <- drop(x %*% w)
    s <- sqrt(drop(((x - m)^2) %*% w) / (n - 1))
    max(abs(m - center[keep]) / pmax(s, f * se[keep], ridge))
  })
}

# The moments the band is built from, as the package takes them.
band_moments <- function(band) {
  moments <- kestrova:::weighted_moments(band$curves)
  ok <- !band$missing
  moments$center[!ok] <- NA
  moments$variance[!ok] <- NA
  n <- ncol(band$curves)
  list(
    center = moments$center,
    se = sqrt(moments$variance / (n - 1)),
    extent = abs(moments$center) + sqrt(n * moments$variance)
  )
}

test_that("the floored statistic is its literal reference, bit for bit", {
  cases <- list(
    # G, n, B, non-finite values, floor, na_action
    list(9, 8, 25, 0, 0.4, "interpolate"),
    list(12, 10, 30, 4, 0.4, "drop_points"),
    list(7, 6, 20, 3, 0.7, "interpolate"),
    list(10, 15, 20, 0, 0.05, "interpolate"),
    list(6, 9, 25, 2, 0, "drop_points")
  )
  for (case in cases) {
    label <- deparse1(case)
    x <- with_seed(case[[1]] + case[[2]], random_curves(
      case[[1]], case[[2]], non_finite = case[[4]]
    ))
    x[, 1] <- x[, 1] + 4 # a curve far out, so that the floors bind
    before <- x
    w <- with_seed(5, bootstrap_weights(case[[2]], case[[3]]))
    band <- suppressWarnings(
      confidence_band(
        x, weights = w, scale_floor = case[[5]], na_action = case[[6]]
      ),
      classes = c("kestrova_warning_missing", "kestrova_warning_calibration")
    )
    # the caller's matrix is untouched, the band keeps the unscaled curves
    expect_identical(x, before, label = label)
    finite <- is.finite(x)
    if (case[[6]] == "drop_points") {
      expect_identical(unname(band$curves[finite]), x[finite], label = label)
    }
    m <- band_moments(band)
    ridge <- band$ridge
    reference <- ref_floored(
      band$curves, m$center, m$se, ridge, case[[5]], m$extent, w
    )
    expect_bits(band$statistics, reference)
    expect_equal(
      band$statistics,
      direct_floored(band$curves, m$center, m$se, ridge, case[[5]], w),
      tolerance = 1e-12, label = label
    )
    # the internal closure gives the same statistics
    closure <- kestrova:::floored_statistic_of(
      band$curves, m$center, m$se, ridge, case[[5]], m$extent
    )
    expect_bits(closure(w), reference)
  }
})

test_that("scale_floor = 0.4 floors seeded multinomial bands at the level itself", {
  x <- with_seed(21, smooth_curves(10, G = 8))
  x[, 3] <- x[, 3] * 6
  w <- with_seed(22, bootstrap_weights(10, 300))
  band <- with_seed(22, confidence_band(x, B = 300, scale_floor = 0.4))
  expect_identical(band$scale_floor, 0.4)
  m <- band_moments(band)
  expect_bits(
    band$statistics,
    ref_floored(x, m$center, m$se, band$ridge, 0.4, m$extent, w)
  )
  # a floored band takes its quantile at the level itself
  expect_identical(band$calibration$level, 0.95)
  # the floor binds for this sample: without it (the default) the
  # statistics are the plain bootstrap-t, bit for bit
  plain <- with_seed(22, confidence_band(x, B = 300))
  expect_identical(plain$scale_floor, 0)
  expect_bits(
    plain$statistics,
    kestrova:::confidence_statistics(x, m$center, w, band$ridge)
  )
  expect_gt(max(plain$statistics), max(band$statistics))
  # the band keeps its shape: center +/- c max(se, ridge)
  expect_identical(band$scale, pmax(m$se, band$ridge))
  expect_identical(band$upper, band$center + band$critical_value * band$scale)
})

test_that("a floor that never passes the ridge is no floor; one far above it still floors", {
  x <- with_seed(23, smooth_curves(8, G = 6))
  w <- with_seed(24, bootstrap_weights(8, 40))
  band <- function(...) without_calibration_warnings(confidence_band(...))
  plain <- band(x, weights = w)
  # the floor below the ridge at every grid point
  tiny <- band(x, weights = w, scale_floor = 1e-300)
  expect_bits(tiny$statistics, plain$statistics)
  # a grid point where all curves agree, far from zero, and a ridge given
  # far below the spread: dividing by ridge / f would overflow there, and
  # the floor still holds at the other grid points
  huge <- x * 1e10
  huge[2, ] <- 1e150
  banded <- band(huge, weights = w, ridge = 1e-300, scale_floor = 0.4)
  expect_true(all(is.finite(banded$statistics)))
  m <- band_moments(list(curves = huge, missing = rep(FALSE, nrow(huge))))
  # (the grid point where all curves agree is left out of the direct
  # statistic: its weighted means differ from 1e150 by rounding alone)
  expect_equal(
    banded$statistics,
    direct_floored(huge[-2, ], m$center[-2], m$se[-2], 1e-300, 0.4, w),
    tolerance = 1e-12
  )
  unfloored <- band(huge, weights = w, ridge = 1e-300, scale_floor = 0)
  expect_false(identical(banded$statistics, unfloored$statistics))
})

test_that("no weights are floored by default", {
  x <- with_seed(25, smooth_curves(12, G = 6))
  w <- with_seed(26, bootstrap_weights(12, 200))
  floors <- c(
    multinomial = with_seed(1, confidence_band(x, B = 200))$scale_floor,
    stratified = with_seed(1, confidence_band(
      x, B = 200, strata = rep(1:2, 6)
    ))$scale_floor,
    bayesian = suppressWarnings(
      with_seed(1, confidence_band(x, B = 200, type = "bayesian"))
    )$scale_floor,
    block = with_seed(1, confidence_band(
      x, B = 200, type = "block", block_length = 2
    ))$scale_floor,
    own = confidence_band(x, weights = w)$scale_floor,
    own_floored = confidence_band(x, weights = w, scale_floor = 0.3)$scale_floor,
    test = with_seed(1, mean_test(x, 0, B = 200))$scale_floor,
    test_bayesian = suppressWarnings(
      with_seed(1, mean_test(x, 0, B = 200, type = "bayesian"))
    )$scale_floor
  )
  expect_identical(
    floors,
    c(multinomial = 0, stratified = 0, bayesian = 0, block = 0,
      own = 0, own_floored = 0.3, test = 0, test_bayesian = 0)
  )
})

test_that("the scale floor setting is checked and refused where it has no use", {
  x <- with_seed(27, smooth_curves(10, G = 5))
  bad <- list(-0.1, 1, 1.5, NA, NaN, "0.4", c(0.1, 0.2), numeric(0), TRUE)
  for (value in bad) {
    error <- tryCatch(
      confidence_band(x, B = 50, scale_floor = value),
      kestrova_error = function(e) e
    )
    expect_s3_class(error, "kestrova_error_argument")
    expect_identical(error$argument, "scale_floor", label = deparse1(value))
    expect_match(conditionMessage(error), "scale_floor must be a single number")
  }
  expect_error(band_options(scale_floor = 1), class = "kestrova_error_argument")
  expect_identical(band_options(scale_floor = 0L)$scale_floor, 0)
  # prediction and difference bands do not floor: a positive floor is an
  # error, 0 is what they do
  refused <- list(
    quote(prediction_band(x, B = 50, scale_floor = 0.4)),
    quote(difference_band(x[, 1:5], x[, 6:10], B = 50, scale_floor = 0.4))
  )
  for (call in refused) {
    error <- tryCatch(eval(call), kestrova_error = function(e) e)
    expect_s3_class(error, "kestrova_error_argument")
    expect_identical(error$argument, "scale_floor")
  }
  expect_s3_class(
    suppressWarnings(with_seed(1, prediction_band(x, B = 50, scale_floor = 0))),
    "kestrova_prediction_band"
  )
})

test_that("print(), summary() and mean_test() say how the replicates were floored", {
  x <- with_seed(28, smooth_curves(12, G = 5))
  band <- suppressWarnings(
    with_seed(1, confidence_band(x, B = 100, scale_floor = 0.4))
  )
  printed <- paste(utils::capture.output(print(band)), collapse = "\n")
  expect_match(printed, "scales floored at 0.4 x the sample's standard error", fixed = TRUE)
  summarised <- paste(utils::capture.output(print(summary(band))), collapse = "\n")
  expect_match(summarised, "Replicates' scales floored at 0.4", fixed = TRUE)
  expect_identical(summary(band)$scale_floor, 0.4)
  plain <- suppressWarnings(with_seed(1, confidence_band(x, B = 100)))
  expect_match(
    paste(utils::capture.output(print(plain)), collapse = "\n"),
    "no floor", fixed = TRUE
  )
  test <- suppressWarnings(
    with_seed(1, mean_test(x, 0, B = 100, scale_floor = 0.4))
  )
  expect_identical(test$scale_floor, 0.4)
  expect_identical(test$statistics, band$statistics)
})

test_that("a ridge far below the spread keeps the floor where all curves agree at a grid point", {
  x <- with_seed(5, matrix(stats::rt(20 * 8, 3), 20, 8))
  x[3, ] <- 1
  w <- with_seed(2, bootstrap_weights(8, 300))
  m <- band_moments(list(curves = x, missing = rep(FALSE, 20)))
  for (ridge in c(5e-324, 1e-310, 1e-200)) {
    band <- confidence_band(x, weights = w, ridge = ridge, scale_floor = 0.4)
    expect_bits(
      band$statistics,
      ref_floored(x, m$center, m$se, ridge, 0.4, m$extent, w)
    )
    expect_equal(
      band$statistics, direct_floored(x, m$center, m$se, ridge, 0.4, w),
      tolerance = 1e-12
    )
    plain <- confidence_band(x, weights = w, ridge = ridge, scale_floor = 0)
    expect_false(identical(band$statistics, plain$statistics))
  }
})
