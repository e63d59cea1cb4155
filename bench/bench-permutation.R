# Times difference_band()'s two methods on whole bands: the permutation
# method (the default; its statistic is formed in R with one addition per
# curve, grid point and relabelling, no matrix product) and the calibrated
# bootstrap (method = "bootstrap"), at the default B = 2000, on a few
# shapes (grid points x curves per group). Reports the median CPU time
# (user + system) per band in milliseconds; the methods take turns in every
# repetition.
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-permutation.R [repetitions]
# With KESTROVA_BENCH_LIB set to a library that holds kestrova, that build is
# used; otherwise the package is installed into a temporary library.
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 5L

source("bench/bench-library.R")
lib <- bench_library(Sys.getenv("KESTROVA_BENCH_LIB"))
library(kestrova, lib.loc = lib)

cpu <- function(f) {
  started <- proc.time()
  f()
  used <- proc.time() - started
  used[["user.self"]] + used[["sys.self"]]
}

shapes <- list(c(40, 20), c(40, 50), c(100, 100), c(500, 200))
rows <- lapply(shapes, function(shape) {
  G <- shape[1]
  n <- shape[2]
  set.seed(1)
  x1 <- matrix(rnorm(G * n), G)
  x2 <- matrix(rnorm(G * n), G)
  methods <- list(
    permutation = function() difference_band(x1, x2),
    bootstrap = function() {
      suppressWarnings(difference_band(x1, x2, method = "bootstrap"))
    }
  )
  times <- sapply(seq_len(repetitions), function(r) {
    vapply(methods, cpu, numeric(1))
  })
  times <- matrix(times, nrow = length(methods))
  data.frame(
    grid = G, per_group = n,
    permutation_ms = round(1000 * stats::median(times[1, ])),
    bootstrap_ms = round(1000 * stats::median(times[2, ]))
  )
})
print(do.call(rbind, rows), row.names = FALSE)
