# Time and peak memory of confidence_band() and prediction_band() from a
# thousand to a million curves, with the compiled statistics' own time for
# reference. One fresh Rscript process (under nice) per cell, one at a time:
#
# * curves: n standard Gaussian curves on G grid points (white noise, made
#   in place: rnorm() with its dimensions set, no copy);
# * time: elapsed and CPU (user + system) seconds of the call alone;
# * memory: the growth of the peak resident set (VmHWM in /proc/self/status,
#   Linux only) over the call, from the resident set after the curves are
#   made (the peak is reset there through /proc/self/clear_refs);
# * "compiled": the band's compiled statistics over the same B replicates,
#   in the chunks the band uses, their results dropped: the time with the
#   drawing of the weights, and the CPU time of the compiled calls alone;
# * "screening": the prediction band's screening of its curves alone
#   (its share of the prediction band's time).
#
# The bands use their defaults apart from B (and the arguments below).
#
# Usage (from the top of the source tree):
#   Rscript bench/bench-scale.R [--sizes=1e3,1e4,1e5,1e6] [--G=48] [--B=1000]
#     [--cells=compiled,confidence,prediction,screening] [--out=<file.md>]
#     [--lib=<library>] [--extra=<R arguments for both bands>]
#     [--screening-replicates=<R for the screening cell, extrapolated>]
# --lib uses a library that already holds kestrova; otherwise the source
# tree is installed into a temporary library. --extra, e.g.
# --extra='screening = FALSE', is pasted into both band calls.
# --screening-replicates=r times the screening with r reference replicates
# and with 2r, and extrapolates linearly to the band's own number (for
# sizes where the whole screening would take too long); 0 (default) times
# it whole. The table is printed and written to --out (default
# bench/scale-results.md), with the load average before every cell.
args <- commandArgs(trailingOnly = TRUE)
argument <- function(name, default) {
  hit <- args[startsWith(args, paste0("--", name, "="))]
  if (length(hit) == 0) default else sub("^--[^=]+=", "", hit[length(hit)])
}

# One cell in this process (called by the driver below).
if (length(args) > 0 && args[1] == "--cell") {
  lib <- args[2]
  what <- args[3]
  n <- as.numeric(args[4])
  G <- as.numeric(args[5])
  B <- as.numeric(args[6])
  extra <- args[7]
  screening_replicates <- as.numeric(args[8])
  suppressPackageStartupMessages(library(kestrova, lib.loc = lib))
  kb <- function(field) {
    as.numeric(gsub("[^0-9]", "", grep(
      paste0("^", field, ":"), readLines("/proc/self/status"),
      value = TRUE
    )))
  }
  set.seed(1)
  x <- stats::rnorm(G * n)
  dim(x) <- c(G, n)
  invisible(gc())
  cat("5", file = "/proc/self/clear_refs")
  base <- kb("VmRSS")
  code <- switch(what,
    confidence = sprintf("confidence_band(x, B = %d%s)", B, extra),
    prediction = sprintf("prediction_band(x, B = %d%s)", B, extra),
    compiled = "compiled(x, B)",
    compiled_confidence = "compiled(x, B, confidence = TRUE)",
    screening = "screening(x, screening_replicates)"
  )
  compiled <- function(x, B, confidence = FALSE) {
    n <- ncol(x)
    plan <- kestrova:::seeded_plan(n, B, "multinomial")
    chunk <- kestrova:::replicate_chunk_size(
      NULL, n, nrow(x), B, plan$block
    )
    if (!confidence && as.double(B) * n > kestrova:::pool_limit()) {
      # the chunks of a prediction band that streams its pool (R/pool.R)
      chunk <- as.integer(min(
        B, max(chunk, ceiling(kestrova:::pool_settings()$chunk / n))
      ))
    }
    moments <- kestrova:::weighted_moments(x)
    ridge <- kestrova:::default_ridge(
      x, moments$center, moments$variance, rep(TRUE, nrow(x))
    )
    inner <- 0
    for (first in seq.int(1, B, by = chunk)) {
      w <- plan$draw(min(chunk, B - first + 1), first)
      used <- system.time(
        if (confidence) {
          kestrova:::confidence_statistics(x, moments$center, w, ridge)
        } else {
          kestrova:::prediction_statistics(x, w, ridge)
        },
        gcFirst = FALSE
      )
      inner <- inner + used[["user.self"]] + used[["sys.self"]]
    }
    inner
  }
  screening <- function(x, r) {
    moments <- kestrova:::weighted_moments(x)
    ridge <- kestrova:::default_ridge(
      x, moments$center, moments$variance, rep(TRUE, nrow(x))
    )
    run <- function(replicates) {
      options <- band_options(screening_replicates = replicates)
      system.time(
        kestrova:::screen_curves(x, ridge, 0.95, options),
        gcFirst = FALSE
      )
    }
    full <- kestrova:::screening_replicates_for(ncol(x), 0.95)
    if (r == 0) {
      return(run(full))
    }
    one <- run(r)
    two <- run(2 * r)
    # linear in the replicates: the fixed part and r replicates' cost
    one + (two - one) * (full - r) / r
  }
  started <- proc.time()
  result <- eval(parse(text = code))
  used <- proc.time() - started
  peak <- kb("VmHWM")
  if (what == "screening") {
    used <- result
    result <- NA
  }
  cat(sprintf(
    "RESULT %.3f %.3f %.1f %s\n", used[["elapsed"]],
    used[["user.self"]] + used[["sys.self"]], (peak - base) / 1024,
    if (is.numeric(result) && length(result) == 1) format(result) else "NA"
  ))
  quit(status = 0)
}

if (!file.exists("/proc/self/status")) {
  cat("Peak memory: needs Linux's /proc.\n")
  quit(status = 0)
}
sizes <- as.numeric(strsplit(argument("sizes", "1e3,1e4,1e5,1e6"), ",")[[1]])
G <- as.numeric(argument("G", "48"))
B <- as.numeric(argument("B", "1000"))
cells <- strsplit(
  argument("cells", "compiled,confidence,prediction,screening"), ","
)[[1]]
out <- argument("out", "bench/scale-results.md")
extra <- argument("extra", "")
if (nzchar(extra)) {
  extra <- paste0(", ", extra)
}
replicates <- as.numeric(argument("screening-replicates", "0"))
source("bench/bench-library.R")
lib <- bench_library(argument("lib", character()))

run_cell <- function(what, n) {
  load <- readLines("/proc/loadavg")
  out <- suppressWarnings(system2(
    "nice", c(
      "-n", "10", file.path(R.home("bin"), "Rscript"), "bench/bench-scale.R",
      "--cell", shQuote(lib), what, format(n, scientific = FALSE), G, B,
      shQuote(extra), replicates
    ),
    stdout = TRUE, stderr = FALSE
  ))
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) == 0) {
    return(c(elapsed = NA, cpu = NA, mib = NA, inner = NA,
             load = strsplit(load, " ")[[1]][1]))
  }
  parts <- strsplit(line, " ")[[1]]
  c(
    elapsed = parts[2], cpu = parts[3], mib = parts[4], inner = parts[5],
    load = strsplit(load, " ")[[1]][1]
  )
}

rows <- list()
for (n in sizes) {
  for (what in cells) {
    kinds <- if (what == "compiled") {
      c("compiled", "compiled_confidence")
    } else {
      what
    }
    for (kind in kinds) {
      r <- run_cell(kind, n)
      rows[[length(rows) + 1]] <- data.frame(
        curves = format(n, big.mark = ",", scientific = FALSE),
        call = kind, elapsed = r[["elapsed"]], cpu = r[["cpu"]],
        compiled_only = if (startsWith(kind, "compiled")) r[["inner"]] else "",
        peak_mib = r[["mib"]], load = r[["load"]]
      )
      cat(paste(unlist(rows[[length(rows)]]), collapse = " | "), "\n")
    }
  }
}
table <- do.call(rbind, rows)
header <- c(
  sprintf(
    "Scale benchmark (bench/bench-scale.R): G = %g grid points, B = %g%s; %s.",
    G, B, if (nzchar(extra)) sprintf(" (%s)", sub("^, ", "", extra)) else "",
    format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")
  ),
  "",
  paste(
    "Seconds elapsed and of CPU (user + system), growth of the peak",
    "resident set over the call in MiB, and the 1-minute load average of",
    "the machine before the cell (2 cores). `compiled` is the prediction",
    "statistics over the B replicates in the band's chunks, with the",
    "weights drawn (the CPU time of the compiled calls alone in its own",
    "column), `compiled_confidence` the confidence",
    "statistics; `screening` the prediction band's screening alone",
    if (replicates > 0) {
      sprintf(
        "(extrapolated from %g and %g reference replicates)",
        replicates, 2 * replicates
      )
    } else {
      ""
    }
  ),
  "",
  "| curves | call | elapsed s | CPU s | compiled calls CPU s | peak MiB | load |",
  "|---|---|---|---|---|---|---|",
  apply(table, 1, function(r) paste0("| ", paste(r, collapse = " | "), " |"))
)
writeLines(header, out)
cat(header, sep = "\n")
