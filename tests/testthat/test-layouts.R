# Data frames read in the layout their columns show, with a message saying
# how, or refused with an error naming the argument that settles it.

# How a matrix is read is said by default (the suite sets it quiet).
withr::local_options(list(kestrova.verbose = NULL))

# Three named curves on four unequally spaced grid points.
layout_fixture <- function() {
  matrix(
    c(1, 2, 4, 7, 10, 20, 40, 70, 5, 6, 8, 9), 4, 3,
    dimnames = list(NULL, c("a", "b", "c"))
  )
}
layout_grid <- c(1, 1.5, 2, 3)

# The long table of a matrix, rows in a shuffled order.
long_layout <- function(x, grid, id = "id", arg = "time", value = "y") {
  long <- data.frame(
    rep(colnames(x), each = nrow(x)), rep(grid, ncol(x)), as.vector(x)
  )
  names(long) <- c(id, arg, value)
  long[c(7, 2, 12, 5, 1, 9, 3, 11, 4, 8, 6, 10), ]
}

# One curve per row, named by a first column.
row_layout <- function(x, grid, check_names = TRUE) {
  wide <- data.frame(child = colnames(x), t(x), check.names = check_names)
  names(wide)[-1] <- if (check_names) paste0("X", grid) else grid
  rownames(wide) <- NULL
  wide
}

test_that("each layout of a data frame is read right, with one message", {
  x <- layout_fixture()
  g <- layout_grid
  numbered <- `colnames<-`(x, c("11", "12", "13"))
  by_subject <- long_layout(x, g, id = "subject")
  by_subject$subject <- match(by_subject$subject, colnames(x)) + 10
  levelled <- long_layout(x, g)
  levelled$id <- factor(levelled$id, levels = c("c", "a", "b"))
  dated <- long_layout(x, g, id = "station", arg = "date", value = "nox")
  dated$date <- as.Date("2024-03-01") + dated$date * 2
  with_id <- data.frame(id = 11:13, t(x))
  names(with_id)[-1] <- g
  cases <- list(
    list(data.frame(age = g, x), x, g, 'Read column "age" as the grid'),
    list(data.frame(time_s = g, x), x, g, 'Read column "time_s" as the grid'),
    list(data.frame(t = rev(g), x), cbind(t = rev(g), x), as.double(1:4),
         "one per column, on 4 grid points; give curves_in"),
    list(row_layout(x, g), x, g, 'one per row, named by column "child"'),
    list(row_layout(x, g, FALSE), x, g, 'one per row, named by column "child"'),
    list(with_id, numbered, g, 'one per row, named by column "id"'),
    list(long_layout(x, g), x, g, 'long table: 3 curves (column "id"'),
    list(by_subject, numbered, g, 'long table: 3 curves (column "subject"'),
    list(levelled, x[, c("c", "a", "b")], g, "long table"),
    list(dated, x, as.double(as.Date("2024-03-01") + g * 2),
         'at 4 values of "date", values from "nox"'),
    list(data.frame(x), x, as.double(1:4), "or arg to name a grid column"),
    list(data.frame(label = c("p", "q", "r", "s"), x),
         `rownames<-`(x, c("p", "q", "r", "s")), as.double(1:4),
         'grid points labelled by column "label"')
  )
  for (case in cases) {
    expect_message(curves <- as_curves(case[[1]]), case[[4]], fixed = TRUE)
    expected <- case[[2]]
    if (!is.null(rownames(curves)) && is.null(rownames(expected))) {
      rownames(expected) <- rownames(curves)
    }
    expect_identical(unclass(curves)[, ], expected)
    expect_identical(attr(curves, "grid"), case[[3]])
    # quiet when asked, in the same reading
    expect_silent(quiet <- as_curves(case[[1]], verbose = FALSE))
    expect_identical(quiet, curves)
    old <- options(kestrova.verbose = FALSE)
    expect_silent(as_curves(case[[1]]))
    options(old)
  }
})

test_that("a layout that cannot be told is an error naming what settles it", {
  x <- layout_fixture()
  g <- layout_grid
  two_values <- data.frame(
    k = rep(c("p", "q"), each = 4), u = rep(1:4, 2), v = rep(5:8, 2)
  )
  more_columns <- long_layout(x, g)
  more_columns$sex <- rep(c("f", "m"), 6)
  months <- data.frame(month = month.abb[1:3], t(x))
  names(months)[-1] <- g
  numbers <- data.frame(t(x))
  names(numbers) <- g
  cases <- list(
    list(two_values, "id", paste(
      "The data frame looks like a long table (one row per curve and",
      'argument), but which of its columns "k", "u", "v" holds the curve,',
      "the argument and the value cannot be told; give id, arg and value,",
      'or curves_in = "columns" if each column is a curve.'
    )),
    list(more_columns, "id", paste(
      'Column "id" repeats its values, as the id column of a long table',
      "does; give id, arg and value to read a long table, or",
      'curves_in = "columns" if it holds grid labels.'
    )),
    list(data.frame(time = g, age = g + 1, x), "arg", paste(
      'Columns "time" and "age" could each be the grid; give arg = the name',
      "of the one that is."
    )),
    list(months, "curves_in", paste(
      'Column "month" reads as grid labels and the other column names read',
      "as grid values, so whether each row or each column is a curve cannot",
      'be told; give curves_in = "rows" or "columns".'
    )),
    list(numbers, "curves_in", paste(
      "The column names all read as numbers, which may be the grid (one",
      "curve per row) or the names of the curves (one per column); give",
      'curves_in = "rows" or "columns".'
    ))
  )
  for (case in cases) {
    err <- expect_error(
      as_curves(case[[1]]), case[[3]],
      fixed = TRUE, class = "kestrova_error_data"
    )
    expect_identical(err$argument, case[[2]])
  }
  # the argument named settles it, quietly
  expect_silent(settled <- as_curves(numbers, curves_in = "rows"))
  expect_identical(dim(settled), c(4L, 3L))
  expect_silent(settled <- as_curves(numbers, curves_in = "columns"))
  expect_identical(dim(settled), c(3L, 4L))
  expect_silent(settled <- as_curves(two_values, id = "k", arg = "u",
                                     value = "v"))
  expect_identical(dim(settled), c(4L, 2L))
  expect_silent(as_curves(data.frame(time = g, age = g + 1, x), arg = "age"))
})

test_that("a long table gives the same curves in every order of its rows", {
  x <- layout_fixture()
  long <- long_layout(x, layout_grid)
  reference <- as_curves(long, id = "id", arg = "time", value = "y")
  for (seed in 1:5) {
    shuffled <- long[with_seed(seed, sample(nrow(long))), ]
    expect_identical(
      as_curves(shuffled, id = "id", arg = "time", value = "y"), reference
    )
  }
  # text ids sorted with their numbers by value; numbers and dates by value
  as_text <- function(v) if (inherits(v, "Date")) format(v) else as.character(v)
  ids <- list(
    list(c("boy10", "boy2", "boy1"), c("boy1", "boy2", "boy10")),
    list(c("b", "a10", "a9"), c("a9", "a10", "b")),
    list(c(30, 4, 100), c("4", "30", "100")),
    list(as.Date(c("2024-05-01", "2023-12-31", "2024-01-02")),
         c("2023-12-31", "2024-01-02", "2024-05-01")),
    list(factor(c("u", "v", "w"), levels = c("w", "u", "v")),
         c("w", "u", "v"))
  )
  for (case in ids) {
    table <- data.frame(
      who = rep(case[[1]], each = 2), at = rep(1:2, 3), y = 1:6
    )
    curves <- as_curves(table, id = "who", arg = "at", value = "y")
    expect_identical(colnames(curves), case[[2]])
    expect_identical(
      unclass(curves)[1, ],
      stats::setNames(
        as.double(2 * match(case[[2]], as_text(case[[1]])) - 1), case[[2]]
      )
    )
  }
})

test_that("matrices stay curves in columns and take verbose", {
  x <- layout_fixture()
  numbered <- `colnames<-`(x, layout_grid[1:3])
  # nothing settles which way it is read: the default, said once
  expect_message(
    curves <- as_curves(numbered, verbose = TRUE),
    class = "kestrova_message_layout"
  )
  expect_silent(as_curves(numbered, verbose = FALSE))
  expect_identical(unclass(curves)[, ], numbered)
  expect_identical(as_curves(numbered, curves_in = NULL), curves)
  expect_identical(attr(as_curves(datasets::nottem), "time_ordered"), TRUE)
  expect_null(attr(as_curves(numbered), "time_ordered"))
  both <- stats::ts(cbind(u = 1:8, v = 11:18), start = 1990, frequency = 4)
  expect_null(attr(as_curves(both), "time_ordered"))
  expect_identical(
    attr(as_curves(both, series = "u"), "time_ordered"), TRUE
  )
})

test_that("tf columns, irregular tfd and fda's smoothers are read", {
  skip_if_not_installed("tf")
  x <- layout_fixture()
  g <- layout_grid
  frame <- data.frame(name = colnames(x))
  frame$f <- tf::tfd(t(x), arg = g)
  expect_message(
    curves <- as_curves(frame), 'Read column "f" of class "tfd" as 3 curves, named by',
    fixed = TRUE
  )
  expect_identical(unclass(curves)[, ], x)
  expect_identical(attr(curves, "grid"), g)
  frame$h <- frame$f * 2
  err <- expect_error(
    as_curves(frame),
    paste(
      'The data frame holds 2 columns of functions ("f", "h"); give',
      "value = the name of the one to use."
    ),
    fixed = TRUE, class = "kestrova_error_argument"
  )
  expect_identical(err$argument, "value")
  expect_identical(
    unclass(as_curves(frame, value = "h", verbose = FALSE))[, ], 2 * x
  )
  # an irregular tfd is interpolated linearly at the grid, NA outside the
  # arguments of each curve
  irregular <- tf::tfd(
    list(c(1, 2, 4), c(10, 30)), arg = list(c(0, 0.5, 1), c(0, 0.5))
  )
  expect_message(
    curves <- as_curves(irregular, grid = c(0, 0.25, 0.75, 1)),
    'Interpolated the 2 irregular "tfd" curves at the 4 points of grid',
    fixed = TRUE
  )
  expect_equal(
    unname(unclass(curves)[, ]),
    cbind(c(1, 1.5, 3, 4), c(10, 20, NA, NA))
  )
  # the band functions pass grid on: five irregular curves on three points
  five <- tf::tfd(
    lapply(1:5, function(i) c(i, i + 1, i^2)),
    arg = lapply(1:5, function(i) c(0, 0.4 + i / 100, 1))
  )
  band <- suppressWarnings(suppressMessages(
    with_seed(1, confidence_band(five, B = 40, grid = c(0, 0.5, 1)))
  ))
  expect_identical(as.data.frame(band)$grid, c(0, 0.5, 1))
  expect_identical(band$curves[3, ], as.double((1:5)^2))
  skip_if_not_installed("fda")
  basis <- fda::create.monomial.basis(c(0, 1), nbasis = 2)
  coefs <- matrix(c(1, 2, -3, 4, 5, -1), 2, 3)
  fdobj <- fda::fd(coefs, basis)
  d <- c(0, 0.5, 1)
  expect_identical(
    as_curves(fda::fdPar(fdobj), grid = d), as_curves(fdobj, grid = d)
  )
  smooth <- fda::smooth.basis(d, cbind(c(1, 2, 3), c(0, 1, 0)), basis)
  expect_identical(
    as_curves(smooth, grid = d), as_curves(smooth$fd, grid = d)
  )
})

test_that("several functions per observation are refused clearly", {
  skip_if_not_installed("funData")
  one <- funData::funData(argvals = 1:3, X = matrix(1:6, 2))
  both <- funData::multiFunData(one, one)
  err <- expect_error(
    as_curves(both),
    paste(
      'curves of class "multiFunData" hold 2 functions per observation;',
      "give one of them, such as curves[[1]], for its band."
    ),
    fixed = TRUE, class = "kestrova_error_argument"
  )
  expect_identical(err$argument, "curves")
  expect_identical(dim(as_curves(both[[1]])), c(3L, 2L))
})

test_that("a matrix is read by the names of its dimensions, else with one message", {
  x <- layout_fixture()
  by_name <- function(rows, columns) {
    `dimnames<-`(t(x), stats::setNames(list(colnames(x), NULL), c(rows, columns)))
  }
  flipped <- list(
    c("year", "month"), c("station", "hour"), c("day", "hour"),
    c("subject", "age"), c("curve", "wavelength"), c("patient_id", "t")
  )
  for (names in flipped) {
    m <- by_name(names[1], names[2])
    expect_message(
      curves <- as_curves(m), "one per row: its dimensions are named",
      class = "kestrova_message_layout"
    )
    expect_identical(dim(curves), dim(x), info = paste(names, collapse = " "))
    expect_identical(colnames(curves), colnames(x))
    expect_identical(unname(curve_axis_titles(curves)["x"]), names[2])
    expect_silent(as_curves(m, verbose = FALSE))
    # told otherwise, read as told, silently
    expect_silent(told <- as_curves(m, curves_in = "columns"))
    expect_identical(dim(told), rev(dim(x)))
  }
  # names in the columns' order, labels of grid points on the rows: as given
  kept <- list(
    `dimnames<-`(x, list(month = month.abb[1:4], year = 1:3)),
    `dimnames<-`(x, list(time = NULL, id = NULL)),
    `dimnames<-`(x, list(c("1", "1.5", "2", "3"), NULL)),
    `dimnames<-`(x, list(month.abb[1:4], c("a", "b", "c"))),
    `dimnames<-`(x, list(month.abb[1:4], c("1920", "1921", "1922")))
  )
  for (m in kept) {
    expect_silent(curves <- as_curves(m))
    expect_identical(dim(curves), dim(x))
  }
  # nothing settles it: read as columns, saying how to read it otherwise
  open <- list(
    unname(x), t(x), `dimnames<-`(x, list(NULL, c("1", "2", "3"))),
    `dimnames<-`(x, list(c("1", "2", "3", "4"), c("1920", "1921", "1922"))),
    t(`dimnames<-`(x, list(month.abb[1:4], c("1920", "1921", "1922"))))
  )
  for (m in open) {
    expect_message(
      curves <- as_curves(m), 'give curves_in = "rows" if each row is a curve',
      class = "kestrova_message_layout"
    )
    expect_identical(dim(curves), dim(m))
  }
  withr::with_options(list(kestrova.verbose = FALSE), expect_silent(as_curves(t(x))))
})

test_that("the band functions read a matrix as as_curves() does, saying so once", {
  nottem <- matrix(
    datasets::nottem, 12, dimnames = list(month = month.abb, year = 1920:1939)
  )
  reference <- withr::with_seed(1, confidence_band(nottem, B = 200))
  expect_message(
    flipped <- withr::with_seed(1, confidence_band(t(nottem), B = 200)),
    "20 curves, one per row", class = "kestrova_message_layout"
  )
  expect_identical(flipped$upper, reference$upper)
  expect_identical(flipped$axis_titles[["x"]], "month")
  messages <- 0
  withCallingHandlers(
    withr::with_seed(1, prediction_band(unname(t(nottem)), B = 200)),
    kestrova_message_layout = function(m) {
      messages <<- messages + 1
      invokeRestart("muffleMessage")
    }
  )
  expect_identical(messages, 1)
  messages <- 0
  withCallingHandlers(
    withr::with_seed(1, difference_band(unname(nottem[, 1:10]), unname(nottem[, 11:20]), B = 200)),
    kestrova_message_layout = function(m) {
      messages <<- messages + 1
      invokeRestart("muffleMessage")
    }
  )
  expect_identical(messages, 1)
  expect_silent(withr::with_seed(1, confidence_band(unname(nottem), B = 200, verbose = FALSE)))
})

test_that("fda.usc's poblenou matrix without names says how it was read", {
  skip_if_not_installed("fda.usc")
  data("poblenou", package = "fda.usc", envir = environment())
  m <- unname(poblenou$nox$data)
  expect_message(
    curves <- as_curves(m), "Read the 115 x 24 matrix as 24 curves",
    class = "kestrova_message_layout"
  )
  expect_identical(dim(as_curves(m, curves_in = "rows")), c(24L, 115L))
})

test_that("an irregular long table and numbers stored as text are refused with their cause", {
  irregular <- data.frame(
    id = rep(1:4, each = 20),
    time = as.vector(sapply(1:4, function(k) sort(withr::with_seed(k, stats::runif(20))))),
    y = withr::with_seed(5, stats::rnorm(80))
  )
  expect_error(
    as_curves(irregular), "each observed at values of \"time\" of its own",
    class = "kestrova_error_data"
  )
  expect_error(confidence_band(irregular), class = "kestrova_error_data")
  # with curves_in the columns are read as said
  expect_identical(ncol(as_curves(irregular, curves_in = "columns")), 3L)
  wide <- as.data.frame(matrix(datasets::nottem, 12, dimnames = list(NULL, 1920:1939)),
                        check.names = FALSE)
  wide[["1922"]] <- as.character(wide[["1922"]])
  expect_error(
    as_curves(wide), "Column \"1922\" holds numbers stored as text",
    class = "kestrova_error_data"
  )
})

test_that("an irregular long table is refused whether its rows are by curve or by argument", {
  times <- lapply(1:4, function(k) sort(withr::with_seed(k, stats::runif(6))))
  irregular <- data.frame(
    child = rep(c("a", "b", "c", "d"), each = 6), age = unlist(times),
    height = withr::with_seed(9, stats::rnorm(24))
  )
  by_age <- irregular[order(irregular$age), ]
  for (table in list(irregular, by_age)) {
    expect_error(as_curves(table), "of its own", class = "kestrova_error_data")
  }
  # three curves whose values happen to be whole numbers are still curves
  counts <- data.frame(
    a = c(3, 5, 3, 2, 5, 2), b = c(0.1, 0.5, 0.2, 0.9, 0.3, 0.4),
    c = c(1.5, 2.5, 0.5, 3.5, 4.5, 5.5)
  )
  expect_identical(ncol(suppressMessages(as_curves(counts))), 3L)
})
