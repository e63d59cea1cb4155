# What a cluster plan costs a band: the curves travel to the workers with
# every future (each share of replicates and each calibration batch), so
# this times
# * serialize() of the curves, 48 grid points x 10^4 and 10^5 curves
#   (size in MB and seconds, median of 5), as every future does with them;
# * one future on two local PSOCK workers (future's cluster plan): a future
#   that carries nothing, and one that carries the curves and returns a
#   number (elapsed seconds per future, median of 10 after the workers are
#   warm; on another machine the network adds its own time per MB).
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-cluster.R [--lib=<library>]
args <- commandArgs(trailingOnly = TRUE)
lib <- sub("^--lib=", "", args[grepl("^--lib=", args)])
source("bench/bench-library.R")
lib <- bench_library(lib)
.libPaths(c(lib, .libPaths()))
suppressMessages(library(kestrova))
if (!requireNamespace("future", quietly = TRUE) ||
  !requireNamespace("parallelly", quietly = TRUE)) {
  stop("This benchmark needs the future and parallelly packages.")
}

elapsed <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}

set.seed(1)
sizes <- c(1e4, 1e5)
curves <- lapply(sizes, function(n) matrix(rnorm(48 * n), 48, n))

cluster <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
old <- future::plan(future::cluster, workers = cluster)
on.exit({
  future::plan(old)
  parallel::stopCluster(cluster)
}, add = TRUE)
# warm the workers: kestrova loaded on both
invisible(lapply(1:4, function(i) future::value(future::future(
  requireNamespace("kestrova", quietly = TRUE), seed = FALSE
))))
empty <- median(replicate(10, elapsed(function() {
  future::value(future::future(NULL, globals = FALSE, seed = FALSE))
})))

rows <- lapply(seq_along(sizes), function(i) {
  x <- curves[[i]]
  bytes <- length(serialize(x, NULL))
  seconds <- median(replicate(5, elapsed(function() serialize(x, NULL))))
  shipped <- median(replicate(10, elapsed(function() {
    future::value(future::future(sum(x), globals = list(x = x), seed = FALSE))
  })))
  data.frame(
    curves = format(sizes[i], big.mark = ",", scientific = FALSE),
    mb = bytes / 1e6, serialize_s = seconds, future_with_curves_s = shipped
  )
})
cat("Two local PSOCK workers (future's cluster plan). A future carrying",
    "nothing:", sprintf("%.4f s.", empty), "Curves of 48 grid points:",
    "serialized size, time to serialize, and one future that carries them",
    "(elapsed, medians).\n\n")
table <- do.call(rbind, rows)
cat("| curves | MB | serialize s | future with the curves s |\n")
cat("| --- | --- | --- | --- |\n")
cat(sprintf("| %s | %.1f | %.4f | %.4f |\n", table$curves, table$mb,
            table$serialize_s, table$future_with_curves_s), sep = "")
