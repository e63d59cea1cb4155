# Positions and lengths are 64-bit: a curves matrix with more than 2^31
# elements is read at the right places. Such a matrix takes 17.2 GB, so this
# runs only when asked for: KESTROVA_TEST_LARGE=true (and when the machine has
# the memory free). KESTROVA_TEST_LARGE_ELEMENTS sets another element count,
# which lets the same test be tried on a small matrix.
#
# A prediction *result* of more than 2^31 elements needs a weight matrix of
# the same size as well (over 34 GB); the second test asks for that much.

large_elements <- function() {
  n <- suppressWarnings(as.numeric(Sys.getenv("KESTROVA_TEST_LARGE_ELEMENTS", "")))
  if (is.na(n)) 2^31 + 1 else n
}

skip_unless_large <- function(bytes) {
  skip_if_not(identical(Sys.getenv("KESTROVA_TEST_LARGE"), "true"),
              "set KESTROVA_TEST_LARGE=true to run")
  skip_if_not(file.exists("/proc/meminfo"), "needs Linux's /proc")
  info <- readLines("/proc/meminfo")
  avail_kib <- as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1",
                              grep("^MemAvailable:", info, value = TRUE)))
  skip_if(avail_kib * 1024 < bytes * 1.2,
          sprintf("needs %.1f GB free, %.1f GB available", bytes * 1.2 / 1e9,
                  avail_kib * 1024 / 1e9))
}

test_that("curves beyond element 2^31 are read where they lie", {
  total <- large_elements()
  # n = G units of G grid points: the last curve starts below 2^31 and ends
  # above it, so its grid points straddle the 32-bit limit.
  G <- as.integer(ceiling(sqrt(total)))
  n <- G
  skip_unless_large(8 * (G * n + 4 * G))
  x <- matrix(0, G, n)
  first_of_last <- (n - 1) * G                 # 0-based start of the last curve
  k_far <- G - 1L                              # its last grid point, beyond 2^31
  far <- first_of_last + k_far + 1             # 1-based position
  x[far] <- 7
  x[first_of_last + 1] <- -3                   # its first grid point
  w <- matrix(0, 1L, n)
  w[1L, n] <- 1                                # all weight on the last curve
  mu <- numeric(G)
  # All weight on one curve: the mean is that curve, every scale is `ridge`,
  # and the statistic is its largest absolute value.
  expect_identical(kestrova:::confidence_statistics(x, mu, w, 1), 7)
  x[far] <- 0
  expect_identical(kestrova:::confidence_statistics(x, mu, w, 1), 3)
  x[far] <- 7
  # In the prediction statistic every curve is measured against the mean:
  # the last curve's deviations are 0; curve 0 sees |0 - 7| at k_far.
  out <- kestrova:::prediction_statistics(x, w, 1)
  expect_identical(dim(out), c(1L, n))
  expect_identical(out[1, 1], 7)
  expect_identical(out[1, n], 0)
})

test_that("a prediction result beyond element 2^31 is written where it lies", {
  total <- large_elements()
  n <- 2L
  B <- as.integer(ceiling(total / n))
  skip_unless_large(8 * (2 * B * n + 4))
  data <- matrix(c(1, 3), 1L, n)               # one grid point, two curves
  w <- matrix(0, B, n)
  w[, 1] <- 1                                  # every replicate: the first curve
  w[B, ] <- c(0, 1)                            # the last: the second curve
  out <- kestrova:::prediction_statistics(data, w, 1)
  rm(w)
  expect_identical(dim(out), c(B, n))
  # replicate i with all weight on curve 1: deviations 0 and 2 (ridge 1)
  expect_identical(out[B - 1L, ], c(0, 2))
  expect_identical(out[B, ], c(2, 0))          # position B * n - 1, beyond 2^31
  expect_identical(out[1L, ], c(0, 2))
})
