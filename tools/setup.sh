#!/usr/bin/env bash
# Installs what kestrova needs and is missing (tools/install-deps.sh: Rcpp and
# dqrng >= 0.4.0, from Debian's r-cran-* packages where those are recent
# enough, otherwise from CRAN), builds and installs the package, and runs a
# short example (tools/demo.R, base graphics only). Run from anywhere; works
# on a machine that has only R and a C++ compiler. The packages the tests and
# the vignette need come with the test command, `Rscript tools/run-tests.R`.
set -euo pipefail
cd "$(dirname "$0")/.."
# every core for the compiles, unless the caller chose otherwise
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 1)}"
bash tools/install-deps.sh
R CMD INSTALL --no-multiarch --preclean .
Rscript tools/demo.R
