# confidence_band() and prediction_band(): what they compute, how they call
# the compiled statistics, and how they treat their arguments.

test_that("a band has the documented structure", {
  x <- with_seed(1, smooth_curves(12, G = 9))
  common <- c(
    "kind", "grid", "center", "lower", "upper", "scale", "critical_value",
    "level", "type", "B", "n", "ridge", "statistics", "missing", "curves",
    "call"
  )
  for (kind in names(band_fns)) {
    band <- with_seed(
      2, band_fns[[kind]](x, level = 0.8, B = 50, type = "bayesian")
    )
    expect_s3_class(band, "kestrova_band")
    expect_true(all(common %in% names(band)))
    expect_identical(band$kind, kind)
    expect_identical(band$level, 0.8)
    expect_identical(band$type, "bayesian")
    expect_identical(band$B, 50L)
    expect_identical(band$n, 12L)
    expect_identical(band$grid, as.double(1:9))
    for (name in c("center", "lower", "upper", "scale", "missing")) {
      expect_length(band[[name]], 9)
    }
    expect_true(all(band$lower < band$center & band$center < band$upper))
    expect_equal(band$upper - band$center, band$critical_value * band$scale)
    expect_equal(band$center, rowMeans(x))
    expect_true(is.call(band$call))
    expect_identical(band$call$B, 50)
    expect_identical(band$curves, x)
  }
  pred <- with_seed(2, prediction_band(x, B = 50))
  expect_identical(dim(pred$statistics), c(50L, 12L))
  for (name in c("deviation", "outlier", "p_value")) {
    expect_length(pred[[name]], 12)
  }
  expect_length(with_seed(2, confidence_band(x, B = 50))$statistics, 50)
  expect_identical(
    with_seed(2, confidence_band(x, B = 5, level = 0.8))$call,
    quote(confidence_band(curves = x, level = 0.8, B = 5))
  )
  expect_identical(
    with_seed(2, prediction_band(x, B = 5))$call,
    quote(prediction_band(curves = x, B = 5))
  )
})

test_that("the scales are the library's equal-weight scales", {
  x <- with_seed(3, smooth_curves(15, G = 7))
  n <- ncol(x)
  sd_n <- sqrt(apply(x, 1, function(v) mean((v - mean(v))^2)))
  conf <- with_seed(1, confidence_band(x, B = 20))
  pred <- with_seed(1, prediction_band(x, B = 20))
  expect_equal(conf$scale, apply(x, 1, sd) / sqrt(n))
  expect_equal(pred$scale, sd_n)
  # and they agree with the compiled moments under equal weights
  equal <- matrix(1 / n, 1, n)
  expect_equal(
    kestrova:::confidence_statistics(x, rep(0, 7), equal, conf$ridge),
    max(abs(rowMeans(x)) / conf$scale)
  )
})

test_that("the bands call the compiled statistics with the drawn weights", {
  x <- with_seed(4, smooth_curves(8, G = 6))
  for (type in c("multinomial", "bayesian")) {
    w <- with_seed(5, bootstrap_weights(8, 40, type))
    # unfloored here (the floored statistic against its literal reference:
    # test-floor.R)
    conf <- with_seed(5, confidence_band(
      x, level = 0.9, B = 40, type = type, ridge = 1e-6, scale_floor = 0
    ))
    expected <- kestrova:::confidence_statistics(x, rowMeans(x), w, 1e-6)
    expect_identical(conf$statistics, expected)
    expect_bits(conf$statistics, ref_confidence(x, rowMeans(x), w, 1e-6))
    # the quantile at the calibrated level
    rank <- min(40, ceiling(round(conf$calibration$level * 41, 8)))
    expect_identical(conf$critical_value, sort(expected)[rank])

    pred <- with_seed(
      5, prediction_band(x, level = 0.9, B = 40, type = type, ridge = 1e-6)
    )
    expected <- kestrova:::prediction_statistics(x, w, 1e-6)
    expect_identical(pred$statistics, expected)
    expect_bits(pred$statistics, ref_prediction(x, w, 1e-6))
    factor <- sqrt(9 / 7)
    expect_identical(pred$factor, factor)
    rank <- min(320, ceiling(round(pred$calibration$level * 321, 8)))
    expect_identical(pred$critical_value, factor * sort(expected)[rank])
  }
})

test_that("per-curve flags: leaving the band, deviations, p-values", {
  # one curve far from the others (with n curves, no curve can be more than
  # (n - 1) / sqrt(n) standard deviations from the mean, so n must not be tiny)
  x <- with_seed(6, smooth_curves(30, G = 8))
  x[, 30] <- x[, 30] + 20
  band <- with_seed(7, prediction_band(x, level = 0.9, B = 20, screening = TRUE))
  for (u in 1:30) {
    d <- max(abs(x[, u] - band$center) / band$scale)
    expect_identical(band$outside[[u]], d > band$critical_value)
  }
  expect_true(band$outside[[30]])
  expect_identical(sum(band$outside), 1L)
  # screened against the others, the far curve alone is flagged
  expect_true(band$outlier[[30]])
  expect_identical(sum(band$outlier), 1L)
  expect_true(all(band$p_value[-30] > band$p_value[[30]]))
  expect_true(all(band$p_value > 0 & band$p_value <= 1))
  named <- x[, 1:10]
  colnames(named) <- letters[1:10]
  band <- with_seed(7, prediction_band(named, B = 20, screening = TRUE))
  expect_named(band$deviation, letters[1:10])
  expect_named(band$outlier, letters[1:10])
  expect_named(band$outside, letters[1:10])
  expect_named(band$p_value, letters[1:10])
})

test_that("leaving the band is the literal largest distance, short and tall grids", {
  # the tall grids screen their curves in blocks of columns
  cases <- list(
    list(G = 8, n = 25, missing = FALSE),
    list(G = 3000, n = 50, missing = FALSE),
    list(G = 3000, n = 50, missing = TRUE)
  )
  for (case in cases) {
    x <- with_seed(case$G, smooth_curves(case$n, G = case$G))
    x[, 7] <- x[, 7] + 3
    x[2, 9] <- x[2, 9] - 5
    if (case$missing) x[c(2, 40), 4] <- NA
    band <- suppressWarnings(
      with_seed(1, prediction_band(x, B = 200, na_action = "drop_points")),
      classes = "kestrova_warning_missing"
    )
    expected <- numeric(case$n)
    for (u in seq_len(case$n)) {
      best <- -Inf
      for (t in which(!band$missing)) {
        d <- abs(x[t, u] - band$center[t]) / band$scale[t]
        if (d > best) best <- d
      }
      expected[u] <- best
    }
    expect_identical(unname(band$outside), expected > band$critical_value)
    # and predict() measures the same distances
    if (!case$missing) {
      expect_identical(predict(band, x)$deviation, expected)
    }
  }
})

test_that("critical values are the ceiling(level * (N + 1))-th smallest statistic", {
  # at the calibrated level
  x <- with_seed(8, smooth_curves(5, G = 4))
  cases <- data.frame(
    level = c(0.5, 0.9, 0.95, 0.99, 0.001),
    B = c(10, 20, 40, 200, 30)
  )
  for (i in seq_len(nrow(cases))) {
    level <- cases$level[i]
    B <- cases$B[i]
    conf <- with_seed(i, confidence_band(x, level = level, B = B))
    rank <- max(1, min(B, ceiling(round(conf$calibration$level * (B + 1), 8))))
    expect_identical(conf$critical_value, sort(conf$statistics)[rank])
    pred <- with_seed(i, prediction_band(x, level = level, B = B))
    rank <- max(1, min(B * 5, ceiling(round(pred$calibration$level * (B * 5 + 1), 8))))
    expect_identical(
      pred$critical_value,
      sqrt(6 / 4) * sort(as.vector(pred$statistics))[rank]
    )
  }
})

test_that("set.seed() reproduces a band; another seed gives another band", {
  x <- with_seed(9, smooth_curves(10))
  for (fn in band_fns) {
    for (type in c("multinomial", "bayesian")) {
      a <- with_seed(11, fn(x, B = 30, type = type))
      b <- with_seed(11, fn(x, B = 30, type = type))
      c <- with_seed(12, fn(x, B = 30, type = type))
      expect_identical(a, b)
      expect_false(identical(a$statistics, c$statistics))
    }
  }
})

test_that("integer curves work; too few replicates or curves are errors", {
  x <- with_seed(13, smooth_curves(6, G = 5))
  xi <- round(x * 10)
  storage.mode(xi) <- "integer"
  for (fn in band_fns) {
    expect_identical(
      band_values(with_seed(1, fn(xi, B = 40))),
      band_values(with_seed(1, fn(xi * 1.0, B = 40)))
    )
    # too few replicates to resolve the level: an error that says how many
    expect_error(
      with_seed(1, fn(x, B = 1)), "use B of at least", fixed = TRUE,
      class = "kestrova_error_argument"
    )
    one <- with_seed(1, fn(x, B = 3, level = 0.5))
    expect_length(one$critical_value, 1)
    expect_true(is.finite(one$critical_value))
    # fewer than five curves: no band of a multiple of the ridge
    expect_error(fn(x[, 1:4], B = 5), class = "kestrova_error_data")
  }
})

test_that("the grid comes from the argument, numeric row names, or 1:G", {
  x <- with_seed(14, smooth_curves(5, G = 3))
  expect_identical(with_seed(1, confidence_band(x, B = 40))$grid, c(1, 2, 3))
  rownames(x) <- c("0.5", "1", "2.25")
  band <- with_seed(1, confidence_band(x, B = 40))
  expect_identical(band$grid, c(0.5, 1, 2.25))
  rownames(x) <- c("Jan", "Feb", "Mar")
  expect_identical(with_seed(1, prediction_band(x, B = 40))$grid, c(1, 2, 3))
  band <- with_seed(1, prediction_band(x, B = 40, grid = c(10, 20, 30)))
  expect_identical(band$grid, c(10, 20, 30))
  expect_identical(as.data.frame(band)$grid, c(10, 20, 30))
})

test_that("the default ridge is tiny, scales with the data, is never zero", {
  x <- with_seed(15, smooth_curves(6, G = 5))
  ridge <- with_seed(1, confidence_band(x, B = 40))$ridge
  expect_gt(ridge, 0)
  expect_lt(ridge, 1e-6 * sd(as.vector(x)))
  band <- with_seed(1, confidence_band(1000 * x, B = 40))
  expect_equal(band$ridge, 1000 * ridge)
  # copies of one curve: no spread, no band
  for (flat in list(matrix(0, 3, 5), matrix(5, 3, 5), matrix(c(0, 0, 1e-300), 3, 5))) {
    for (fn in band_fns) {
      expect_error(
        with_seed(1, fn(flat, B = 40)), "copies of one curve", fixed = TRUE,
        class = "kestrova_error_data"
      )
    }
  }
  # sqrt(eps) * spread underflows: the floor is still positive
  tiny <- matrix(c(1, -2, 3, 0) * 1e-320, 3, 8)
  for (fn in band_fns) {
    band <- with_seed(1, fn(tiny, B = 40))
    expect_gt(band$ridge, 0)
    expect_true(all(band$scale >= band$ridge))
    expect_true(all(is.finite(band$upper)))
  }
  band <- with_seed(1, prediction_band(x, B = 40, ridge = 100))
  expect_identical(band$ridge, 100)
  expect_identical(band$scale, rep(100, 5))
})

test_that("drop_points: non-finite values drop their grid points, with one warning", {
  x <- with_seed(16, smooth_curves(7, G = 10))
  msg <- paste(
    "Missing or infinite values in the curves: 5 of 70;",
    "3 of 10 grid points left out of the band, which is NA there."
  )
  bad_rows <- c(2, 5, 9)
  clean <- x[-bad_rows, ]
  for (kind in names(band_fns)) {
    for (value in list(NA, NaN, Inf, -Inf)) {
      y <- x
      y[2, 1] <- value
      y[5, 7] <- value
      y[9, 3:4] <- value
      y[9, 5] <- NA
      warnings <- 0
      band <- withCallingHandlers(
        with_seed(3, band_fns[[kind]](
          y, B = 25, ridge = 1e-9, na_action = "drop_points"
        )),
        # B is small on purpose: leave out the warning about replicates
        kestrova_warning_calibration = function(w) {
          invokeRestart("muffleWarning")
        },
        warning = function(w) {
          warnings <<- warnings + 1
          expect_identical(conditionMessage(w), msg)
          expect_s3_class(w, "kestrova_warning")
          invokeRestart("muffleWarning")
        }
      )
      expect_identical(warnings, 1)
      expect_identical(band$missing, seq_len(10) %in% bad_rows)
      for (name in c("center", "lower", "upper", "scale")) {
        expect_true(all(is.na(band[[name]][bad_rows])))
        expect_false(anyNA(band[[name]][-bad_rows]))
      }
      # the remaining grid points give exactly the band of the clean rows
      reference <- with_seed(3, band_fns[[kind]](clean, B = 25, ridge = 1e-9))
      expect_identical(band$statistics, reference$statistics)
      expect_identical(band$critical_value, reference$critical_value)
      expect_identical(band$upper[-bad_rows], reference$upper)
      expect_identical(band$lower[-bad_rows], reference$lower)
    }
  }
  expect_warning(
    with_seed(1, prediction_band(x, B = 500)),
    regexp = NA
  )
})

test_that("curves with no usable grid point are an error", {
  x <- matrix(1:6, 2, 3)
  x[1, 1] <- NA
  x[2, 3] <- Inf
  for (fn in band_fns) {
    expect_error(
      fn(x, B = 5),
      paste(
        "Every grid point has a missing or infinite value in some curve,",
        "so there is nothing to build a band on."
      ),
      fixed = TRUE, class = "kestrova_error"
    )
  }
})

test_that("bad arguments are caught before anything runs, clearly", {
  x <- matrix(as.double(1:12), 4, 3)
  two_curves <- "curves must hold at least two curves (columns)."
  one_point <- "curves must have at least one grid point (row)."
  whole <- function(name) {
    sprintf("%s must be a single whole number of at least 1.", name)
  }
  not_curves <- 'curves of class "integer" cannot be used; see ?as_curves for what can.'
  bad_level <- "level must be a single number strictly between 0 and 1."
  bad_type <- 'type must be one of "multinomial", "bayesian" or "block".'
  bad_grid <- paste(
    "grid must be a numeric vector of 4 finite values,",
    "one per grid point."
  )
  bad_ridge <- "ridge must be a single finite positive number."
  cases <- list(
    list(list(curves = 1:5), not_curves),
    list(list(curves = matrix("a", 2, 3)), "curves must be a numeric matrix."),
    list(list(curves = matrix(TRUE, 2, 3)), "curves must be a numeric matrix."),
    list(list(curves = matrix(1i, 2, 3)), "curves must be a numeric matrix."),
    list(list(curves = x[, 1, drop = FALSE]), two_curves),
    list(list(curves = matrix(0, 3, 0)), two_curves),
    list(list(curves = matrix(0, 0, 3)), one_point),
    list(list(level = 0), bad_level),
    list(list(level = 1), bad_level),
    list(list(level = 95), bad_level),
    list(list(level = NA_real_), bad_level),
    list(list(level = c(0.9, 0.95)), bad_level),
    list(list(level = "0.9"), bad_level),
    list(list(B = 0), whole("B")),
    list(list(B = 10.5), whole("B")),
    list(list(B = NA), whole("B")),
    list(list(B = "100"), whole("B")),
    list(list(type = "poisson"), bad_type),
    list(list(type = c("bayesian", "multinomial")), bad_type),
    list(list(grid = 1:3), bad_grid),
    list(list(grid = c(1, 2, NA, 4)), bad_grid),
    list(list(grid = letters[1:4]), bad_grid),
    list(list(ridge = 0), bad_ridge),
    list(list(ridge = -1), bad_ridge),
    list(list(ridge = Inf), bad_ridge),
    list(list(ridge = c(1, 2)), bad_ridge),
    list(list(chunk_size = 0), whole("chunk_size")),
    list(list(chunk_size = 2.5), whole("chunk_size")),
    list(list(progress = NA), "progress must be TRUE or FALSE."),
    list(list(progress = "yes"), "progress must be TRUE or FALSE."),
    list(list(parallel = c(TRUE, FALSE)), "parallel must be TRUE or FALSE."),
    list(list(parallel = 1), "parallel must be TRUE or FALSE.")
  )
  for (case in cases) {
    args <- utils::modifyList(list(curves = x, B = 5), case[[1]])
    for (fn in band_fns) {
      set.seed(1)
      before <- .Random.seed
      expect_error(
        do.call(fn, args), case[[2]],
        fixed = TRUE, class = "kestrova_error"
      )
      expect_identical(.Random.seed, before)
    }
  }
})
