# What outlier screening costs, and what the default prediction band costs
# against its compiled statistics now that it screens only when asked.
#
# Usage (from the top of the source tree, the package installed):
#   Rscript bench/bench-screening.R [repetitions]
# CPU seconds, medians of the repetitions (default 3).
#
# 1. prediction_band(x) with all its defaults (B = 2000, calibration where
#    the band calibrates) for 40 grid points and 10 to 400 curves: the whole
#    call, the time spent in the compiled statistic (every call of it: the
#    band's replicates and the calibration's), the time to draw the band's
#    weights, and the ratio of the call to the last two.
# 2. screen_curves(x) (robust method) for 100 grid points and 50 to 20,000
#    curves: CPU seconds, nanoseconds per value (n x G) and the most memory
#    R held during the calls beyond what it held before (gc's "max used",
#    in MB, against the curves' own size).
library(kestrova)
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 3L
ns <- asNamespace("kestrova")
cpu <- function(expr) {
  start <- proc.time()
  force(expr)
  used <- proc.time() - start
  sum(used[c("user.self", "sys.self")])
}

smooth <- function(n, G) {
  grid <- seq(0, 1, length.out = G)
  basis <- cbind(sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid))
  sin(2 * pi * grid) + basis %*% matrix(rnorm(3 * n), 3) +
    matrix(rnorm(G * n, sd = 0.1), G)
}

# the compiled statistic, timed on every call
statistic <- ns$prediction_statistics
spent <- 0
timed <- function(x, weights, ridge) {
  start <- proc.time()
  on.exit(spent <<- spent + sum((proc.time() - start)[c("user.self", "sys.self")]))
  statistic(x, weights, ridge)
}
utils::assignInNamespace("prediction_statistics", timed, "kestrova")

set.seed(1)
band_rows <- NULL
for (n in c(10, 20, 40, 100, 400)) {
  x <- smooth(n, 40)
  # calls repeated so that each measurement takes about 0.5 s (the CPU
  # clock ticks in milliseconds)
  calls <- max(1, ceiling(0.5 / max(cpu(suppressWarnings(prediction_band(x))), 0.001)))
  type <- if (n < 15) "bayesian" else "multinomial"
  runs <- replicate(repetitions, {
    spent <<- 0
    total <- cpu(for (i in seq_len(calls)) suppressWarnings(prediction_band(x)))
    weights <- cpu(for (i in seq_len(calls)) bootstrap_weights(n, 2000, type))
    c(total = total, statistics = spent, weights = weights) / calls
  })
  m <- apply(runs, 1, median)
  band_rows <- rbind(band_rows, data.frame(
    curves = n, grid_points = 40, B = 2000,
    call_s = signif(m[["total"]], 3),
    statistics_s = signif(m[["statistics"]], 3),
    weights_s = signif(m[["weights"]], 3),
    ratio = round(m[["total"]] / (m[["statistics"]] + m[["weights"]]), 2)
  ))
}
utils::assignInNamespace("prediction_statistics", statistic, "kestrova")
print(band_rows, row.names = FALSE)

screen_rows <- NULL
for (n in c(50, 500, 2000, 10000, 20000)) {
  x <- smooth(n, 100)
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2])
  calls <- max(1, ceiling(0.5 / max(cpu(screen_curves(x)), 0.001)))
  runs <- replicate(repetitions, cpu(for (i in seq_len(calls)) screen_curves(x)))
  peak <- sum(gc()[, 6]) - before
  s <- median(runs) / calls
  screen_rows <- rbind(screen_rows, data.frame(
    curves = n, grid_points = 100, seconds = signif(s, 3),
    ns_per_value = round(1e9 * s / (100 * n), 1),
    data_mb = round(8 * 100 * n / 2^20, 1),
    max_extra_mb = round(peak, 1)
  ))
}
print(screen_rows, row.names = FALSE)
dir.create(file.path("inst", "validation"), showWarnings = FALSE)
write.csv(band_rows, file.path("inst", "validation", "screening-cost-band.csv"),
          row.names = FALSE)
write.csv(screen_rows, file.path("inst", "validation", "screening-cost.csv"),
          row.names = FALSE)
