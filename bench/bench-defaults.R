# The default confidence band's cost against the compiled statistics of its
# B replicates alone (weights drawn beforehand), on 50 grid points with 5
# to 200 curves, B = 2000; each timing runs the call `calls` times (20) so
# that the clock resolves it; medians of processor time per call over
# repetitions, the two timed in turn. Prints a markdown table.
#
# Usage (from the top of the source tree, after installing the package):
#   Rscript bench/bench-defaults.R [repetitions]
library(kestrova)
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args) > 0) as.integer(args[1]) else 5L
B <- 2000
G <- 50
calls <- 20

cpu <- function(expr) {
  call <- substitute(expr)
  frame <- parent.frame()
  started <- proc.time()
  for (i in seq_len(calls)) eval(call, frame)
  spent <- proc.time() - started
  (spent[["user.self"]] + spent[["sys.self"]]) / calls
}

rows <- lapply(c(5, 10, 20, 50, 100, 200), function(n) {
  set.seed(n)
  x <- matrix(stats::rnorm(G * n), G, n)
  weights <- bootstrap_weights(n, B)
  center <- rowMeans(x)
  times <- replicate(repetitions, c(
    band = cpu(confidence_band(
      x, B = B, progress = FALSE, dependence_check = FALSE
    )),
    compiled = cpu(kestrova:::confidence_statistics(x, center, weights, 1e-8))
  ))
  median_of <- apply(times, 1, stats::median)
  data.frame(
    n = n, band_ms = round(1000 * median_of[["band"]], 1),
    statistics_ms = round(1000 * median_of[["compiled"]], 1),
    ratio = round(median_of[["band"]] / median_of[["compiled"]], 1)
  )
})
table <- do.call(rbind, rows)
cat("| curves | band (ms) | compiled statistics (ms) | ratio |\n")
cat("|---|---|---|---|\n")
cat(sprintf("| %d | %.1f | %.1f | %.1f |\n", table$n, table$band_ms,
            table$statistics_ms, table$ratio), sep = "")
