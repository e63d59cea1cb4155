# Error exits release everything a call holds: the working arrays, the
# result, the coerced copies of arguments and Rcpp's protection of them.

rss_kib <- function() {
  status <- readLines("/proc/self/status")
  rss <- grep("^VmRSS:", status, value = TRUE)
  as.numeric(sub("^VmRSS:\\s*([0-9]+).*$", "\\1", rss))
}

vcells_used <- function() gc(full = TRUE)["Vcells", "used"]

test_that("10^4 failing calls do not grow the process", {
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's /proc")
  G <- 4000L
  x <- matrix(stats::rnorm(G * 3), G, 3)
  x_int <- matrix(1L, G, 3)
  mu <- numeric(G)
  # the sixth row fails after the result and the working arrays have been
  # allocated and the first block of replicates has been computed
  w_bad <- rbind(matrix(1 / 3, 5, 3), c(0.5, 0.5, 0.5))
  w_ok <- rbind(rep(1 / 3, 3))
  failing <- list(
    function() conf(x, mu, w_bad, 1),
    function() pred(x, w_bad, 1),
    function() conf(x_int, mu, w_bad, 1),  # coerced copy
    function() pred(x_int, w_ok, -1),
    function() conf(x_int, "a", w_ok, 1),  # fails converting
    function() pred(x, w_ok, c(1, 2))
  )
  run <- function(times) {
    for (i in seq_len(times)) {
      f <- failing[[(i - 1L) %% length(failing) + 1L]]
      tryCatch(f(), error = function(e) NULL)
    }
  }
  # R's heap grows to its working size during the first batch (about 50 MB
  # here); what is measured is the second batch.
  run(1e4)
  vcells_before <- vcells_used()
  rss_before <- rss_kib()
  run(1e4)
  vcells_after <- vcells_used()
  rss_after <- rss_kib()

  # A leak of one working array per call would be 32 kB x 10^4 = 320 MB;
  # a coerced copy kept alive would be 96 kB per call in R's heap.
  expect_lt(vcells_after - vcells_before, 1e5)
  # Memory tools (AddressSanitizer's quarantine, valgrind) change the
  # process's own footprint; their own leak reports cover that case.
  if (!nzchar(Sys.getenv("KESTROVA_MEMORY_TOOL"))) {
    expect_lt(rss_after - rss_before, 16 * 1024)
  }
  # and the routines still give the reference's bits
  expect_bits(conf(x, mu, w_ok, 1), ref_confidence(x, mu, w_ok, 1))
  expect_bits(pred(x, w_ok, 1), ref_prediction(x, w_ok, 1))
})
