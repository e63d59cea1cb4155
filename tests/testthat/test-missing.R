# The missing-value policy: what each na_action does to the curves, what
# its warning says, and what the bands make of the curves left.

# The missing-value fixture: eight named curves on eight unequally spaced
# grid points; b has a two-point gap inside, c a one-point gap, d a leading
# gap, e is missing at six of eight points, f has an infinite value inside.
missing_fixture <- function() {
  x <- with_seed(31, smooth_curves(10, G = 8))
  dimnames(x) <- list(NULL, letters[1:10])
  x[3:4, "b"] <- NA
  x[6, "c"] <- NaN
  x[1, "d"] <- NA
  x[c(1:4, 6:7), "e"] <- NA
  x[2, "f"] <- Inf
  x
}
missing_grid <- c(0, 1, 1.5, 3, 4, 4.25, 6, 10)

# Linear interpolation written out: the value at t_i between the observed
# t_a < t_i < t_b.
interpolated_value <- function(y, grid, i) {
  a <- max(which(!is.na(y) & grid < grid[i]))
  b <- min(which(!is.na(y) & grid > grid[i]))
  y[a] + (y[b] - y[a]) * ((grid[i] - grid[a]) / (grid[b] - grid[a]))
}

test_that("each na_action does what its warning says, exactly", {
  x <- missing_fixture()
  x[!is.finite(x)] <- NA
  filled <- x
  for (spot in list(c(3, 2), c(4, 2), c(6, 3), c(2, 6))) {
    filled[spot[1], spot[2]] <- interpolated_value(
      x[, spot[2]], missing_grid, spot[1]
    )
  }
  filled_reference <- filled[, -c(4, 5)]
  intro <- "Missing or infinite values in the curves: 11 of 80; "
  e_dropped <- "curve e dropped, missing at more than half of the grid points"
  cases <- list(
    list(
      # d misses grid point 1, where nothing can be interpolated: leaving
      # out the point (10 values) loses more than dropping d (8 values)
      na_action = "interpolate", reference = filled_reference,
      ok = rep(TRUE, 8), interpolated = 4L, dropped = c(d = 4L, e = 5L),
      message = paste0(
        intro, "4 interpolated linearly along the grid; ", e_dropped,
        "; curve d dropped, missing at the start or end of the grid, where",
        " no value can be interpolated."
      )
    ),
    list(
      na_action = "drop_points", reference = x[, -5],
      ok = !seq_len(8) %in% c(1, 2, 3, 4, 6), interpolated = 0L,
      dropped = c(e = 5L),
      message = paste0(
        intro, e_dropped,
        "; 5 of 8 grid points left out of the band, which is NA there."
      )
    ),
    list(
      na_action = "drop_curves", reference = x[, c(1, 7:10)],
      ok = rep(TRUE, 8), interpolated = 0L,
      dropped = c(b = 2L, c = 3L, d = 4L, e = 5L, f = 6L),
      message = paste0(
        intro, e_dropped,
        "; 4 curves (b, c, d, f) dropped, with missing values."
      )
    )
  )
  given <- missing_fixture()
  for (case in cases) {
    for (kind in names(band_fns)) {
      got <- with_one_warning(with_seed(9, band_fns[[kind]](
        given,
        B = 20, grid = missing_grid, na_action = case$na_action
      )))
      band <- got$value
      w <- got$warning
      expect_s3_class(w, "kestrova_warning_missing")
      expect_identical(conditionMessage(w), case$message)
      expect_identical(w$values, 11L)
      expect_identical(w$interpolated, case$interpolated)
      expect_identical(w$curves_dropped, case$dropped)
      expect_identical(w$points_dropped, sum(!case$ok))
      expect_identical(c(w$points, w$curves), c(8L, 10L))
      expect_identical(w$na_action, case$na_action)
      expect_identical(band$missing, !case$ok)
      # the band is that of the literally handled curves
      reference <- with_seed(9, band_fns[[kind]](
        case$reference,
        B = 20, grid = missing_grid, na_action = "drop_points"
      ) |> suppressWarnings())
      expect_identical(band$curves, case$reference)
      expect_identical(band$statistics, reference$statistics)
      expect_identical(band$upper, reference$upper)
      expect_identical(band$lower, reference$lower)
    }
  }
  expect_error(
    confidence_band(missing_fixture(), B = 5, na_action = "fail"),
    paste(
      "curves have 11 missing or infinite values, in 5 of 10 curves,",
      "and na_action is \"fail\"."
    ),
    fixed = TRUE, class = "kestrova_error_data"
  )
})

test_that("gaps at the ends drop whichever loses fewer values", {
  x <- with_seed(32, smooth_curves(6, G = 10))
  edge <- "missing at the start or end of the grid"
  mostly <- "missing at more than half of the grid points"
  column <- function(rows, j) lapply(rows, function(i) c(i, j))
  cases <- list(
    # one curve missing at both ends: 2 points x 6 curves > 1 curve x 10
    list(spots = list(c(1, 2), c(10, 2)), dropped = 2L, points = 0L,
         reason = edge),
    # one point missing in two curves: 1 point x 6 curves < 2 curves x 10
    list(spots = list(c(1, 2), c(1, 3)), dropped = integer(), points = 1L,
         reason = "1 of 10 grid points left out"),
    # missing at half the grid points is not mostly missing
    list(spots = column(1:5, 4), dropped = integer(), points = 5L,
         reason = "5 of 10 grid points left out", na_action = "drop_points"),
    list(spots = column(1:6, 4), dropped = 4L, points = 0L, reason = mostly,
         na_action = "drop_points"),
    list(spots = column(1:5, 4), dropped = 4L, points = 0L, reason = edge),
    # a curve missing everywhere is dropped, not an error
    list(spots = column(1:10, 5), dropped = 5L, points = 0L, reason = mostly)
  )
  for (case in cases) {
    y <- x
    for (spot in case$spots) y[spot[1], spot[2]] <- NA
    action <- if (is.null(case$na_action)) "interpolate" else case$na_action
    got <- with_one_warning(
      with_seed(1, confidence_band(y, B = 40, na_action = action))
    )
    expect_identical(unname(got$warning$curves_dropped), case$dropped)
    expect_identical(got$warning$points_dropped, case$points)
    expect_match(conditionMessage(got$warning), case$reason, fixed = TRUE)
    expect_identical(got$value$n, 6L - length(case$dropped))
  }
  expect_identical(names(got$warning$curves_dropped), "5")
})

test_that("missing values never change the caller's curves", {
  x <- missing_fixture()
  before <- x
  band <- suppressWarnings(with_seed(1, prediction_band(x, B = 10)))
  expect_identical(x, before)
  expect_identical(colnames(band$curves), letters[c(1:3, 6:10)])
  expect_false(anyNA(band$curves))
})

test_that("the default keeps most of the grid when a few values are missing", {
  x <- with_seed(33, smooth_curves(39, G = 31))
  x[with_seed(34, sample(length(x), round(0.02 * length(x))))] <- NA
  band <- suppressWarnings(with_seed(1, confidence_band(x, B = 40)))
  expect_gte(mean(!band$missing), 0.9)
  expect_gte(band$n, 35L)
})

test_that("unnamed curves keep their numbers when one is dropped", {
  x <- with_seed(80, smooth_curves(12, G = 20))
  x[1:15, 3] <- NA
  x[, 8] <- x[, 8] + 6
  band <- suppressWarnings(with_seed(81, prediction_band(
    x, B = 50, screening = TRUE
  )))
  expect_identical(colnames(band$curves), as.character(c(1:2, 4:12)))
  expect_identical(names(which.max(band$deviation)), "8")
  expect_identical(summary(band)$curves$curve[1], "8")
})

test_that("per-curve settings follow the curves dropped for missing values", {
  x <- with_seed(82, smooth_curves(12, G = 20))
  x[1:15, 3] <- NA
  strata <- rep(c("a", "b"), 6)
  quiet <- function(code) suppressWarnings(code)
  band <- quiet(with_seed(83, confidence_band(x, B = 50, strata = strata)))
  kept <- quiet(with_seed(
    83, confidence_band(x[, -3], B = 50, strata = strata[-3])
  ))
  expect_identical(band$statistics, kept$statistics)
  err <- expect_error(
    quiet(confidence_band(x, weights = bootstrap_weights(12, 20))),
    "were dropped for missing values", class = "kestrova_error_weights"
  )
  expect_identical(err$argument, "weights")
})

test_that("a grid point missing in every curve is left out, not interpolated", {
  x <- with_seed(3, matrix(stats::rnorm(60), 10, 6))
  x[4, ] <- NA
  x[7, 2] <- NA
  expect_warning(
    band <- with_seed(1, confidence_band(x, B = 200)),
    "1 of 10 grid points left out of the band, which is NA there (each missing in every curve)",
    fixed = TRUE, class = "kestrova_warning_missing"
  )
  expect_identical(band$missing, seq_len(10) == 4)
  expect_true(all(is.na(c(band$center[4], band$lower[4], band$upper[4]))))
  expect_true(all(is.na(band$curves[4, ])))
  # the gap of one curve is still filled
  expect_identical(band$missing_values$interpolated, 1L)
  expect_false(is.na(band$curves[7, 2]))
})
