# What the R layer costs on the way to the compiled statistics: copies of
# the curves made while missing values are handled, the reading of a long
# table, and the search for copies of curves.
#
# * Peak memory of preparing 32 MiB of curves (1024 grid points x 4096
#   curves) for a band (reading, missing values, moments), measured in a
#   fresh R process as the growth of its peak resident set (VmHWM, Linux),
#   with no missing value, one missing value, ten in ten curves (for each
#   na_action) and 2% missing at random (interpolated); and the number of
#   duplications of the matrix that tracemem() reports (subsets that keep
#   some of its columns are not duplications).
# * Seconds to read a long table of 500,000 rows (5000 curves x 100
#   arguments, rows shuffled) with as_curves().
# * Seconds to group 1000 curves on 100 grid points of which half are copies
#   of others (copy_group_sizes()).
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-copies.R [--lib=<library>] [--old=<library>]
# --old times a second library too (such as an earlier version), side by
# side.
args <- commandArgs(trailingOnly = TRUE)
lib <- sub("^--lib=", "", args[grepl("^--lib=", args)])
old <- sub("^--old=", "", args[grepl("^--old=", args)])
source("bench/bench-library.R")
lib <- bench_library(lib)
libraries <- c(current = lib, if (length(old) == 1) c(old = old))

# Runs `lines` in a fresh R process with kestrova from `library`; returns
# its last line of output.
fresh <- function(library, lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("suppressMessages(library(kestrova, lib.loc = %s))",
            deparse(library)),
    "hwm <- function() as.numeric(gsub('[^0-9]', '',",
    "  grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE)))",
    lines
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                 stdout = TRUE)
  utils::tail(out, 1)
}

# Peak growth (MiB) and duplications of preparing the curves.
prepare_cost <- function(library, missing, na_action) {
  out <- fresh(library, c(
    "set.seed(1); G <- 1024; n <- 4096",
    "x <- matrix(rnorm(G * n), G, n)",
    switch(missing,
      none = "",
      one = "x[500, 7] <- NA",
      ten = "x[cbind(sample(G, 10), sample(n, 10))] <- NA",
      scattered = "x[sample(G * n, 0.02 * G * n)] <- NA"
    ),
    sprintf("options <- kestrova:::options_from_dots(na_action = '%s')",
            na_action),
    "prepare <- function() suppressWarnings(",
    "  kestrova:::prepare_curves(x, options))",
    "invisible(prepare()); invisible(gc())",
    "cat('5', file = '/proc/self/clear_refs'); before <- hwm()",
    "group <- prepare()",
    "growth <- (hwm() - before) / 1024",
    "rm(group); invisible(gc())",
    "copies <- 0L",
    "trace <- function() copies <<- copies + 1L",
    "tracemem(x)",
    "lines <- capture.output(group <- prepare())",
    "untracemem(x)",
    "cat(sprintf('%.1f %d', growth, sum(grepl('tracemem', lines))), '\\n')"
  ))
  as.numeric(strsplit(trimws(out), " ")[[1]])
}

cat("Preparing 32 MiB of curves (1024 x 4096) for a band: peak memory",
    "growth in MiB (one copy of the curves is 32 MiB; the result keeps",
    "the curves it changed) and duplications reported by tracemem().\n\n")
cat("| library | missing | na_action | peak MiB | duplications |\n")
cat("| --- | --- | --- | --- | --- |\n")
for (name in names(libraries)) {
  for (missing in c("none", "one", "ten", "scattered")) {
    actions <- if (missing == "none") "interpolate" else
      c("interpolate", "drop_points", "drop_curves")
    for (na_action in actions) {
      if (missing == "scattered" && na_action != "interpolate") next
      cost <- prepare_cost(libraries[[name]], missing, na_action)
      cat(sprintf("| %s | %s | %s | %.1f | %d |\n", name, missing, na_action,
                  cost[1], as.integer(cost[2])))
    }
  }
}

timing <- function(library) {
  out <- fresh(library, c(
    "set.seed(2)",
    "long <- expand.grid(age = seq_len(100), child = seq_len(5000))",
    "long$height <- rnorm(nrow(long))",
    "long <- long[sample(nrow(long)), ]",
    "cpu <- function(f) { t <- proc.time(); f(); t <- proc.time() - t;",
    "  t[['user.self']] + t[['sys.self']] }",
    "read <- median(replicate(3, cpu(function() as_curves(long,",
    "  id = 'child', arg = 'age', value = 'height'))))",
    "x <- matrix(rnorm(100 * 500), 100, 500)",
    "x <- x[, c(seq_len(500), sample(500, 500, TRUE))]",
    "group <- median(replicate(3, cpu(function()",
    "  kestrova:::copy_group_sizes(x))))",
    "cat(read, group, '\\n')"
  ))
  as.numeric(strsplit(trimws(out), " ")[[1]])
}
cat("\nSeconds of processor time (median of 3): reading a long table of",
    "500,000 rows (5000 curves x 100 arguments) and grouping 1000 curves",
    "(100 grid points) of which 500 are copies.\n\n")
cat("| library | long table s | copy groups s |\n| --- | --- | --- |\n")
for (name in names(libraries)) {
  t <- timing(libraries[[name]])
  cat(sprintf("| %s | %.3f | %.4f |\n", name, t[1], t[2]))
}
