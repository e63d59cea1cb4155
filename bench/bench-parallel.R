# Parallel bands against sequential ones: the whole call, wall time, on a
# two-worker multisession plan with warm workers, for the shapes where
# parallel runs should pay off and for a small band where the cost rule
# should keep the run in this process. Checks that every parallel band has
# the sequential band's critical value and Monte Carlo error, bit for bit.
#
# Usage (from the top of the source tree, with kestrova installed; on an
# idle machine with at least two cores):
#   Rscript bench/bench-parallel.R [repetitions]
# Writes the table to bench/parallel-results.md and inst/validation/parallel.csv.
library(kestrova)
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 3L

curves_of <- function(G, n, seed) {
  set.seed(seed)
  t <- seq(0, 1, length.out = G)
  scores <- matrix(rnorm(3 * n), 3)
  basis <- cbind(sin(2 * pi * t), cos(2 * pi * t), t)
  basis %*% scores + matrix(rnorm(G * n, sd = 0.3), G)
}

cases <- list(
  list(kind = "prediction", G = 500, n = 100, B = 120000),
  list(kind = "prediction", G = 50, n = 1e5, B = 1000),
  list(kind = "confidence", G = 2000, n = 300, B = 40000),
  list(kind = "prediction", G = 12, n = 20, B = 2000),
  list(kind = "confidence", G = 12, n = 20, B = 2000)
)

band_call <- function(case, x, parallel) {
  verb <- if (case$kind == "prediction") prediction_band else confidence_band
  set.seed(42)
  elapsed <- system.time(
    band <- verb(
      x, B = case$B, parallel = parallel, progress = FALSE, verbose = FALSE
    )
  )[["elapsed"]]
  list(band = band, elapsed = elapsed)
}

future::plan(future::multisession, workers = 2)
invisible(future::value(future::future(requireNamespace("kestrova"))))
rows <- lapply(cases, function(case) {
  x <- curves_of(case$G, case$n, seed = 1)
  times <- matrix(NA_real_, repetitions, 2)
  same <- TRUE
  for (r in seq_len(repetitions)) {
    sequential <- band_call(case, x, FALSE)
    parallel <- band_call(case, x, TRUE)
    times[r, ] <- c(sequential$elapsed, parallel$elapsed)
    same <- same &&
      identical(sequential$band$critical_value, parallel$band$critical_value) &&
      identical(sequential$band$critical_se, parallel$band$critical_se)
    rm(sequential, parallel)
    gc()
  }
  seconds <- apply(times, 2, stats::median)
  data.frame(
    band = case$kind, grid_points = case$G, curves = case$n, B = case$B,
    sequential_s = round(seconds[1], 3), parallel_s = round(seconds[2], 3),
    speedup = round(seconds[1] / seconds[2], 2), identical = same
  )
})
future::plan(future::sequential)
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

dir.create("inst/validation", showWarnings = FALSE, recursive = TRUE)
utils::write.csv(table, "inst/validation/parallel.csv", row.names = FALSE)
lines <- c(
  "# Parallel bands against sequential ones",
  "",
  sprintf(
    "`Rscript bench/bench-parallel.R %d` on %s, %s; two-worker multisession",
    repetitions, format(Sys.Date()), R.version.string
  ),
  "plan with warm workers; wall time of the whole call, median of the repetitions.",
  "",
  "| band | grid points | curves | B | sequential (s) | parallel (s) | speed-up | identical |",
  "|---|---|---|---|---|---|---|---|",
  sprintf(
    "| %s | %s | %s | %s | %.3f | %.3f | %.2f | %s |",
    table$band, format(table$grid_points, big.mark = ","),
    format(table$curves, big.mark = ",", scientific = FALSE),
    format(table$B, big.mark = ",", scientific = FALSE),
    table$sequential_s, table$parallel_s, table$speedup, table$identical
  )
)
writeLines(lines, "bench/parallel-results.md")
