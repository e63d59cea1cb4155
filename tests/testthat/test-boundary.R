# What R sees at the boundary: registration, conversion of arguments, the
# error conditions, and state that a call must leave alone.

x3 <- worked_example$x
w3 <- worked_example$w

# Runs each call and prints it with the classes and message of its error, as
# a table for a snapshot.
show_errors <- function(calls, env = parent.frame()) {
  for (call in calls) {
    e <- tryCatch({
      eval(call, env)
      NULL
    }, error = identity)
    cat(deparse1(call), "\n", sep = "")
    if (is.null(e)) {
      cat("  no error\n")
    } else {
      cat("  [", paste(class(e), collapse = ", "), "]\n  ",
          conditionMessage(e), "\n", sep = "")
    }
  }
}

test_that("exactly the two routines are registered, no dynamic lookup", {
  dll <- getLoadedDLLs()[["kestrova"]]
  registered <- getDLLRegisteredRoutines(dll)
  routines <- registered$.Call
  expect_identical(
    names(routines),
    c("_kestrova_prediction_curve_max_dev_weighted_cpp",
      "_kestrova_confidence_max_dev_studentized_cpp")
  )
  expect_identical(
    unname(vapply(routines, `[[`, 0L, "numParameters")), c(3L, 4L)
  )
  expect_identical(lengths(registered[c(".C", ".Fortran", ".External")]),
                   c(.C = 0L, .Fortran = 0L, .External = 0L))
  # by its registered name a routine is found, and its arity is enforced
  expect_identical(
    .Call("_kestrova_confidence_max_dev_studentized_cpp", x3,
          worked_example$mu, w3, worked_example$ridge, PACKAGE = "kestrova"),
    worked_example$confidence
  )
  expect_error(.Call("_kestrova_confidence_max_dev_studentized_cpp", x3,
                     worked_example$mu, w3, PACKAGE = "kestrova"),
               "Incorrect number of arguments (3), expecting 4", fixed = TRUE)
  # R_init_kestrova is in the library (R ran it to register the routines
  # above) and yet .Call cannot reach it by name: symbols are looked up in
  # the registration table only. (With lookup on, this call would run
  # R_init_kestrova without its argument, so it is made only with lookup off.)
  expect_false(unclass(dll)$dynamicLookup)
  if (!unclass(dll)$dynamicLookup) {
    expect_error(.Call("R_init_kestrova", PACKAGE = "kestrova"),
                 "\"R_init_kestrova\" not available for .Call()", fixed = TRUE)
  }
})

test_that("conversion failures carry Rcpp's classes and messages", {
  calls <- alist(
    conf(data.frame(a = 1:2, b = 1:2), 1:2, w3, 1),
    conf(x3, "a", w3, 1),
    conf(x3, 1:2, NULL, 1),
    conf(x3, 1:2, w3, mean),
    conf(x3, 1:2, w3, numeric(0)),
    conf(x3, 1:2, w3, NULL),
    conf(x3, 1:2, w3, c(1, 2)),
    conf(x3, 1:2, w3, "1"),
    conf(x3, 1:2, w3, list(1)),
    conf(1:6, 1:2, w3, 1),
    conf(array(0, c(2, 3, 1)), 1:2, w3, 1),
    pred(x3, as.vector(w3), 1),
    pred(new.env(), w3, 1)
  )
  expect_snapshot(show_errors(calls), cran = TRUE)
})

test_that("the first bad argument in argument order is the one reported", {
  calls <- alist(
    conf(list(), "a", NULL, "r"),
    conf(x3, "a", NULL, "r"),
    conf(x3, 1:2, NULL, "r"),
    conf(x3, 1:2, 1:3, "r"),
    conf(x3, 1:2, w3, 1:2),
    pred(1:3, list(), NULL),
    pred(x3, list(), NULL),
    # conversion errors come before any check of the statistic
    conf(matrix(0, 2, 1), 1:2, w3, NULL)
  )
  expect_snapshot(show_errors(calls), cran = TRUE)
})

test_that("a statistic's error is a C++Error without a native stack", {
  e <- tryCatch(conf(x3, 1:2, w3, -1), error = identity)
  expect_identical(class(e), cls_exception)
  expect_null(e$cppstack)
  expect_identical(conditionMessage(e), native_message$ridge)
  caught <- tryCatch(pred(x3, w3, -1), "C++Error" = function(e) "caught")
  expect_identical(caught, "caught")
})

test_that("other numeric types are converted, the caller's objects untouched", {
  xi <- matrix(c(4L, 1L, 0L, 1L, 0L, 1L), 2, 3)
  xl <- matrix(c(TRUE, FALSE, NA, TRUE, FALSE, TRUE), 2, 3)
  xi_copy <- xi
  xl_copy <- xl
  expect_identical(conf(xi, c(0L, 1L), w3, 0.5), conf(x3, c(0, 1), w3, 0.5))
  expect_identical(pred(xi, w3, 1L), pred(x3, w3, 1))
  expect_identical(
    pred(xl, w3, TRUE),
    pred(matrix(c(1, 0, NA, 1, 0, 1), 2, 3), w3, 1)
  )
  expect_identical(conf(x3, matrix(c(0, 1.5), 2, 1), w3, 0.5),
                   conf(x3, c(0, 1.5), w3, 0.5))
  expect_identical(xi, xi_copy)
  expect_identical(xl, xl_copy)
  expect_identical(pred(x3, w3, as.raw(1)), pred(x3, w3, 1))
  expect_warning(out <- pred(x3, w3, 1+2i), "imaginary")
  expect_identical(out, pred(x3, w3, 1))
})

test_that("double inputs are read in place and never modified", {
  set.seed(11)
  x <- random_curves(7, 4)
  w <- random_weights(3, 4)
  mu <- stats::rnorm(7)
  snapshot <- list(x, w, mu)
  conf(x, mu, w, 1e-3)
  pred(x, w, 1e-3)
  try(conf(x, mu, rbind(w, -1), 1e-3), silent = TRUE)
  expect_identical(list(x, w, mu), snapshot)
})

test_that("the random-number stream is the same with or without a call", {
  set.seed(99)
  expected <- stats::runif(3)
  set.seed(99)
  conf(x3, c(0, 1.5), w3, 0.5)
  try(pred(x3, w3, -1), silent = TRUE)
  expect_identical(stats::runif(3), expected)
})

test_that("a user's own stop() does not intercept the errors", {
  env <- globalenv()
  intercepted <- FALSE
  assign("stop", function(...) intercepted <<- TRUE, envir = env)
  on.exit(rm("stop", envir = env))
  expect_error(conf(x3, c(0, 1.5), w3, -1), class = "Rcpp::exception")
  expect_error(pred(list(), w3, 1), class = "Rcpp::not_compatible")
  expect_false(intercepted)
})

test_that("a call after an error gives the same result as before", {
  before <- conf(x3, c(0, 1.5), w3, 0.5)
  try(conf(x3, c(0, 1.5), rbind(w3, c(1, 1, 1)), 0.5), silent = TRUE)
  try(conf(x3, "a", w3, 0.5), silent = TRUE)
  expect_identical(conf(x3, c(0, 1.5), w3, 0.5), before)
})
