# Peak memory of one call of each compiled statistic, measured in a fresh R
# process as the growth of its peak resident set (VmHWM in /proc/self/status,
# Linux only) over the call, after the inputs have been built and touched,
# the same call and the measurement have run once (with no replicates: the
# first calls of R functions take about 2.5 MiB, whatever the call does) and
# the peak has been reset to the resident set (/proc/self/clear_refs), so
# that no earlier peak hides any of the call's memory.
# The result (B doubles, or B x n for the prediction statistic) is
# subtracted, so what remains is the call's working memory.  Two shapes:
#   a long grid:   G = 2^24, n = 2, B = 4 (one array of G doubles: 128 MiB)
#   many curves:   G = 4, n = 2^22, B = 4 (32 bytes per curve: 128 MiB)
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-memory.R [--lib=<library>]
# --lib uses a library that already holds kestrova; otherwise the source tree
# is installed into a temporary library.
args <- commandArgs(trailingOnly = TRUE)
lib <- sub("^--lib=", "", args[grepl("^--lib=", args)])
if (!file.exists("/proc/self/status")) {
  cat("Peak memory: needs Linux's /proc.\n")
  quit(status = 0)
}
source("bench/bench-library.R")
lib <- bench_library(lib)

# Growth of the peak resident set (MiB) over `call_text`, less the size of
# its result, in a fresh process with G grid points, n curves (x) and B
# replicates (`weights`).
working_memory_mib <- function(G, n, B, call_text) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("library(kestrova, lib.loc = %s)", deparse(lib)),
    "hwm <- function() as.numeric(gsub('[^0-9]', '',",
    "  grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE)))",
    sprintf("G <- %.0f; n <- %.0f; B <- %.0f; set.seed(1)", G, n, B),
    "x <- matrix(rnorm(G * n), G, n); mu <- numeric(G)",
    "w <- matrix(1 / n, B, n); none <- w[0, , drop = FALSE]",
    "invisible(gc())",
    "weights <- none",
    paste0("result <- ", call_text),
    "weights <- w",
    "invisible(hwm())",
    "cat('5', file = '/proc/self/clear_refs')",
    "before <- hwm()",
    paste0("result <- ", call_text),
    "growth <- hwm() - before",
    "cat(growth - 8 * length(result) / 1024, '\\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE)
  round(as.numeric(utils::tail(out, 1)) / 1024, 1) + 0  # no -0.0
}

shapes <- list(
  list(label = "G = 2^24, n = 2, B = 4", G = 2^24, n = 2, B = 4),
  list(label = "G = 4, n = 2^22, B = 4", G = 4, n = 2^22, B = 4)
)
cat("Peak memory of one call less its result (growth of VmHWM in a fresh",
    "process; 128 MiB is one array of 2^24 doubles):\n")
for (shape in shapes) {
  conf_mib <- working_memory_mib(
    shape$G, shape$n, shape$B,
    "kestrova:::confidence_statistics(x, mu, weights, 1e-8)")
  pred_mib <- working_memory_mib(
    shape$G, shape$n, shape$B,
    "kestrova:::prediction_statistics(x, weights, 1e-8)")
  cat(sprintf("  %s: confidence %.1f MiB, prediction %.1f MiB\n",
              shape$label, conf_mib, pred_mib))
}
