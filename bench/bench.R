# Times the package's two statistics against (1) the literal C loops in
# bench/literal_reference.c and (2) the way one would write them in R
# (tcrossprod() for the weighted means, a second pass for the variance), on
# three shapes, side by side: the methods take turns in every repetition and
# the medians are reported, in nanoseconds per element step (G * n * B).
# Also checks that the package's results are identical() to the literal loops,
# reports the peak memory of one call on a long grid and on many curves
# (bench/bench-memory.R), and ends with the whole
# band calls per replicate (bench/bench-calls.R).
#
# Usage (from the top of the source tree): Rscript bench/bench.R [repetitions]
args <- commandArgs(trailingOnly = TRUE)
repetitions <- if (length(args)) as.integer(args[1]) else 5L
r_bin <- file.path(R.home("bin"), "R")

# The package, installed into a temporary library.
source("bench/bench-library.R")
lib <- bench_library()
library(kestrova, lib.loc = lib)
fast_confidence <- function(x, mu, w, ridge) kestrova:::confidence_statistics(x, mu, w, ridge)
fast_prediction <- function(x, w, ridge) kestrova:::prediction_statistics(x, w, ridge)

# The literal loops, compiled with the same contraction rule as the package.
build <- tempfile("kestrova-bench-c-")
dir.create(build)
invisible(file.copy("bench/literal_reference.c", build))
old <- setwd(build)
status <- system2(r_bin, c("CMD", "SHLIB", "literal_reference.c"),
                  env = "PKG_CFLAGS=-ffp-contract=off", stdout = FALSE, stderr = FALSE)
setwd(old)
if (status != 0) stop("R CMD SHLIB failed")
dll <- dyn.load(file.path(build, paste0("literal_reference", .Platform$dynlib.ext)))
literal_confidence <- function(x, mu, w, ridge) .Call(dll$literal_confidence, x, mu, w, ridge)
literal_prediction <- function(x, w, ridge) .Call(dll$literal_prediction, x, w, ridge)

# The R formulation.
r_confidence <- function(x, mu, w, ridge) {
  n <- ncol(x)
  means <- tcrossprod(w, x)                   # B x G
  vapply(seq_len(nrow(w)), function(i) {
    m <- means[i, ]
    v <- as.vector(((x - m)^2) %*% w[i, ])
    s <- pmax(sqrt(v / (n - 1)), ridge)
    max(abs(m - mu) / s, 0, na.rm = TRUE)
  }, 0)
}
r_prediction <- function(x, w, ridge) {
  means <- tcrossprod(w, x)
  t(vapply(seq_len(nrow(w)), function(i) {
    d <- x - means[i, ]
    s <- pmax(sqrt(as.vector(d^2 %*% w[i, ])), ridge)
    z <- t(abs(d) / s)                        # curves x grid points
    z[cbind(seq_len(nrow(z)), max.col(z, "first"))]
  }, numeric(ncol(x))))
}

# Median seconds per call of each function, interleaved: every repetition
# times each method once (repeating a fast call until it has run 0.05 s).
time_calls <- function(calls, repetitions) {
  once <- function(f) {
    count <- 0L
    start <- proc.time()[["elapsed"]]
    repeat {
      f()
      count <- count + 1L
      spent <- proc.time()[["elapsed"]] - start
      if (spent >= 0.05) return(spent / count)
    }
  }
  times <- matrix(NA_real_, repetitions, length(calls), dimnames = list(NULL, names(calls)))
  for (r in seq_len(repetitions)) {
    for (m in names(calls)) {
      if (r > 1 && m == "R" && r > 3) next    # the R formulation is slow: 3 runs
      times[r, m] <- once(calls[[m]])
    }
  }
  apply(times, 2, stats::median, na.rm = TRUE)
}

shapes <- list(c(365, 35, 3000), c(200, 500, 300), c(1000, 1000, 30))
set.seed(1)
rows <- list()
for (shape in shapes) {
  G <- shape[1]; n <- shape[2]; B <- shape[3]
  x <- matrix(rnorm(G * n), G, n) + sin(seq_len(G) / 20)
  mu <- rowMeans(x)
  w <- matrix(rexp(B * n), B, n)
  w <- w / rowSums(w)
  ridge <- 1e-8
  steps <- G * n * B
  stopifnot(identical(fast_confidence(x, mu, w, ridge), literal_confidence(x, mu, w, ridge)),
            identical(fast_prediction(x, w, ridge), literal_prediction(x, w, ridge)))
  conf <- time_calls(list(
    kestrova = function() fast_confidence(x, mu, w, ridge),
    literal = function() literal_confidence(x, mu, w, ridge),
    R = function() r_confidence(x, mu, w, ridge)), repetitions)
  pred <- time_calls(list(
    kestrova = function() fast_prediction(x, w, ridge),
    literal = function() literal_prediction(x, w, ridge),
    R = function() r_prediction(x, w, ridge)), repetitions)
  for (stat in c("confidence", "prediction")) {
    t <- if (stat == "confidence") conf else pred
    rows[[length(rows) + 1]] <- data.frame(
      statistic = stat, shape = sprintf("%d x %d x %d", G, n, B),
      kestrova_ns = 1e9 * t[["kestrova"]] / steps,
      literal_ns = 1e9 * t[["literal"]] / steps,
      R_ns = 1e9 * t[["R"]] / steps,
      vs_literal = t[["literal"]] / t[["kestrova"]],
      vs_R = t[["R"]] / t[["kestrova"]])
  }
}
table <- do.call(rbind, rows)

# A lower bound from the arithmetic alone.  Per element step (one replicate,
# one grid point, one curve) the moments need 3 multiplications and 3
# additions/subtractions (w x, +; x - m, w d, (w d) d, +) and the prediction
# statistic's estimates 1 more multiplication and 2 more additive operations
# (x - m, running maximum); divisions are per grid point or per curve, not per
# step.  Multiplications and additions run on separate units, so the bound is
# the larger of the two counts over the measured rates, in vectors of 8.
rates <- .Call(dll$vector_rates)
if (!is.na(rates[3])) {
  per_step <- c(confidence = 3, prediction = 5) / rates[3]
  bound_ns <- 1e9 * per_step / min(rates[1], rates[2])
  table$bound_ns <- bound_ns[table$statistic]
  table$of_bound <- sprintf("%.0f%%", 100 * table$bound_ns / table$kestrova_ns)
  cat(sprintf("Measured: %.2f G vector multiplications/s, %.2f G vector additions/s (%d doubles each).\n",
              rates[1] / 1e9, rates[2] / 1e9, as.integer(rates[3])))
}
cat("Results identical() to the literal loops on every shape.\n")
cat("Nanoseconds per element step (G * n * B), medians of", repetitions, "interleaved runs",
    "(bound_ns: arithmetic lower bound; of_bound: bound / kestrova):\n\n")
print(format(table, digits = 3), row.names = FALSE)

# Peak memory of one call on a long grid and on many curves, in fresh
# processes (bench/bench-memory.R, which can also be run alone).
cat("\n")
status <- system2(file.path(R.home("bin"), "Rscript"),
                  c("bench/bench-memory.R", paste0("--lib=", lib)))
if (status != 0) stop("bench/bench-memory.R failed")

# The whole band calls, per replicate, on the library built above: drawing
# the weights, the compiled statistics of the band and of its calibration,
# confidence_band() and prediction_band(), and a vectorised-R bootstrap-t
# band for comparison (bench/bench-calls.R, which can also be run alone).
cat("\nWhole band calls per replicate (bench/bench-calls.R):\n")
status <- system2(
  file.path(R.home("bin"), "Rscript"),
  c("bench/bench-calls.R", repetitions, paste0("--lib=", lib))
)
if (status != 0) stop("bench/bench-calls.R failed")
