# as_curves(): every form of curves it takes, and what the bands make of
# them.

band_fns <- list(confidence = confidence_band, prediction = prediction_band)

# Five named curves on six unequally spaced grid points, in every layout.
curve_fixture <- function() {
  x <- with_seed(21, smooth_curves(5, G = 6))
  dimnames(x) <- list(NULL, c("a", "b", "c", "d", "e"))
  x
}
fixture_grid <- c(0, 0.125, 0.25, 0.5, 0.75, 1)

# The long table of a matrix, rows shuffled.
long_table <- function(x, grid, shuffle = 5) {
  long <- data.frame(
    id = rep(colnames(x), each = nrow(x)),
    time = rep(grid, ncol(x)),
    y = as.vector(x)
  )
  long[with_seed(shuffle, sample(nrow(long))), ]
}

# Runs `code` and returns its value and the one warning it gives.
with_one_warning <- function(code) {
  caught <- list()
  value <- withCallingHandlers(
    code,
    # small B on purpose: the warning about replicates is not the one looked
    # for
    kestrova_warning_calibration = function(w) invokeRestart("muffleWarning"),
    warning = function(w) {
      caught[[length(caught) + 1]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(caught, 1)
  list(value = value, warning = caught[[1]])
}

# Expects both bands of `curves` to be exactly those of the matrix `x` on
# `grid`, names and labels included.
expect_same_bands <- function(curves, x, grid) {
  for (fn in band_fns) {
    band <- with_seed(7, fn(curves, B = 30))
    reference <- with_seed(7, fn(x, B = 30, grid = grid))
    expect_identical(band_values(band), band_values(reference))
  }
}

test_that("every form of curves gives the band of the plain matrix", {
  x <- curve_fixture()
  g <- fixture_grid
  labelled <- x
  rownames(labelled) <- month.abb[1:6]
  wide <- data.frame(time = g, x)
  wide_labels <- data.frame(month = month.abb[1:6], x)
  long <- long_table(x, g)
  days <- as.Date("2024-01-01") + c(0, 1, 2, 4, 6, 8)
  dated <- data.frame(day = days, x)
  dated_x <- x
  rownames(dated_x) <- format(days)
  by_row <- data.frame(name = colnames(x), t(x))
  names(by_row)[-1] <- paste0("X", g)
  numbered <- x
  rownames(numbered) <- as.character(g)
  both <- array(c(2 * x, x), c(6, 5, 2),
    dimnames = list(NULL, colnames(x), c("hip", "knee"))
  )
  series <- stats::ts(x, start = 0, frequency = 8)
  cases <- list(
    list(x, x, as.double(1:6)),
    list(as_curves(t(x), curves_in = "rows", grid = g), x, g),
    list(as_curves(wide, arg = "time"), x, g),
    list(wide_labels, labelled, as.double(1:6)),
    list(dated, dated_x, as.double(days)),
    list(as_curves(by_row, curves_in = "rows"), numbered, g),
    list(
      structure(
        as_curves(long, id = "id", arg = "time", value = "y"),
        axis_titles = NULL
      ),
      x, g
    ),
    list(as_curves(both, variable = "knee"), x, as.double(1:6)),
    list(as_curves(both, variable = 1), 2 * x, as.double(1:6)),
    list(
      as_curves(aperm(both, c(2, 1, 3)), variable = 2, curves_in = "rows"),
      x, as.double(1:6)
    ),
    list(series, x, (0:5) / 8)
  )
  for (case in cases) {
    expect_same_bands(case[[1]], case[[2]], case[[3]])
  }
})

test_that("curves from fda, fda.usc, funData and tf give the same band", {
  x <- curve_fixture()
  g <- fixture_grid
  optional <- list(
    fda.usc = function() fda.usc::fdata(t(x), argvals = g),
    funData = function() funData::funData(argvals = g, X = t(x)),
    tf = function() tf::tfd(t(x), arg = g)
  )
  for (package in names(optional)) {
    if (requireNamespace(package, quietly = TRUE)) {
      curves <- optional[[package]]()
      expect_identical(unclass(as_curves(curves))[, ], x)
      expect_same_bands(curves, x, g)
    }
  }
  skip_if_not_installed("fda")
  # c1 + c2 t with whole coefficients: exact at the dyadic grid points
  coefs <- matrix(c(1, 2, -3, 4, 5, -1, 0, 3, 2, -2), 2, 5,
    dimnames = list(NULL, c("p", "q", "r", "s", "u"))
  )
  fdobj <- fda::fd(coefs, fda::create.monomial.basis(c(0, 1), nbasis = 2))
  d <- c(0, 0.25, 0.5, 0.75, 1)
  lines_at <- matrix(NA_real_, 5, 5, dimnames = list(NULL, colnames(coefs)))
  for (j in 1:5) lines_at[, j] <- coefs[1, j] + coefs[2, j] * d
  expect_same_bands(as_curves(fdobj, grid = d), lines_at, d)
  band <- with_seed(7, confidence_band(fdobj, B = 30, grid = d))
  expect_identical(band$curves, lines_at)
  default <- as_curves(fdobj)
  expect_identical(attr(default, "grid"), seq(0, 1, length.out = 101))
  expect_identical(colnames(default), colnames(coefs))
  both <- fda::fd(
    array(c(coefs, 2 * coefs), c(2, 5, 2)),
    fda::create.monomial.basis(c(0, 1), nbasis = 2)
  )
  expect_identical(
    unname(unclass(as_curves(both, grid = d, variable = 2))[, ]),
    unname(2 * lines_at)
  )
})

test_that("a time series becomes one curve per cycle, padded with NA", {
  quarterly <- as_curves(stats::ts(c(1, 2, 3, 4, 5, 6, 7), start = c(2000, 3),
    frequency = 4
  ))
  expected <- matrix(c(NA, NA, 1, 2, 3, 4, 5, 6, 7, NA, NA, NA), 4, 3,
    dimnames = list(c("Q1", "Q2", "Q3", "Q4"), c("2000", "2001", "2002"))
  )
  expect_identical(unclass(quarterly)[, ], expected)
  expect_identical(attr(quarterly, "grid"), as.double(1:4))
  monthly <- as_curves(datasets::nottem)
  expect_identical(dimnames(monthly), list(month.abb, as.character(1920:1939)))
  expect_identical(unclass(monthly)[, ], matrix(
    as.double(datasets::nottem), 12,
    dimnames = dimnames(monthly)
  ))
  expect_identical(rownames(as_curves(stats::ts(1:15, frequency = 5))), NULL)
  band <- with_seed(1, confidence_band(datasets::nottem, B = 20))
  expect_identical(dimnames(band$curves), dimnames(monthly))
  # several series: one curve each over time, or one series cut into cycles
  both <- stats::ts(cbind(u = 1:8, v = 11:18),
    start = c(1990, 1), frequency = 4
  )
  expect_identical(
    unclass(as_curves(both))[, ],
    matrix(as.double(c(1:8, 11:18)), 8, dimnames = list(NULL, c("u", "v")))
  )
  expect_identical(
    attr(as_curves(both), "grid"), 1990 + (0:7) / 4
  )
  expect_identical(
    unclass(as_curves(both, series = "v"))[, ],
    matrix(as.double(11:18), 4,
      dimnames = list(paste0("Q", 1:4), c("1990", "1991"))
    )
  )
})

test_that("data frames: labels, grids and numeric columns as documented", {
  x <- curve_fixture()
  # a strictly increasing numeric column named like a grid is the grid;
  # with curves_in = "columns" it is a curve, as every other numeric column
  wide <- data.frame(time = fixture_grid, x)
  expect_identical(ncol(as_curves(wide, verbose = FALSE)), 5L)
  expect_identical(attr(as_curves(wide, verbose = FALSE), "grid"),
                   fixture_grid)
  expect_identical(ncol(as_curves(wide, curves_in = "columns")), 6L)
  expect_identical(attr(as_curves(wide, curves_in = "columns"), "grid"),
                   as.double(1:6))
  # row names that are not automatic are grid labels
  named <- data.frame(x, row.names = c("1", "2", "4", "8", "16", "32"))
  expect_identical(attr(as_curves(named), "grid"), c(1, 2, 4, 8, 16, 32))
  expect_identical(rownames(as_curves(data.frame(x))), NULL)
  # an empty column of a file (all NA, read as logical) is a missing curve
  empty <- data.frame(x, f = NA)
  expect_identical(unclass(as_curves(empty))[, 6], rep(NA_real_, 6))
  # grid labels from a factor column keep the order of its levels
  long <- long_table(x, fixture_grid)
  long$time <- factor(month.abb[match(long$time, fixture_grid)],
    levels = month.abb[1:6]
  )
  long$id <- factor(long$id, levels = c("e", "d", "c", "b", "a"))
  curves <- as_curves(long, id = "id", arg = "time", value = "y")
  expect_identical(rownames(curves), month.abb[1:6])
  expect_identical(unclass(curves)[, ], `rownames<-`(x[, 5:1], month.abb[1:6]))
})

test_that("long tables with a few absent rows align them as missing values", {
  x <- curve_fixture()
  long <- long_table(x, fixture_grid)
  absent <- (long$id == "b" & long$time == 0.25) |
    (long$id == "d" & long$time == 0.75)
  curves <- as_curves(long[!absent, ], id = "id", arg = "time", value = "y")
  expected <- x
  expected[3, "b"] <- NA
  expected[5, "d"] <- NA
  expect_identical(unclass(curves)[, ], expected)
  got <- with_one_warning(with_seed(1, confidence_band(curves, B = 40)))
  expect_identical(got$warning$interpolated, 2L)
  expect_identical(got$value$n, 5L)
})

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

test_that("bad curves are errors naming the argument", {
  x <- curve_fixture()
  long <- long_table(x, fixture_grid)
  one_id <- long[long$id == "a", ]
  text_value <- transform(long, y = as.character(y))
  text_arg <- transform(long, time = as.character(time))
  twice <- rbind(long, long[1, ])
  scattered <- transform(long, time = time + match(id, letters) / 100)
  wide_text <- data.frame(x, note = "z")
  both <- array(c(x, x), c(6, 5, 2))
  cases <- list(
    list(
      quote(as_curves(one_id, id = "id", arg = "time", value = "y")),
      "data", "id", paste(
        'The id column "id" has a single value, so the data hold one curve;',
        "a band needs at least two."
      )
    ),
    list(
      quote(as_curves(text_value, id = "id", arg = "time", value = "y")),
      "argument", "value",
      'The value column "y" must be numeric, not character.'
    ),
    list(
      quote(as_curves(text_arg, id = "id", arg = "time", value = "y")),
      "argument", "arg",
      "The arg column must hold numbers or dates or a factor."
    ),
    list(
      quote(as_curves(twice, id = "id", arg = "time", value = "y")),
      "data", "arg", paste0(
        'Curve "', long$id[1], '" has more than one value at time = ',
        long$time[1], "; keep one value per curve and argument."
      )
    ),
    list(
      quote(as_curves(scattered, id = "id", arg = "time", value = "y")),
      "data", "arg", paste(
        "The curves are observed at different values of time: aligned on",
        "all 30 of them, 5 of 5 curves would lack more than half;",
        "interpolate the curves to a common grid first",
        "(for instance with stats::approx())."
      )
    ),
    list(
      quote(as_curves(long, id = "id", arg = "time")),
      "argument", "value", paste(
        "A long data frame of curves needs id, arg and value, the names of",
        "its curve, argument and value columns; value is missing."
      )
    ),
    list(
      quote(as_curves(long, id = "child", arg = "time", value = "y")),
      "argument", "id",
      "id must be the name of one column of the data frame of curves."
    ),
    list(
      quote(as_curves(wide_text)), "argument", "curves", paste(
        "curves must have numeric columns only, besides a first column of",
        'grid labels; "note" is not numeric.'
      )
    ),
    list(
      quote(as_curves(both)), "argument", "variable", paste(
        "variable must be given: the curves hold 2 variables (the third",
        "dimension); choose one by number or name."
      )
    ),
    list(
      quote(as_curves(both, variable = 3)), "argument", "variable",
      "variable must be one number from 1 to 2."
    ),
    list(
      quote(as_curves(array(1, c(2, 2, 2, 2)))), "argument", "curves", paste(
        "curves as an array must have three dimensions (grid points x curves",
        "x variables); give a matrix for one variable."
      )
    ),
    list(
      quote(as_curves(stats::ts(1:10))), "argument", "curves", paste(
        "curves as a time series need a whole frequency of at least 2",
        "(such as 12 for monthly data) to be cut into one curve per cycle;",
        "give a matrix otherwise."
      )
    ),
    list(
      quote(as_curves(x, curve_in = "rows")), "argument", "curve_in",
      'Argument `curve_in` cannot be used with curves of class "matrix".'
    ),
    list(
      quote(confidence_band(cbind(x[, 1:2], NA)[, c(1, 3)], B = 5)),
      "data", "curves", paste(
        "curves must hold at least two curves (columns) with enough values;",
        "1 of 2 are missing at more than half of the grid points."
      )
    ),
    list(
      quote(confidence_band(x, B = 5, grid = 1:3)), "argument", "grid",
      "grid must be a numeric vector of 6 finite values, one per grid point."
    )
  )
  for (case in cases) {
    err <- expect_error(
      eval(case[[1]]), case[[4]],
      fixed = TRUE, class = paste0("kestrova_error_", case[[2]])
    )
    expect_identical(err$argument, case[[3]])
  }
})

test_that("bad functional-data objects are errors naming the argument", {
  skip_if_not_installed("tf")
  irregular <- tf::tfd(list(c(1, 2, 3), c(4, 5)), arg = list(1:3, 1:2))
  err <- expect_error(
    as_curves(irregular),
    paste(
      'curves of class "tfd" on irregular grids need grid, the points to',
      "interpolate them at, such as grid = seq(1, 3, length.out = 101)."
    ),
    fixed = TRUE, class = "kestrova_error_data"
  )
  expect_identical(err$argument, "grid")
  regular <- tf::tfd(matrix(1:6, 2), arg = c(0, 0.5, 1))
  expect_error(
    as_curves(regular, grid = c(0, 2)),
    "grid must be finite numbers from 0 to 1, the range of the curves.",
    fixed = TRUE, class = "kestrova_error_argument"
  )
  skip_if_not_installed("funData")
  surfaces <- funData::funData(
    argvals = list(1:3, 1:2), X = array(1:12, c(2, 3, 2))
  )
  expect_error(
    as_curves(surfaces),
    paste(
      'curves of class "funData" must be one-dimensional;',
      "these have 2 dimensions."
    ),
    fixed = TRUE, class = "kestrova_error_argument"
  )
  skip_if_not_installed("fda")
  fdobj <- fda::fd(diag(2), fda::create.monomial.basis(c(0, 1), nbasis = 2))
  fdobj$basis$rangeval <- c(1, 1)
  err <- expect_error(
    as_curves(fdobj),
    paste(
      'curves of class "fd" need a usable range: basis$rangeval must be',
      "two increasing finite numbers."
    ),
    fixed = TRUE, class = "kestrova_error_data"
  )
  expect_identical(err$argument, "curves")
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

test_that("a long table's columns and a matrix's dimension names title the axes", {
  x <- curve_fixture()
  long <- long_table(x, fixture_grid)
  band <- with_seed(1, confidence_band(long, id = "id", arg = "time", value = "y", B = 50))
  expect_identical(band$axis_titles, c(x = "time", y = "y"))
  named <- x
  names(dimnames(named)) <- c("age", "child")
  band <- with_seed(1, confidence_band(named, B = 50))
  expect_identical(band$axis_titles[["x"]], "age")
})
