# Times the two-sample statistic of difference_band(), computed in R with
# matrix products on curves centred at their group means, against
# (1) a plain R loop over replicates (weighted means and two-pass variances
#     per replicate, vectorised over the grid) and
# (2) the compiled one-sample confidence statistic, called once per group
#     with the same weights: what a one-sample band of the same curves costs.
# Also times whole bands: difference_band() against confidence_band() of both
# groups together. Reports medians over the repetitions, in microseconds per
# replicate, and the largest relative difference of the vectorised
# statistics from the loop's. The methods take turns in every repetition.
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-difference.R [repetitions]
# With KESTROVA_BENCH_LIB set to a library that holds kestrova, that build is
# used; otherwise the package is installed into a temporary library.
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 5L

source("bench/bench-library.R")
lib <- bench_library(Sys.getenv("KESTROVA_BENCH_LIB"))
library(kestrova, lib.loc = lib)
difference_statistic_of <- kestrova:::difference_statistic_of
confidence_statistics <- kestrova:::confidence_statistics

loop_statistic <- function(x1, x2, w1, w2, ridge) {
  center <- rowMeans(x1) - rowMeans(x2)
  out <- numeric(nrow(w1))
  for (b in seq_len(nrow(w1))) {
    m1 <- drop(x1 %*% w1[b, ])
    m2 <- drop(x2 %*% w2[b, ])
    v1 <- drop((x1 - m1)^2 %*% w1[b, ]) / (ncol(x1) - 1)
    v2 <- drop((x2 - m2)^2 %*% w2[b, ]) / (ncol(x2) - 1)
    scale <- pmax(sqrt(v1 + v2), ridge)
    out[b] <- max(abs(m1 - m2 - center) / scale)
  }
  out
}

# CPU time of the process (user + system): on a shared machine the elapsed
# time mostly measures the other processes. Everything timed runs on one
# thread (set OPENBLAS_NUM_THREADS=1 with a threaded BLAS).
time_of <- function(f) {
  gc(FALSE)
  used <- system.time(f())
  used[["user.self"]] + used[["sys.self"]]
}

shapes <- data.frame(
  G = c(50, 200, 1000, 100),
  n1 = c(10, 30, 20, 200),
  n2 = c(10, 50, 20, 200),
  B = c(2000, 1000, 500, 500)
)
ridge <- 1e-8
rows <- vector("list", nrow(shapes))
for (s in seq_len(nrow(shapes))) {
  G <- shapes$G[s]
  n1 <- shapes$n1[s]
  n2 <- shapes$n2[s]
  B <- shapes$B[s]
  set.seed(s)
  x1 <- matrix(rnorm(G * n1), G, n1)
  x2 <- matrix(rnorm(G * n2, sd = 2), G, n2)
  w1 <- bootstrap_weights(n1, B)
  w2 <- bootstrap_weights(n2, B)
  vectorised <- difference_statistic_of(x1, x2, ridge)
  methods <- list(
    vectorised = function() vectorised(list(w1, w2)),
    loop = function() loop_statistic(x1, x2, w1, w2, ridge),
    one_sample_twice = function() {
      confidence_statistics(x1, rowMeans(x1), w1, ridge)
      confidence_statistics(x2, rowMeans(x2), w2, ridge)
    },
    difference_band = function() {
      difference_band(x1, x2, B = B, weights = list(w1, w2), progress = FALSE)
    },
    confidence_band = function() {
      confidence_band(cbind(x1, x2), B = B, progress = FALSE)
    }
  )
  times <- matrix(NA_real_, repetitions, length(methods))
  for (r in seq_len(repetitions)) {
    for (m in seq_along(methods)) times[r, m] <- time_of(methods[[m]])
  }
  fast <- vectorised(list(w1, w2))
  slow <- loop_statistic(x1, x2, w1, w2, ridge)
  micro <- apply(times, 2, stats::median) / B * 1e6
  rows[[s]] <- data.frame(
    G = G, n1 = n1, n2 = n2, B = B,
    vectorised = micro[1], loop = micro[2], one_sample_twice = micro[3],
    difference_band = micro[4], confidence_band = micro[5],
    max_rel_diff = max(abs(fast - slow) / slow)
  )
}
cat("CPU microseconds per replicate (medians of", repetitions, "repetitions)\n")
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
table <- do.call(rbind, rows)
rownames(table) <- NULL
print(format(table, digits = 3), row.names = FALSE)
