# Positions and lengths are 64-bit: a curves matrix of more than 2^31
# elements is read at the right places, and a prediction result of more than
# 2^31 elements is written at the right places.
#
# Both take much memory, so they run only when asked for with
# KESTROVA_TEST_LARGE=true, which .ci/run sets for the test suite (not for
# the sanitizer and valgrind runs):
# - the curves matrix takes 17.2 GB: it runs in CI, and when asked for it
#   fails, rather than skips, where that memory is not free;
# - the prediction result needs its weight matrix of the same size, 34.4 GB
#   in all: more than the CI machine has, so it runs only by hand, on a
#   machine with about 40 GB free, and is skipped elsewhere.
# KESTROVA_TEST_LARGE_ELEMENTS sets another element count, which lets the
# same tests be tried on small matrices.

large_elements <- function() {
  n <- suppressWarnings(
    as.numeric(Sys.getenv("KESTROVA_TEST_LARGE_ELEMENTS", ""))
  )
  if (is.na(n)) 2^31 + 1 else n
}

available_bytes <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  info <- readLines("/proc/meminfo")
  kib <- sub("^MemAvailable:\\s*([0-9]+).*$", "\\1",
             grep("^MemAvailable:", info, value = TRUE))
  as.numeric(kib) * 1024
}

# TRUE when the test can run; otherwise skips, or, with `must_run`, fails.
large_test_runs <- function(bytes, must_run) {
  skip_if_not(identical(Sys.getenv("KESTROVA_TEST_LARGE"), "true"),
              "set KESTROVA_TEST_LARGE=true to run (.ci/run does)")
  need <- bytes + 2^29
  avail <- available_bytes()
  if (isTRUE(avail >= need)) return(TRUE)
  why <- sprintf("needs %.1f GB free, %s", need / 1e9,
                 if (is.na(avail)) "cannot tell without Linux's /proc"
                 else sprintf("%.1f GB available", avail / 1e9))
  if (must_run) {
    fail(paste("KESTROVA_TEST_LARGE=true, but", why))
    return(FALSE)
  }
  skip(paste(why, "(run by hand on a machine with that much memory)"))
}

test_that("curves beyond element 2^31 are read where they lie", {
  total <- large_elements()
  # 256 curves: the last one starts below 2^31 and ends above it, so its grid
  # points straddle the 32-bit limit. (With many more curves the compiled
  # code's reads jump between far pages and take minutes; with fewer, its
  # working arrays, about 160 bytes per grid point, take gigabytes. This
  # shape runs in about 4 minutes and 19 GB.)
  n <- 256L
  G <- as.integer(ceiling(total / n))
  bytes <- 8 * as.double(G) * n + 160 * as.double(G)
  if (!large_test_runs(bytes, must_run = TRUE)) {
    return()
  }
  x <- matrix(0, G, n)
  first_of_last <- (n - 1) * as.double(G) # 0-based start of the last curve
  far <- first_of_last + G                # 1-based position of its last point
  x[far] <- 7
  x[first_of_last + 1] <- -3          # its first grid point
  w <- matrix(0, 1L, n)
  w[1L, n] <- 1                       # all weight on the last curve
  # All weight on one curve: the mean is that curve, every scale is `ridge`,
  # and the statistic is its largest absolute deviation from mu_hat. (x is
  # not changed after the first call: a change could copy all of it.)
  expect_identical(kestrova:::confidence_statistics(x, numeric(G), w, 1), 7)
  # with mu_hat equal to the far value, the first grid point decides
  expect_identical(
    kestrova:::confidence_statistics(x, c(numeric(G - 1), 7), w, 1), 3
  )
  # In the prediction statistic every curve is measured against the mean:
  # the last curve's deviations are 0; curve 1 sees |0 - 7| at the far point.
  out <- kestrova:::prediction_statistics(x, w, 1)
  expect_identical(dim(out), c(1L, n))
  expect_identical(out[1, 1], 7)
  expect_identical(out[1, n], 0)
})

test_that("a prediction result beyond element 2^31 is written where it lies", {
  total <- large_elements()
  n <- 2L
  B <- as.integer(ceiling(total / n))
  if (!large_test_runs(8 * (2 * as.double(B) * n + 4), must_run = FALSE)) {
    return()
  }
  data <- matrix(c(1, 3), 1L, n)      # one grid point, two curves
  w <- matrix(0, B, n)
  w[, 1] <- 1                         # every replicate: the first curve
  w[B, ] <- c(0, 1)                   # the last: the second curve
  out <- kestrova:::prediction_statistics(data, w, 1)
  rm(w)
  expect_identical(dim(out), c(B, n))
  # replicate i with all weight on curve 1: deviations 0 and 2 (ridge 1)
  expect_identical(out[B - 1L, ], c(0, 2))
  expect_identical(out[B, ], c(2, 0))  # position B * n - 1, beyond 2^31
  expect_identical(out[1L, ], c(0, 2))
})
