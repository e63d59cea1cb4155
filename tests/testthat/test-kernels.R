# The blocked, vectorised kernels against the literal reference, on shapes
# and values chosen to reach every branch (see helper-kernels.R), on the
# widest path this build runs here and on every narrower path the package
# can be built with.

conf <- function(...) kestrova:::confidence_statistics(...)
pred <- function(...) kestrova:::prediction_statistics(...)

reference_results <- local({
  cached <- NULL
  function() {
    if (is.null(cached)) {
      cached <<- kernel_results(kernel_cases(), ref_confidence, ref_prediction)
    }
    cached
  }
})

expect_same_results <- function(results, expected, label) {
  expect_identical(length(results), length(expected))
  for (i in seq_along(expected)) {
    for (stat in c("confidence", "prediction")) {
      got <- results[[i]][[stat]]
      want <- expected[[i]][[stat]]
      same <- identical(got, want, num.eq = FALSE)
      expect_true(same, label = sprintf("%s, case %d, %s statistic", label, i, stat))
    }
  }
}

test_that("every case equals the literal reference bit for bit", {
  expect_same_results(kernel_results(kernel_cases(), conf, pred),
                      reference_results(), "this build")
})

test_that("near ties between grid points are decided exactly", {
  set.seed(99)
  for (G in rep(c(8, 33, 64, 65, 300), 4)) {
    tie <- near_tie_case(G, 7)
    expect_bits(pred(tie$x, tie$w, tie$ridge), ref_prediction(tie$x, tie$w, tie$ridge))
    expect_bits(conf(tie$x, numeric(G), tie$w, tie$ridge),
                ref_confidence(tie$x, numeric(G), tie$w, tie$ridge))
  }
})

test_that("the same replicate gives the same result in every position of a block", {
  set.seed(3)
  x <- random_curves(37, 6, non_finite = 1)
  row <- random_weights(1, 6)
  mu <- stats::rnorm(37)
  for (B in 1:9) {
    w <- row[rep(1, B), , drop = FALSE]
    expect_bits(conf(x, mu, w, 1e-9), rep(conf(x, mu, row, 1e-9), B))
    expect_bits(pred(x, w, 1e-9), pred(x, row, 1e-9)[rep(1, B), , drop = FALSE])
  }
})

test_that("weight rows are judged in row order across replicate blocks", {
  x <- matrix(stats::rnorm(30), 10, 3)
  good <- c(0.2, 0.3, 0.5)
  cases <- list(
    # bad row, earlier bad row in the same block, or in an earlier block
    list(bad = list(`6` = c(0.5, 0.5, 0.5)), msg = "Each row of boot_weights must sum to one."),
    list(bad = list(`6` = c(0.5, -0.5, 1)), msg = "boot_weights must be finite and nonnegative."),
    list(bad = list(`2` = c(0.5, 0.5, 0.5), `3` = c(NA, 0.5, 0.5)),
         msg = "Each row of boot_weights must sum to one."),
    list(bad = list(`2` = c(NaN, 0.5, 0.5), `3` = c(0.1, 0.1, 0.1)),
         msg = "boot_weights must be finite and nonnegative."),
    list(bad = list(`4` = c(0.1, 0.1, 0.1), `5` = c(-1, 1, 1)),
         msg = "Each row of boot_weights must sum to one."),
    list(bad = list(`4` = c(Inf, 0, 0), `9` = c(0.1, 0.1, 0.1)),
         msg = "boot_weights must be finite and nonnegative."),
    list(bad = list(`9` = c(0.3, 0.3, 0.3)), msg = "Each row of boot_weights must sum to one.")
  )
  for (case in cases) {
    w <- matrix(good, 9, 3, byrow = TRUE)
    for (i in names(case$bad)) w[as.integer(i), ] <- case$bad[[i]]
    expect_error(conf(x, numeric(10), w, 1), case$msg, fixed = TRUE)
    expect_error(pred(x, w, 1), case$msg, fixed = TRUE)
    expect_error(ref_prediction(x, w, 1), case$msg, fixed = TRUE)
    # with no grid points the rows are still judged, in the same order
    expect_error(pred(x[0, ], w, 1), case$msg, fixed = TRUE)
  }
})

# Builds the package from this source tree with the kernels capped at `path`
# into a temporary library, computes every case there in a fresh R process,
# and returns the results.  NULL when the source tree is not at hand.
capped_build_results <- function(path, cases) {
  root <- normalizePath(test_path("..", ".."), mustWork = FALSE)
  if (!file.exists(file.path(root, "src", "band_kernels.h"))) return(NULL)
  r_bin <- file.path(R.home("bin"), "R")
  work <- tempfile("kestrova-path-")
  source_dir <- file.path(work, "kestrova")
  lib <- file.path(work, "lib")
  dir.create(source_dir, recursive = TRUE)
  dir.create(lib)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  for (part in c("DESCRIPTION", "NAMESPACE", "R", "src")) {
    file.copy(file.path(root, part), source_dir, recursive = TRUE)
  }
  unlink(list.files(file.path(source_dir, "src"), pattern = "[.](o|so|dll)$",
                    full.names = TRUE))
  for (makevars in file.path(source_dir, "src", c("Makevars", "Makevars.win"))) {
    if (!file.exists(makevars)) next
    lines <- readLines(makevars)
    lines <- sub("^PKG_CPPFLAGS = (.*)$",
                 sprintf("PKG_CPPFLAGS = \\1 -DKESTROVA_KERNEL_PATH=%s", path), lines)
    writeLines(lines, makevars)
  }
  log <- file.path(work, "install.log")
  status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "--no-docs",
                             "--no-test-load", paste0("--library=", shQuote(lib)),
                             shQuote(source_dir)),
                    stdout = log, stderr = log)
  if (status != 0) stop("building with ", path, " failed:\n",
                        paste(readLines(log), collapse = "\n"))
  input <- file.path(work, "cases.rds")
  output <- file.path(work, "results.rds")
  helper <- file.path(work, "helper-kernels.R")
  file.copy(test_path("helper-kernels.R"), helper)
  saveRDS(cases, input)
  script <- file.path(work, "run.R")
  writeLines(c(
    sprintf("library(kestrova, lib.loc = %s)", deparse(lib)),
    sprintf("source(%s)", deparse(helper)),
    sprintf("cases <- readRDS(%s)", deparse(input)),
    "results <- kernel_results(cases,",
    "  function(...) kestrova:::confidence_statistics(...),",
    "  function(...) kestrova:::prediction_statistics(...))",
    sprintf("saveRDS(results, %s)", deparse(output))
  ), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script),
                    stdout = log, stderr = log)
  if (status != 0) stop("running the ", path, " build failed:\n",
                        paste(readLines(log), collapse = "\n"))
  readRDS(output)
}

test_that("the portable and AVX2 paths give the same bits", {
  skip_on_cran()
  skip_if_not(file.exists(file.path(R.home("bin"), "R")), "R is not at hand")
  cases <- kernel_cases()
  for (path in c("KESTROVA_PATH_BASELINE", "KESTROVA_PATH_AVX2")) {
    results <- capped_build_results(path, cases)
    if (is.null(results)) skip("the package source tree is not at hand")
    expect_same_results(results, reference_results(), path)
  }
})
