# Sourced by the benchmark scripts (run from the top of the source tree):
# the library that holds the kestrova they time. `lib` is a library given
# by the caller (a --lib=<library> argument or an environment variable);
# when it is empty, this source tree is installed into a temporary library.
bench_library <- function(lib = character()) {
  if (length(lib) == 1 && nzchar(lib)) {
    return(lib)
  }
  lib <- tempfile("kestrova-bench-lib-")
  dir.create(lib)
  status <- system2(
    file.path(R.home("bin"), "R"),
    c("CMD", "INSTALL", "--no-multiarch", "--preclean",
      paste0("--library=", lib), "."),
    stdout = FALSE, stderr = FALSE
  )
  if (status != 0) stop("R CMD INSTALL failed")
  lib
}
