# print() of kestrova_curves and the axis titles as_curves() keeps from the
# objects of fda and fda.usc.

printed <- function(x, ...) capture.output(print(x, ...))

test_that("print() shows a summary and a corner, not every value", {
  # the size of fda.usc's tecator spectra: 100 wavelengths x 215 curves
  x <- matrix(seq_len(100 * 215) / 100, 100, 215)
  curves <- as_curves(x, grid = seq(850, 1048, by = 2))
  out <- printed(curves)
  expect_identical(out[1], "<kestrova_curves> 215 curves on 100 grid points from 850 to 1048")
  expect_identical(out[2], "Curves: 1, 2, 3, 4, 5, 6, ... (209 more)")
  expect_identical(
    out[length(out)],
    "# ... 90 more grid points and 209 more curves; print(x, n = Inf, n_curves = Inf) shows all"
  )
  # header, column names, ten rows, the line of what was left out
  expect_length(out, 14)
  expect_match(out[4], "^850 ")
  expect_match(out[13], "^868 ")
  expect_identical(
    scan(text = out[4], quiet = TRUE),
    c(850, x[1, 1:6])
  )

  # more rows and columns when asked, every value with Inf
  expect_length(printed(curves, n = 20), 24)
  everything <- printed(as_curves(x[1:30, 1:3]), n = Inf)
  expect_length(everything, 2 + 1 + 30)
  expect_identical(
    printed(as_curves(x[1:30, 1:3]), n = 2, n_curves = 1),
    c(
      "<kestrova_curves> 3 curves on 30 grid points from 1 to 30",
      "Curves: 1, 2, 3",
      "     1",
      "1 0.01",
      "2 0.02",
      "# ... 28 more grid points and 2 more curves; print(x, n = Inf, n_curves = Inf) shows all"
    )
  )
  expect_identical(
    printed(as_curves(x[1:2, 1:2]), n = 3, n_curves = 0)[3],
    "# ... 2 more curves; print(x, n = Inf, n_curves = Inf) shows all"
  )
  # digits and the like go to the printed matrix
  expect_identical(printed(as_curves(x[1:2, 1:2] / 3), digits = 2)[4], "1 0.0033 0.34")
})

test_that("print() names the grid labels, the curves, time order and missing values", {
  nottem <- as_curves(datasets::nottem)
  expect_identical(
    printed(nottem, n = 2, n_curves = 3),
    c(
      "<kestrova_curves> 20 curves on 12 grid points from 1 to 12",
      "Grid labels: Jan, Feb, Mar, ... (9 more)",
      "Curves (in time order): 1920, 1921, 1922, 1923, 1924, 1925, ... (14 more)",
      "    1920 1921 1922",
      "Jan 40.6 44.2 37.5",
      "Feb 40.8 39.8 38.7",
      "# ... 10 more grid points and 17 more curves; print(x, n = Inf, n_curves = Inf) shows all"
    )
  )
  x <- matrix(c(1, NA, 3, Inf, 5, 6), 3, 2,
    dimnames = list(c("0.5", "1", "2"), c("a", "b"))
  )
  expect_identical(
    printed(as_curves(x)),
    c(
      "<kestrova_curves> 2 curves on 3 grid points from 0.5 to 2",
      "Curves: a, b",
      "Missing values: 2 of 6 (NA, NaN or infinite)",
      "     a   b",
      "0.5  1 Inf",
      "1   NA   5",
      "2    3   6"
    )
  )
})

test_that("print() returns the curves invisibly and refuses bad counts", {
  curves <- as_curves(matrix(1:6 / 2, 3))
  capture.output(value <- withVisible(print(curves)))
  expect_false(value$visible)
  expect_identical(value$value, curves)
  cases <- list(
    list(args = list(n = -1), argument = "n"),
    list(args = list(n = NA), argument = "n"),
    list(args = list(n = c(1, 2)), argument = "n"),
    list(args = list(n_curves = "3"), argument = "n_curves")
  )
  for (case in cases) {
    error <- expect_error(
      do.call(print, c(list(curves), case$args)),
      class = "kestrova_error_argument"
    )
    expect_identical(
      conditionMessage(error),
      paste(case$argument, "must be a single nonnegative number (Inf for all).")
    )
    expect_identical(error$argument, case$argument)
  }
})

test_that("as_curves() keeps the axis titles of fdata objects", {
  skip_if_not_installed("fda.usc")
  values <- matrix(c(1, 2, 3, 4, 5, 7), 2, 3, byrow = TRUE)
  titled <- fda.usc::fdata(values,
    argvals = c(850, 852, 854),
    names = list(main = "Spectra", xlab = "Wavelength (nm)", ylab = "Absorbances")
  )
  curves <- as_curves(titled)
  expect_identical(
    attr(curves, "axis_titles"),
    c(x = "Wavelength (nm)", y = "Absorbances")
  )
  expect_match(printed(curves)[2], 'Axis titles: "Wavelength (nm)" (grid), "Absorbances" (values)', fixed = TRUE)
  # the values are the same with or without titles
  expect_identical(unname(unclass(curves)[, ]), t(values))
  # titles survive a new grid and a second reading
  expect_identical(
    attr(as_curves(curves, grid = 1:3), "axis_titles"),
    attr(curves, "axis_titles")
  )
  # fda.usc's fillers ("t", "X(t)") are no titles; one given alone is kept
  expect_null(attr(as_curves(fda.usc::fdata(values)), "axis_titles"))
  one <- fda.usc::fdata(values, names = list(main = "", xlab = "t", ylab = "Height (cm)"))
  expect_identical(attr(as_curves(one), "axis_titles"), c(x = NA, y = "Height (cm)"))
})

test_that("as_curves() keeps the axis titles in the fdnames of fd objects", {
  skip_if_not_installed("fda")
  basis <- fda::create.monomial.basis(c(0, 1), nbasis = 2)
  coefs <- matrix(c(1, 2, -3, 4, 5, -1), 2, 3)
  titles_of <- function(fdnames, ...) {
    attr(as_curves(fda::fd(coefs, basis, fdnames), ...), "axis_titles")
  }
  reps <- c("p", "q", "r")
  cases <- list(
    list(list("Age (years)", reps, "Height (cm)"), c(x = "Age (years)", y = "Height (cm)")),
    # labels named by their title, as smooth.basis() names the grid labels
    list(list(Day = c("jan01", "jul01"), reps = reps, values = "Deg C"), c(x = "Day", y = "Deg C")),
    # fda's fillers
    list(list(args = "time", reps = reps, funs = "values"), NULL),
    list(list(time = 1:2, reps = reps, values = "value"), NULL),
    list(list("time", reps, "Deg C"), c(x = NA, y = "Deg C"))
  )
  for (case in cases) {
    expect_identical(titles_of(case[[1]]), case[[2]])
  }
  expect_null(attr(as_curves(fda::fd(coefs, basis)), "axis_titles"))

  # a multivariate fd: the title of the values is the variable's name
  both <- fda::fd(
    array(c(coefs, 2 * coefs), c(2, 3, 2)), basis,
    list("Time (proportion of cycle)", reps, c("Hip angle", "Knee angle"))
  )
  expect_identical(
    attr(as_curves(both, variable = 2), "axis_titles"),
    c(x = "Time (proportion of cycle)", y = "Knee angle")
  )
  expect_identical(
    attr(as_curves(both, variable = 1), "axis_titles")[["y"]],
    "Hip angle"
  )
  # fda's fillers for the names of the variables are no titles
  unnamed <- fda::fd(array(c(coefs, 2 * coefs), c(2, 3, 2)), basis)
  expect_null(attr(as_curves(unnamed, variable = 2), "axis_titles"))
})
