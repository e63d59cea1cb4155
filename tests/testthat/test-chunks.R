# Chunked and future-based evaluation: results must not depend on how the
# replicates are split or where they run.

test_that("results are identical for every chunk size", {
  x <- with_seed(1, smooth_curves(9, G = 6))
  sizes <- c(1, 2, 7, 50, 64, 1000)
  for (fn in list(confidence_band, prediction_band)) {
    for (type in c("multinomial", "bayesian")) {
      reference <- with_seed(5, fn(x, B = 64, type = type))
      after <- runif(1)
      for (size in sizes) {
        band <- with_seed(5, fn(x, B = 64, type = type, chunk_size = size))
        expect_identical(band_values(band), band_values(reference))
        # the random stream is left in the same place, too
        expect_identical(runif(1), after)
      }
    }
  }
})

test_that("the replicates are the rows of bootstrap_weights() in order", {
  x <- with_seed(2, smooth_curves(5, G = 4))
  w <- with_seed(3, bootstrap_weights(5, 23, "bayesian"))
  band <- with_seed(3, prediction_band(x, B = 23, type = "bayesian", chunk_size = 4, ridge = 1))
  expect_identical(band$statistics, kestrova:::prediction_statistics(x, w, 1))
})

test_that("the default chunk size bounds the work per compiled call", {
  expect_identical(kestrova:::replicate_chunk_size(NULL, 10, 10, 1000), 1000L)
  expect_identical(kestrova:::replicate_chunk_size(NULL, 1000, 1000, 1000), 4L)
  expect_identical(kestrova:::replicate_chunk_size(NULL, 1e5, 1e3, 50), 1L)
  expect_identical(kestrova:::replicate_chunk_size(30, 10, 10, 20), 20L)
})

test_that("a two-worker future plan gives the sequential result bit for bit", {
  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  x <- with_seed(4, smooth_curves(8, G = 5))
  for (fn in list(confidence_band, prediction_band)) {
    for (type in c("multinomial", "bayesian")) {
      # B and n are small on purpose: leave out the calibration warnings
      quiet <- function(code) {
        suppressWarnings(code, classes = "kestrova_warning_calibration")
      }
      sequential <- quiet(
        with_seed(6, fn(x, B = 45, type = type, chunk_size = 4))
      )
      after <- runif(1)
      parallel <- expect_silent(quiet(
        with_seed(
          6, fn(x, B = 45, type = type, chunk_size = 4, parallel = TRUE)
        )
      ))
      expect_identical(band_values(parallel), band_values(sequential))
      expect_identical(runif(1), after)
    }
  }
  # the plan is the user's: still the one set above
  expect_s3_class(future::plan(), "multisession")
})

test_that("a progress bar appears only when asked for and the run is long", {
  x <- with_seed(5, smooth_curves(6, G = 4))
  old <- options(kestrova.progress_delay = 0)
  on.exit(options(old), add = TRUE)
  shown <- capture.output(invisible(with_seed(1, confidence_band(x, B = 20, chunk_size = 2, progress = TRUE))))
  expect_match(paste(shown, collapse = ""), "100%", fixed = TRUE)
  quiet <- capture.output(invisible(with_seed(1, confidence_band(x, B = 20, chunk_size = 2, progress = FALSE))))
  expect_identical(quiet, character(0))
  options(kestrova.progress = FALSE)
  quiet <- capture.output(invisible(with_seed(1, prediction_band(x, B = 20, chunk_size = 2))))
  expect_identical(quiet, character(0))
  # a run expected to be short shows nothing even when allowed
  options(kestrova.progress_delay = 1e6)
  quiet <- capture.output(invisible(with_seed(1, prediction_band(x, B = 20, chunk_size = 2, progress = TRUE))))
  expect_identical(quiet, character(0))
})
