# Times the compiled prediction statistic (or, with --confidence, the
# confidence statistic) of this source tree against the same statistic built
# from other git revisions (or from this tree with other -D definitions), on
# the shapes of the benchmark and of the band calls and on shapes with many
# curves.
# CPU time per call, medians of interleaved repetitions (every repetition
# runs each build once per shape, in alternating order), in nanoseconds per
# element step (G * n * B), and the change against the first build.  Checks
# that every build's results are identical().
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-prediction.R [--confidence] [repetitions] [build ...]
# where a build is a git revision, optionally followed by definitions,
# e.g. "f6ac4df" or "f6ac4df:KESTROVA_WORKSPACE_LIMIT=0", or ".:DEFS" for
# this tree with definitions.  This tree as it is always comes last.
args <- commandArgs(trailingOnly = TRUE)
confidence <- "--confidence" %in% args
args <- setdiff(args, "--confidence")
repetitions <- if (length(args)) as.integer(args[1]) else 9L
builds <- c(args[-1], ".")
statistic_name <- if (confidence) "Confidence" else "Prediction"
r_bin <- file.path(R.home("bin"), "R")

# Each build is compiled as a plain shared library with the package's flags,
# its sources from `git archive` or from this tree.  The libraries keep their
# template statics to themselves (-fno-gnu-unique), so several can be loaded
# into one process, and are loaded under names that skip R_init_kestrova.
rcpp_include <- system.file("include", package = "Rcpp")
work <- tempfile("kestrova-bench-prediction-")
dir.create(work)
build_library <- function(build, i) {
  parts <- strsplit(build, ":", fixed = TRUE)[[1]]
  revision <- parts[1]
  defines <- if (length(parts) > 1) strsplit(parts[2], ",")[[1]] else NULL
  dir <- file.path(work, paste0("build", i))
  dir.create(dir)
  if (revision == ".") {
    file.copy(list.files("src", pattern = "[.](cpp|h)$", full.names = TRUE),
              dir)
  } else {
    tar <- file.path(work, paste0("src", i, ".tar"))
    status <- system2("git", c("archive", "-o", tar, revision, "src"))
    if (status != 0) stop("git archive ", revision, " failed")
    utils::untar(tar, exdir = dir)
    sources <- list.files(file.path(dir, "src"), pattern = "[.](cpp|h)$",
                          full.names = TRUE)
    file.copy(sources, dir)
  }
  writeLines(c(
    "CXX_STD = CXX17",
    "PKG_CXXFLAGS = -ffp-contract=off -fno-gnu-unique",
    paste("PKG_CPPFLAGS = -DRCPP_DEMANGLER_ENABLED=0",
          paste0("-I", shQuote(rcpp_include)),
          if (length(defines)) paste0("-D", defines, collapse = " "))
  ), file.path(dir, "Makevars"))
  library_file <- paste0("prediction", i, .Platform$dynlib.ext)
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(r_bin, c("CMD", "SHLIB", "-o", library_file,
                             list.files(pattern = "[.]cpp$")),
                    stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("building ", build, " failed")
  dll <- dyn.load(file.path(dir, library_file))
  if (confidence) {
    routine <- getNativeSymbolInfo(
      "_kestrova_confidence_max_dev_studentized_cpp", dll)
    function(x, mu, w, ridge) .Call(routine, x, mu, w, ridge)
  } else {
    routine <- getNativeSymbolInfo(
      "_kestrova_prediction_curve_max_dev_weighted_cpp", dll)
    function(x, mu, w, ridge) .Call(routine, x, w, ridge)
  }
}
invisible(loadNamespace("Rcpp"))  # the routines call into Rcpp
labels <- ifelse(builds == ".", "this tree", builds)
statistics <- Map(build_library, builds, seq_along(builds))
names(statistics) <- labels

cpu_seconds <- function() sum(proc.time()[c("user.self", "sys.self")])
# CPU seconds per call, repeating the call until it has run 0.2 s.
time_call <- function(f) {
  count <- 0L
  start <- cpu_seconds()
  repeat {
    f()
    count <- count + 1L
    spent <- cpu_seconds() - start
    if (spent >= 0.2) return(spent / count)
  }
}

shapes <- list(c(40, 40, 1000), c(365, 35, 3000), c(200, 500, 300),
               c(1000, 1000, 30), c(100, 100, 10000), c(2000, 50, 400),
               c(100, 5000, 40), c(12, 20000, 40), c(1000, 5000, 8))
set.seed(1)
rows <- list()
for (shape in shapes) {
  G <- shape[1]; n <- shape[2]; B <- shape[3]
  x <- matrix(rnorm(G * n), G, n) + sin(seq_len(G) / 20)
  mu <- sin(seq_len(G) / 20)
  w <- matrix(rexp(B * n), B, n)
  w <- w / rowSums(w)
  ridge <- 1e-8
  results <- lapply(statistics, function(f) f(x, mu, w, ridge))
  for (label in labels[-1]) {
    if (!identical(results[[label]], results[[1]])) {
      stop("results differ between ", labels[1], " and ", label)
    }
  }
  times <- matrix(NA_real_, repetitions, length(labels),
                  dimnames = list(NULL, labels))
  for (r in seq_len(repetitions)) {
    turn <- if (r %% 2 == 1) labels else rev(labels)
    for (label in turn) {
      statistic <- statistics[[label]]
      times[r, label] <- time_call(function() statistic(x, mu, w, ridge))
    }
  }
  median_ns <- 1e9 * apply(times, 2, stats::median) / (G * n * B)
  change <- sprintf("%+.1f%%", 100 * (median_ns / median_ns[1] - 1))
  rows[[length(rows) + 1]] <- data.frame(
    shape = sprintf("%d x %d x %d", G, n, B),
    as.list(stats::setNames(round(median_ns, 3), labels)),
    as.list(stats::setNames(change, paste("vs", labels[1], "-", labels))[-1]),
    check.names = FALSE)
}
cat("Results identical() in every build on every shape.\n")
cat(statistic_name, "statistic, ns per element step (G * n * B), CPU time,",
    "medians of", repetitions, "interleaved runs:\n\n")
print(do.call(rbind, rows), row.names = FALSE)
