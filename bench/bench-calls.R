# Times whole band calls against their parts, per bootstrap replicate:
# drawing the weights alone (bootstrap_weights()), the compiled statistics
# alone (on weight matrices drawn beforehand), confidence_band() and
# prediction_band(), and a confidence band written in vectorised R
# (matrix products for the weighted moments) for comparison. The compiled
# statistics are timed twice: the band's own B replicates, and all compiled
# calls a band makes, with those of the calibration of its level (one call
# on the outer resamples and one per outer resample on its inner
# replicates; with the multinomial weights timed here the confidence band
# calibrates with fewer than 100 curves only, the prediction band with
# fewer than 15). It also times the floor of a band call: the R work no
# band can leave out (drawing its weights, the calibration's included, and
# three passes over the curves). Methods take turns in every repetition;
# medians of processor time are reported. Prints a markdown table.
#
# With --parallel it also times both bands on a two-worker multisession
# future plan against the sequential run, on a small and two large problems.
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-calls.R [repetitions] [--parallel | --parallel-only]
#     [--shapes=1,4] [--screening-all] [--lib=<library>]
# repetitions: 3 by default (medians of 3). --shapes: the numbers of the
# shapes to time (of the six listed below; all by default). All six shapes
# with 3 repetitions take about 5 minutes of processor time. The screened
# prediction band is timed by one call, and beyond 100 curves only with
# --screening-all (its screening of 500 curves took 25 s).
# --lib uses a library that already holds kestrova; otherwise the source tree
# is installed into a temporary library.
args <- commandArgs(trailingOnly = TRUE)
flags <- grepl("^--", args)
repetitions <- if (any(!flags)) as.integer(args[!flags][1]) else 3L
shape_flag <- sub("^--shapes=", "", args[grepl("^--shapes=", args)])
screening_all <- "--screening-all" %in% args
chosen <- if (length(shape_flag) == 1) {
  as.integer(strsplit(shape_flag, ",")[[1]])
} else {
  1:6
}
parallel_section <- any(c("--parallel", "--parallel-only") %in% args)
sequential_section <- !"--parallel-only" %in% args
lib <- sub("^--lib=", "", args[grepl("^--lib=", args)])

source("bench/bench-library.R")
lib <- bench_library(lib)
# future workers load kestrova from the same library (multisession workers
# get this session's library paths)
.libPaths(c(lib, .libPaths()))
library(kestrova)
options(kestrova.progress = FALSE)

# Processor time (user + system) of this process: on a shared machine it
# does not count the time spent waiting for a core.
cpu_time <- function() {
  t <- proc.time()
  t[["user.self"]] + t[["sys.self"]]
}

# Processor seconds of one call.
once_cpu <- function(f) {
  start <- cpu_time()
  f()
  cpu_time() - start
}

# Median seconds per call of each function, interleaved: every repetition
# times each method once (repeating a fast call until it has run 0.05 s).
time_calls <- function(calls, repetitions) {
  once <- function(f) {
    count <- 0L
    start <- cpu_time()
    repeat {
      f()
      count <- count + 1L
      spent <- cpu_time() - start
      if (spent >= 0.05) return(spent / count)
    }
  }
  times <- matrix(NA_real_, repetitions, length(calls),
                  dimnames = list(NULL, names(calls)))
  for (r in seq_len(repetitions)) {
    for (m in names(calls)) times[r, m] <- once(calls[[m]])
  }
  apply(times, 2, stats::median)
}

# A bootstrap-t confidence band in vectorised R: multinomial weights from
# sample.int(), weighted moments by matrix products, row maxima by max.col().
r_confidence_band <- function(x, level, B) {
  G <- nrow(x)
  n <- ncol(x)
  picks <- sample.int(n, n * B, replace = TRUE)
  w <- matrix(tabulate(picks * B + (seq_len(B) - B), n * B) / n, B, n)
  center <- rowMeans(x)
  means <- tcrossprod(w, x)                             # B x G
  second <- tcrossprod(w, x * x)
  scale <- sqrt(pmax(second - means * means, 0) / (n - 1))
  ridge <- sqrt(.Machine$double.eps) * stats::sd(as.vector(x))
  z <- abs(sweep(means, 2, center)) / pmax(scale, ridge)
  statistics <- z[cbind(seq_len(B), max.col(z, "first"))]
  critical <- sort(statistics)[ceiling(level * B)]
  s <- pmax(sqrt(rowSums((x - center)^2) / (n - 1) / n), ridge)
  list(lower = center - critical * s, upper = center + critical * s)
}

all_shapes <- list(
  c(40, 10, 1000), c(40, 40, 1000), c(365, 35, 3000), c(200, 500, 300),
  c(1000, 1000, 30), c(100, 100, 10000)
)
shapes <- if (!sequential_section) list() else all_shapes[chosen]

# The compiled statistics of a calibration of `outer` resamples with
# `inner` replicates each, on weights drawn beforehand in batches of 100
# outer resamples as the bands draw them (multinomial inner rows; the
# Bayesian ones cost the same statistics): the confidence band's one call
# on the outer resamples and one per outer resample on its inner
# replicates, the prediction band's one call on each.
calibration_calls <- function(x, ridge, outer, inner) {
  n <- ncol(x)
  if (outer == 0 || inner == 0) {
    # not calibrated: nothing to time
    return(list(confidence = function() NULL, prediction = function() NULL))
  }
  design <- getFromNamespace("calibration_batch_design", "kestrova")
  batches <- lapply(seq_len(ceiling(outer / 100)), function(j) {
    size <- min(100L, outer - (j - 1L) * 100L)
    design(n, "multinomial", size, inner, 1L, j)
  })
  outer_rows <- do.call(rbind, lapply(batches, `[[`, "outer"))
  inner_rows <- do.call(rbind, lapply(batches, `[[`, "inner"))
  rm(batches)
  inner_of <- lapply(seq_len(outer), function(b) {
    inner_rows[(b - 1) * inner + seq_len(inner), , drop = FALSE]
  })
  means <- x %*% t(outer_rows)
  mu <- rowMeans(x)
  list(
    confidence = function() {
      kestrova:::confidence_statistics(x, mu, outer_rows, ridge)
      for (b in seq_len(outer)) {
        kestrova:::confidence_statistics(x, means[, b], inner_of[[b]], ridge)
      }
    },
    prediction = function() {
      kestrova:::prediction_statistics(x, outer_rows, ridge)
      kestrova:::prediction_statistics(x, inner_rows, ridge)
    }
  )
}

# The R work a band cannot leave out, however its R code is written, as
# long as the compiled library offers only the two statistics: drawing the
# weights of its B replicates and, where it calibrates, of its outer
# resamples and their inner replicates (in batches of 100, with the weights
# of `type`), and the passes over the curves that look for missing values
# and give the mean and variance at every grid point. Band / all statistics
# cannot fall below (all statistics + this) / all statistics.
floor_work <- function(x, B, outer, inner, type) {
  n <- ncol(x)
  design <- getFromNamespace("calibration_batch_design", "kestrova")
  function() {
    bootstrap_weights(n, B, type)
    for (j in seq_len(outer %/% 100)) {
      design(n, type, 100L, inner, 1L, j)
    }
    anyNA(x)
    rowMeans(x)
    rowMeans(x * x)
  }
}

set.seed(1)
rows <- list()
for (shape in shapes) {
  G <- shape[1]; n <- shape[2]; B <- shape[3]
  x <- matrix(rnorm(G * n), G, n) + sin(seq_len(G) / 20)
  mu <- rowMeans(x)
  w <- bootstrap_weights(n, B)
  ridge <- sqrt(.Machine$double.eps) * sd(as.vector(x))
  # the calibration's size as the bands choose it for these curves
  conf_probe <- confidence_band(x, B = B)$calibration
  pred_probe <- prediction_band(x, B = B, screening = FALSE)$calibration
  conf_calibrated <- conf_probe$outer > 0
  pred_calibrated <- pred_probe$outer > 0
  conf_calibration <- calibration_calls(x, ridge, conf_probe$outer, conf_probe$inner)
  pred_calibration <- calibration_calls(x, ridge, pred_probe$outer, pred_probe$inner)
  # the prediction band's default weights below 15 curves are Bayesian
  pred_type <- if (n < 15) "bayesian" else "multinomial"
  conf_floor <- floor_work(x, B, conf_probe$outer, conf_probe$inner, "multinomial")
  pred_floor <- floor_work(x, B, pred_probe$outer, pred_probe$inner, pred_type)
  t <- time_calls(c(
    list(
      weights = function() bootstrap_weights(n, B),
      conf_stat = function() kestrova:::confidence_statistics(x, mu, w, ridge),
      conf_band = function() confidence_band(x, B = B),
      pred_stat = function() kestrova:::prediction_statistics(x, w, ridge),
      pred_band = function() prediction_band(x, B = B, screening = FALSE),
      r_band = function() r_confidence_band(x, 0.95, B),
      conf_floor = conf_floor, pred_floor = pred_floor
    ),
    if (conf_calibrated) list(conf_calib = conf_calibration$confidence),
    if (pred_calibrated) list(pred_calib = pred_calibration$prediction)
  ), repetitions)
  # the screening of 500 or 1000 curves takes tens of seconds: timed once,
  # and only with --screening-all beyond 100 curves
  screened <- if (n <= 100 || screening_all) {
    once_cpu(function() prediction_band(x, B = B))
  } else {
    NA_real_
  }
  conf_all <- t[["conf_stat"]] +
    if (conf_calibrated) t[["conf_calib"]] else 0
  pred_all <- t[["pred_stat"]] +
    if (pred_calibrated) t[["pred_calib"]] else 0
  us <- 1e6 * t / B
  message(sprintf("%d x %d x %d done (%.0f s of processor time so far)",
                  G, n, B, cpu_time()))
  rows[[length(rows) + 1]] <- data.frame(
    shape = sprintf("%d x %d x %d", G, n, B),
    weights = us[["weights"]],
    conf_stat = us[["conf_stat"]], conf_all = 1e6 * conf_all / B,
    conf_band = us[["conf_band"]],
    conf_ratio = t[["conf_band"]] / t[["conf_stat"]],
    conf_ratio_all = t[["conf_band"]] / conf_all,
    pred_stat = us[["pred_stat"]], pred_all = 1e6 * pred_all / B,
    pred_band = us[["pred_band"]],
    pred_ratio = t[["pred_band"]] / t[["pred_stat"]],
    pred_ratio_all = t[["pred_band"]] / pred_all,
    pred_screened = 1e6 * screened / B,
    conf_floor = (conf_all + t[["conf_floor"]]) / conf_all,
    pred_floor = (pred_all + t[["pred_floor"]]) / pred_all,
    r_band = us[["r_band"]],
    r_ratio = t[["r_band"]] / t[["conf_band"]]
  )
}
table <- do.call(rbind, rows)

markdown <- function(table) {
  cells <- vapply(table, function(column) {
    if (is.numeric(column)) {
      formatC(column, digits = 3, format = "fg")
    } else {
      as.character(column)
    }
  }, character(nrow(table)))
  cells <- matrix(cells, nrow(table))
  lines <- c(
    paste("|", paste(names(table), collapse = " | "), "|"),
    paste("|", paste(rep("---", ncol(table)), collapse = " | "), "|"),
    apply(cells, 1, function(r) paste("|", paste(r, collapse = " | "), "|"))
  )
  cat(lines, sep = "\n")
}
if (sequential_section) {
  cat("Microseconds of processor time per replicate (G x n x B), medians of",
      repetitions,
      "interleaved runs. *_stat: the band's own B compiled statistics on a",
      "weight matrix drawn beforehand; *_all: all compiled statistic calls",
      "of the band, with those of its calibration (the sizes the bands",
      "choose; confidence: n < 100, prediction: n < 15 only);",
      "pred_band without, pred_screened with the screening of the curves",
      "(one call; NA: not timed, see --screening-all);",
      "*_band: the whole call; *_ratio: band / own statistics; *_ratio_all:",
      "band / all compiled statistics; *_floor: the least band / all",
      "statistics ratio that R code can reach (all statistics plus drawing",
      "every weight and three passes over the curves, over all statistics);",
      "r_band: a confidence band in vectorised R, r_ratio: r_band /",
      "conf_band.",
      "\n\n")
  markdown(table)
}

if (parallel_section) {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("The parallel section needs the future package.")
  }
  problems <- list(
    list(fn = "confidence_band", shape = c(40, 40, 1000)),
    list(fn = "prediction_band", shape = c(40, 40, 1000)),
    list(fn = "confidence_band", shape = c(500, 100, 20000)),
    list(fn = "prediction_band", shape = c(500, 100, 20000)),
    list(fn = "confidence_band", shape = c(2000, 300, 40000))
  )
  old_plan <- future::plan(future::multisession, workers = 2)
  load <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)
  rows <- list()
  for (problem in problems) {
    G <- problem$shape[1]; n <- problem$shape[2]; B <- problem$shape[3]
    x <- matrix(rnorm(G * n), G, n) + sin(seq_len(G) / 20)
    f <- get(problem$fn)
    # "auto": kestrova decides; "forced": futures taken to cost nothing
    run <- function(mode) {
      old <- options(kestrova.future_cost = if (mode == "forced") 0)
      on.exit(options(old))
      set.seed(1)
      start <- proc.time()[["elapsed"]]
      band <- f(x, B = B, parallel = mode != "sequential")
      list(seconds = proc.time()[["elapsed"]] - start, band = band)
    }
    invisible(run("forced")) # workers load the package
    big <- as.double(G) * n * B > 1e9
    times <- list()
    before <- load()
    for (r in seq_len(if (big) 1 else 3)) {
      for (mode in c("sequential", "auto", "forced")) {
        times[[mode]] <- c(times[[mode]], run(mode)$seconds)
      }
    }
    same <- identical(run("sequential")$band$statistics,
                      run("forced")$band$statistics)
    t <- vapply(times, median, 0)
    rows[[length(rows) + 1]] <- data.frame(
      band = problem$fn, shape = sprintf("%d x %d x %d", G, n, B),
      sequential_s = t[["sequential"]], auto_s = t[["auto"]],
      forced_s = t[["forced"]],
      auto_speedup = t[["sequential"]] / t[["auto"]],
      forced_speedup = t[["sequential"]] / t[["forced"]],
      identical = same, load = before
    )
  }
  future::plan(old_plan)
  cat("\nTwo-worker multisession plan against the sequential run: elapsed",
      "seconds (median of 3, one run for the largest problem). auto: the",
      "package decides whether futures pay off; forced: futures always",
      "used. identical: same statistics for the same seed. load: the",
      "machine's load average before the runs (2 cores: above about 1,",
      "workers compete with other processes).\n\n")
  markdown(do.call(rbind, rows))
}
