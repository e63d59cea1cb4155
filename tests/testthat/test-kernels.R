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
  for (G in rep(c(8, 33, 64, 65, 300, 1100), 4)) {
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
# (and the given further -D definitions) into a temporary library, computes
# every case there in a fresh R process, and returns the results, the install
# log and the kernel symbols of the library.  NULL when the source tree is
# not at hand.
capped_build_results <- function(path, cases, defines = character()) {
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
  capped <- 0
  for (makevars in file.path(source_dir, "src", c("Makevars", "Makevars.win"))) {
    if (!file.exists(makevars)) next
    lines <- readLines(makevars)
    changed <- sub("^PKG_CPPFLAGS = (.*)$",
                   sprintf("PKG_CPPFLAGS = \\1 -DKESTROVA_KERNEL_PATH=%s%s", path,
                           paste(sprintf(" -D%s", defines), collapse = "")), lines)
    capped <- capped + sum(changed != lines)
    writeLines(changed, makevars)
  }
  if (capped == 0) stop("no PKG_CPPFLAGS line in src/Makevars to cap at ", path)
  log <- file.path(work, "install.log")
  status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "--no-docs",
                             "--no-test-load", paste0("--library=", shQuote(lib)),
                             shQuote(source_dir)),
                    stdout = log, stderr = log)
  if (status != 0) stop("building with ", path, " failed:\n",
                        paste(readLines(log), collapse = "\n"))
  install_log <- readLines(log)
  library_file <- file.path(lib, "kestrova", "libs",
                            paste0("kestrova", .Platform$dynlib.ext))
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
  list(results = readRDS(output), log = install_log,
       symbols = kernel_symbols(library_file))
}

# The demangled names of the compiled kernels in a built library (the
# instruction-set namespaces avx2:: and avx512:: hold one each), or NULL
# when nm is not at hand.
kernel_symbols <- function(library_file) {
  nm <- Sys.which("nm")
  if (!nzchar(nm) || !file.exists(library_file)) return(NULL)
  out <- suppressWarnings(system2(nm, c("-C", shQuote(library_file)),
                                  stdout = TRUE, stderr = FALSE))
  grep("kestrova::(baseline|avx2|avx512)::", out, value = TRUE)
}

# The compile commands of the package's own sources in an install log.
compile_lines <- function(log) {
  grep("-c [A-Za-z_]+[.]cpp", log, value = TRUE)
}

test_that("the portable and AVX2 paths, short prediction tiles and short weight chunks give the same bits", {
  skip_on_cran()
  skip_unless_kernel_builds()
  skip_if_not(file.exists(file.path(R.home("bin"), "R")), "R is not at hand")
  cases <- kernel_cases()
  # which instruction-set namespaces each capped build must and must not
  # contain; prediction tiles of 64 grid points put many tile boundaries
  # (and a running maximum carried across them) in the short grids, and
  # weights gathered whole up to 16 curves and in chunks of 8 above, many
  # chunk boundaries (and sums carried across them) in the cases with few
  # curves
  builds <- list(
    list(path = "KESTROVA_PATH_BASELINE", present = "baseline", absent = c("avx2", "avx512")),
    list(path = "KESTROVA_PATH_AVX2", present = c("baseline", "avx2"), absent = "avx512"),
    list(path = "KESTROVA_PATH_BASELINE", present = "baseline", absent = c("avx2", "avx512"),
         defines = c("KESTROVA_PREDICTION_TILE=64", "KESTROVA_WHOLE_WEIGHTS=16",
                     "KESTROVA_WEIGHT_CHUNK=8")),
    list(path = "KESTROVA_PATH_AVX512", present = character(), absent = character(),
         defines = c("KESTROVA_PREDICTION_TILE=64", "KESTROVA_WHOLE_WEIGHTS=16",
                     "KESTROVA_WEIGHT_CHUNK=8"))
  )
  for (build in builds) {
    path <- build$path
    label <- paste(c(path, build$defines), collapse = " ")
    built <- capped_build_results(path, cases, build$defines)
    if (is.null(built)) skip("the package source tree is not at hand")
    # the cap reached every compile command ...
    commands <- compile_lines(built$log)
    expect_gt(length(commands), 0)
    for (flag in paste0("-D", c(paste0("KESTROVA_KERNEL_PATH=", path), build$defines))) {
      expect_true(all(grepl(flag, commands, fixed = TRUE)),
                  label = paste(flag, "in every compile command"))
    }
    # ... and the wider kernels are not in the library
    if (!is.null(built$symbols)) {
      for (ns in build$present) {
        expect_true(any(grepl(paste0("kestrova::", ns, "::"), built$symbols, fixed = TRUE)),
                    label = paste(label, "build has", ns, "kernels"))
      }
      for (ns in build$absent) {
        expect_false(any(grepl(paste0("kestrova::", ns, "::"), built$symbols, fixed = TRUE)),
                     label = paste(label, "build has no", ns, "kernels"))
      }
    }
    expect_same_results(built$results, reference_results(), label)
  }
})

test_that("the default build contains the AVX2 and AVX-512 kernels on x86-64 Linux with gcc", {
  skip_on_cran()
  skip_if_not(R.version$arch == "x86_64" && R.version$os == "linux-gnu", "x86-64 Linux only")
  cxx <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"),
                          stdout = TRUE, stderr = FALSE), error = function(e) "")
  skip_if(any(grepl("clang", cxx)), "clang builds the portable kernels only")
  library_file <- system.file("libs", paste0("kestrova", .Platform$dynlib.ext),
                              package = "kestrova")
  symbols <- kernel_symbols(library_file)
  skip_if(is.null(symbols), "nm is not at hand")
  for (ns in c("baseline", "avx2", "avx512")) {
    expect_true(any(grepl(paste0("kestrova::", ns, "::"), symbols, fixed = TRUE)),
                label = paste("default build has", ns, "kernels"))
  }
})

test_that("a call with no replicates returns at once, whatever the grid", {
  skip_on_cran()
  # 2^28 grid points and no curves: the curves matrix is empty, and any
  # working array of the grid's length (2 GiB per array of doubles) would
  # show as an allocation failure or a long pause
  huge <- matrix(0, 2^28, 0)
  expect_identical(pred(huge, matrix(0, 0, 0), 1), matrix(0, 0, 0))
})

# Growth of the peak resident memory (KiB) of a fresh R process over one
# call of `call_text`, after `setup_text` has built (and touched) the inputs
# and the peak has been brought down to the resident memory, so that no
# earlier peak hides any of the call's.
call_peak_growth <- function(setup_text, call_text) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(
    sprintf("library(kestrova, lib.loc = %s)", deparse(dirname(find.package("kestrova")))),
    "hwm <- function() as.numeric(gsub('[^0-9]', '',",
    "  grep('^VmHWM:', readLines('/proc/self/status'), value = TRUE)))",
    setup_text,
    "invisible(gc())",
    "invisible(hwm())",
    "try(cat('5', file = '/proc/self/clear_refs'), silent = TRUE)",
    "before <- hwm()",
    paste0("result <- ", call_text),
    "cat(hwm() - before, '\n')"
  ), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE)
  as.numeric(utils::tail(out, 1))
}

test_that("the working memory of a call on a long grid or with many curves stays small", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"), "needs Linux's /proc")
  skip_if(nzchar(Sys.getenv("KESTROVA_MEMORY_TOOL")), "memory tools change the footprint")
  # 2^22 grid points, two curves: x is 64 MiB, one array of G doubles 32 MiB.
  # Neither statistic needs such an array: both go tile by tile.
  setup <- c("G <- 2^22", "x <- matrix(stats::rnorm(2 * G), G, 2)", "mu <- numeric(G)",
             "w1 <- rbind(c(0.5, 0.5))", "w4 <- w1[rep(1, 4), ]")
  for (call in c("kestrova:::confidence_statistics(x, mu, w4, 1)",
                 "kestrova:::prediction_statistics(x, w1, 1)",
                 "kestrova:::prediction_statistics(x, w4, 1)")) {
    expect_lt(call_peak_growth(setup, call), 8 * 1024, label = call)
  }
  # 2^21 curves on two grid points: the weights of a block gathered whole
  # would take 64 MiB; the prediction statistic's result takes 16 MiB.
  setup <- c("n <- 2^21", "x <- matrix(stats::rnorm(2 * n), 2, n)",
             "mu <- numeric(2)", "w1 <- matrix(1 / n, 1, n)")
  expect_lt(call_peak_growth(setup, "kestrova:::confidence_statistics(x, mu, w1, 1)"),
            8 * 1024)
  expect_lt(call_peak_growth(setup, "kestrova:::prediction_statistics(x, w1, 1)"),
            (16 + 8) * 1024)
})
