# Every option the package reads is checked, with an error naming it.
test_that("an unusable option is a classed error naming it", {
  x <- matrix(datasets::nottem, 12, dimnames = list(month = month.abb, NULL))
  cases <- list(
    # option, bad values, the call that reads it
    list("kestrova.pool_limit", list(NA, "a", -1, 0.5, c(1, 2)),
         function() prediction_band(x, B = 50)),
    list("kestrova.pool_probe", list(NA, "a", 0),
         function() kestrova:::pool_settings()),
    list("kestrova.pool_window", list(NA, "a", Inf),
         function() kestrova:::pool_settings()),
    list("kestrova.future_cost", list(NA, "a", -1, Inf),
         function() kestrova:::future_cost(0)),
    list("kestrova.progress_delay", list(NA, "a", -1),
         function() kestrova:::progress_start(TRUE, 10)),
    list("kestrova.progress", list(NA, "yes", 1),
         function() band_options()),
    list("kestrova.verbose", list(NA, "no"),
         function() as_curves(data.frame(a = 1:3, b = 4:6))),
    list("kestrova.calibration_outer", list(NA, "a", -1, 2.5),
         function() band_options()),
    list("kestrova.screening_replicates", list(NA, "a", 0),
         function() band_options())
  )
  for (case in cases) {
    for (bad in case[[2]]) {
      withr::local_options(stats::setNames(list(bad), case[[1]]))
      error <- expect_error(case[[3]](), class = "kestrova_error_argument")
      expect_identical(error$argument, case[[1]])
      expect_match(conditionMessage(error), case[[1]], fixed = TRUE)
    }
    withr::local_options(stats::setNames(list(NULL), case[[1]]))
  }
})

test_that("valid options are used as given", {
  withr::local_options(list(
    kestrova.pool_limit = 3e9, kestrova.future_cost = 0,
    kestrova.calibration_outer = 0, kestrova.pool_window = -1
  ))
  expect_identical(kestrova:::pool_limit(), 3e9)
  expect_identical(kestrova:::future_cost(0), 0)
  expect_identical(band_options()$calibration_outer, 0L)
  expect_identical(kestrova:::pool_settings()$window, -1)
})
