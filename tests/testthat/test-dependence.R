# The dependence check: curves plausibly in time order are tested, in their
# time order; curves listed by station, class or sample are not.

check <- kestrova:::check_serial_dependence

# A functional autoregression with coefficient `rho`, after a burn-in.
far_curves <- function(n, rho, G = 12) {
  x <- smooth_curves(n + 30, G = G) - true_mean(G)
  for (i in 2:(n + 30)) x[, i] <- rho * x[, i - 1] + x[, i]
  x[, 31:(n + 30)] + true_mean(G)
}

# The dependence warnings of `code`, and its value.
dependence_warnings <- function(code) {
  seen <- list()
  value <- withCallingHandlers(code, kestrova_warning_dependence = function(w) {
    seen[[length(seen) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = seen)
}

test_that("labels that are times are read with their order", {
  cases <- list(
    list(c("2005-02-24", "2005-02-23", "2005-02-25"), "dates", c(2L, 1L, 3L)),
    list(c("23/02/2005", "24/02/2005", "01/03/2005"), "dates", 1:3),
    list(c("02/23/2005", "02/24/2005", "03/01/2005"), "dates", 1:3),
    list(c("2005-02-23 10:00", "2005-02-23 09:30:15"), "dates", 2:1),
    list(c("2005-11", "2006-01", "2005-12"), "dates", c(1L, 3L, 2L)),
    list(c("Feb 2005", "March 2005", "Jan 2005"), "dates", c(3L, 1L, 2L)),
    list(c("2005 Q2", "2005Q1", "2004-Q4"), "dates", c(3L, 2L, 1L)),
    list(c("10:30", "09:00", "23:59:59"), "times", c(2L, 1L, 3L)),
    list(c("1963", "1961", "1962"), "years", c(2L, 3L, 1L)),
    # not times: gaps between years, sample numbers, names, impossible or
    # repeated dates
    list(c("1961", "1963", "1964"), NULL, NULL),
    list(c("1", "2", "3"), NULL, NULL),
    list(c("St. Johns", "Halifax", "Sydney"), NULL, NULL),
    list(c("boy01", "boy02", "boy03"), NULL, NULL),
    list(c("2005-02-30", "2005-03-01"), NULL, NULL),
    list(c("2005-02-23", "2005-02-23"), NULL, NULL),
    list(c("2005-02-23", NA), NULL, NULL),
    list(c("jan01", "jan02"), NULL, NULL),
    list("2005-02-23", NULL, NULL),
    list(NULL, NULL, NULL)
  )
  for (case in cases) {
    found <- kestrova:::label_times(case[[1]])
    expect_identical(found$kind, case[[2]])
    expect_identical(found$order, case[[3]])
  }
})

test_that("curves in time order warn once, with what was seen", {
  dependent <- with_seed(41, far_curves(60, 0.9))
  independent <- with_seed(41, smooth_curves(60, G = 12))
  days <- format(as.Date("2024-01-01") + 0:59)
  dated <- `colnames<-`(dependent, days)
  seen <- dependence_warnings(check(dated))
  expect_length(seen$warnings, 1)
  w <- seen$warnings[[1]]
  expect_s3_class(w, "kestrova_warning")
  test <- seen$value
  expect_identical(w$p_value, test$p_value)
  expect_identical(w$autocorrelation, test$autocorrelation)
  expect_identical(w$component, test$component)
  expect_lt(w$p_value, 0.001)
  expect_gt(w$autocorrelation, 0.5)
  expect_identical(
    conditionMessage(w),
    sprintf(
      paste(
        "The curves are named by dates (2024-01-01 to 2024-02-29) and look",
        "serially dependent in the order of their dates (lag-1",
        "autocorrelation %.2f of the scores on principal component %d,",
        "p = %.2g). If they are in time order, resampling them as",
        "independent makes the band too narrow: use type = \"block\"; if",
        "they are only sorted by a group or a covariate, this is harmless:",
        "use dependence_check = FALSE."
      ),
      w$autocorrelation, w$component, w$p_value
    )
  )
  # the same curves, other names or none
  stations <- `colnames<-`(dependent, paste("station", 1:60))
  cases <- list(
    list(quote(check(dated, group = "curves1")), 1L,
         "^The curves of curves1 are named by dates"),
    list(quote(check(unname(dependent), time_ordered = TRUE)), 1L,
         "^The curves come from a time series or are said to be in time order"),
    list(quote(check(dated[, 60:1])), 1L,
         "use type = \"block\" with the curves sorted by their dates;"),
    list(quote(check(`colnames<-`(dependent, 1951:2010))), 1L,
         "^The curves are named by years \\(1951 to 2010\\)"),
    list(quote(check(unname(dependent))), 0L, NULL),
    list(quote(check(stations)), 0L, NULL),
    list(quote(check(`colnames<-`(independent, days))), 0L, NULL),
    list(quote(check(unname(independent), time_ordered = TRUE)), 0L, NULL)
  )
  for (case in cases) {
    seen <- dependence_warnings(eval(case[[1]]))
    expect_length(seen$warnings, case[[2]])
    if (case[[2]] > 0) {
      expect_match(conditionMessage(seen$warnings[[1]]), case[[3]])
    }
  }
  # shuffled dates are tested in date order: the same test
  shuffle <- with_seed(3, sample.int(60))
  expect_identical(
    suppressWarnings(check(dated[, shuffle])), suppressWarnings(check(dated))
  )
  # no test at all without times, nor with too few curves
  expect_null(check(stations))
  expect_null(check(dated[, 1:3]))
})

test_that("the bands warn on dated curves but not with strata", {
  dependent <- with_seed(42, far_curves(40, 0.95))
  colnames(dependent) <- format(as.Date("2024-01-01") + 0:39)
  seen <- dependence_warnings(with_seed(1, confidence_band(dependent, B = 40)))
  expect_length(seen$warnings, 1)
  seen <- dependence_warnings(with_seed(1, confidence_band(
    dependent, B = 40, strata = rep(1:2, 20)
  )))
  expect_length(seen$warnings, 0)
})

test_that("the standard data sets warn only when in time order", {
  skip_if_not_installed("fda")
  skip_if_not_installed("fda.usc")
  quiet <- function(code) suppressMessages(code)
  data_env <- new.env()
  for (name in c("aemet", "tecator", "phoneme", "poblenou")) {
    utils::data(list = name, package = "fda.usc", envir = data_env)
  }
  cases <- list(
    list(quote(as_curves(fda::CanadianWeather$dailyAv, variable = 1)), 0L),
    list(quote(as_curves(data_env$aemet$temp)), 0L),
    list(quote(as_curves(data_env$tecator$absorp.fdata)), 0L),
    list(quote(as_curves(data_env$phoneme$learn)), 0L),
    list(quote(as_curves(fda::growth$hgtm)), 0L),
    list(quote(as_curves(fda::gait, variable = 1)), 0L),
    list(quote(as_curves(fda::pinch)), 0L),
    list(quote(as_curves(data_env$poblenou$nox)), 1L)
  )
  for (case in cases) {
    curves <- quiet(eval(case[[1]]))
    x <- unclass(curves)[, , drop = FALSE]
    x <- x[stats::complete.cases(x), , drop = FALSE]
    seen <- dependence_warnings(check(x))
    expect_length(seen$warnings, case[[2]])
  }
})
