# as_curves() on the objects of fda, fda.usc, funData and tf.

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
