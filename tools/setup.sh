#!/usr/bin/env bash
# Installs what kestrova needs, builds and installs the package, and runs a
# short example. Run from anywhere; works on a machine that has only R.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
R CMD INSTALL --no-multiarch --preclean .
Rscript tools/demo.R
