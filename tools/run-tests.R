# Installs the package from this source tree into a temporary library and
# runs its testthat suite. Ends with one line "N passed, N failed" and exits
# non-zero when anything failed.
#
# Usage (from the top of the source tree): Rscript tools/run-tests.R [filter]
#
# First it installs what the tests need and is missing (tools/install-deps.sh
# --tests: Rcpp, dqrng, testthat, future, ggplot2, knitr, rmarkdown and the
# optional fda, fda.usc, funData and tf, whose tests skip when one cannot be
# installed); KESTROVA_INSTALL_DEPS=false skips that step.
#
# The test that rebuilds the package capped at each kernel path (minutes)
# runs unless KESTROVA_TEST_KERNEL_BUILDS=false.
#
# With KESTROVA_TEST_LIB set to a library that already holds kestrova (say,
# one built with sanitizers), that build is tested instead and nothing is
# installed, neither kestrova nor what the tests need.
lib <- Sys.getenv("KESTROVA_TEST_LIB")
if (!nzchar(lib) && Sys.getenv("KESTROVA_INSTALL_DEPS") != "false") {
  status <- system2("bash", c("tools/install-deps.sh", "--tests"))
  if (status != 0) {
    cat("0 passed, 1 failed\n")
    quit(status = 1)
  }
  # a personal library that the install has just created
  user <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]])
  .libPaths(c(user[dir.exists(user)], .libPaths()))
}
if (!nzchar(lib)) {
  lib <- tempfile("kestrova-lib-")
  dir.create(lib)
  status <- system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--no-multiarch", "--preclean", paste0("--library=", lib), ".")
  )
  if (status != 0) {
    cat("0 passed, 1 failed\n")
    quit(status = 1)
  }
}
.libPaths(c(lib, .libPaths()))
Sys.setenv(R_LIBS = paste(c(lib, Sys.getenv("R_LIBS")), collapse = .Platform$path.sep))
# Not a CRAN check: also run the tests that rebuild the package with each
# kernel path (as devtools::test() would).
if (Sys.getenv("NOT_CRAN") == "") Sys.setenv(NOT_CRAN = "true")

# An optional argument runs only the test files whose names match it (as
# testthat's `filter`), e.g. `Rscript tools/run-tests.R large-index`.
filter <- commandArgs(trailingOnly = TRUE)
filter <- if (length(filter)) filter[1] else NULL

results <- testthat::test_dir(
  "tests/testthat",
  package = "kestrova",
  filter = filter,
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
)

outcomes <- unlist(lapply(results, function(test) {
  vapply(test$results, function(e) class(e)[1], character(1))
}))
passed <- sum(outcomes == "expectation_success")
failed <- sum(outcomes %in% c("expectation_failure", "expectation_error"))
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1 else 0)
