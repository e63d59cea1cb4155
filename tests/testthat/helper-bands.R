# The tests use few replicates and few curves; a calibration of at most 400
# outer resamples keeps them fast (its size does not change what they test).
options(kestrova.calibration_outer = 400, kestrova.screening_replicates = 200)

# Curves with a known mean function, sin(2 pi t): the sine plus smooth random
# Fourier components and a little white noise, on `G` grid points of [0, 1].
smooth_curves <- function(n, G = 20, noise = 0.1) {
  grid <- seq(0, 1, length.out = G)
  basis <- cbind(
    sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid),
    cos(4 * pi * grid)
  ) * sqrt(2)
  scores <- matrix(stats::rnorm(4 * n), 4, n) * sqrt(c(1, 0.5, 0.25, 0.125))
  true_mean(G) + basis %*% scores +
    matrix(stats::rnorm(G * n, sd = noise), G, n)
}

# The mean function of smooth_curves() on its grid.
true_mean <- function(G = 20) sin(2 * pi * seq(0, 1, length.out = G))

# The band without the call, for comparing bands made by different calls.
band_values <- function(band) {
  unclass(band)[setdiff(names(band), "call")]
}

# Runs `code` after set.seed(seed). The tests use few replicates and few
# curves to run fast, so the calibration warnings (B too small for the
# calibrated level, Bayesian weights with few curves) are muffled here; the
# tests of those warnings seed without this helper. Every other warning
# comes through.
with_seed <- function(seed, code) {
  set.seed(seed)
  withCallingHandlers(
    code,
    kestrova_warning_calibration = function(w) invokeRestart("muffleWarning")
  )
}

# `code` without the calibration warnings, for calls with few replicates
# that need no seed (your own weights).
without_calibration_warnings <- function(code) {
  suppressWarnings(code, classes = "kestrova_warning_calibration")
}

# Two multisession workers with futures assumed free (every run beyond its
# first chunk goes to the workers), both undone when the calling test ends.
local_two_free_workers <- function(envir = parent.frame()) {
  old <- future::plan(future::multisession, workers = 2)
  opts <- options(kestrova.future_cost = 0)
  undo <- bquote({
    future::plan(.(old))
    options(.(opts))
  })
  do.call(on.exit, list(undo, add = TRUE), envir = envir)
}

# The two band functions, for tests that treat both alike.
band_fns <- list(confidence = confidence_band, prediction = prediction_band)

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
