# as_curves(): every form of curves it takes, and what the bands make of
# them.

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
