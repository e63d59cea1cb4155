# Matrices without dimension names make as_curves() say how it read them;
# the tests build many such matrices, so the line is kept quiet here and
# tested where it is the point (test-layouts.R puts the default back).
withr::local_options(
  list(kestrova.verbose = FALSE),
  .local_envir = testthat::teardown_env()
)
