#!/usr/bin/env bash
# Builds the source tarball and runs `R CMD check --as-cran` on it, the way
# CRAN would, less the checks that need a network (the incoming-feasibility
# checks and the time-server lookup of the future-timestamps check, which then
# compares with the local clock).
# Passes only with Status: OK (no errors, warnings or notes).
#
# The PDF manual is built with R_RD4PDF=times,hyper: R's default also asks for
# the Inconsolata LaTeX font, which on Debian comes only with the 500 MB
# texlive-fonts-extra package.  The manual is the same apart from the
# typewriter font.
#
# Usage (from anywhere): bash tools/check.sh      Output: ends with "check: OK"
# or "check: FAILED"; the full log is kept in $KESTROVA_CHECK_DIR (default: a
# temporary directory, printed at the end).
set -uo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
work="${KESTROVA_CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kestrova-check-XXXXXX")}"
mkdir -p "$work"

fail() {
  echo "check: $*"
  echo "check: FAILED (logs in $work)"
  exit 1
}

cd "$work" || fail "cannot enter $work"
echo "== R CMD build"
R CMD build --no-manual "$src" > build.log 2>&1 || { cat build.log; fail "R CMD build failed"; }
tarball="$(ls -t kestrova_*.tar.gz | head -n 1)"
[ -n "$tarball" ] || fail "no tarball was built"

# A suggested package that could not be installed (install-deps.sh reports
# it) leaves its tests skipped rather than failing the check.
echo "== R CMD check --as-cran $tarball"
_R_CHECK_CRAN_INCOMING_=false \
_R_CHECK_CRAN_INCOMING_REMOTE_=false \
_R_CHECK_SYSTEM_CLOCK_=false \
_R_CHECK_FORCE_SUGGESTS_=false \
R_RD4PDF="times,hyper" \
  R CMD check --as-cran "$tarball" > check.log 2>&1
status=$?
cat check.log

rcheck="$work/kestrova.Rcheck"
# The compiled code must have been built without floating-point contraction.
if ! grep -q -- "-ffp-contract=off" "$rcheck/00install.out" 2>/dev/null; then
  fail "the package was not compiled with -ffp-contract=off"
fi
[ "$status" -eq 0 ] || fail "R CMD check exited with status $status"
grep -q "^Status: OK$" check.log || fail "R CMD check reported problems"

# configure writes src/Makevars from src/Makevars.in; the copy kept in the
# source tree must be what it writes (for gcc and clang).
mkdir -p "$work/configure/src"
cp "$src/configure" "$work/configure/" &&
  cp "$src/src/Makevars.in" "$work/configure/src/" ||
  fail "cannot copy configure and src/Makevars.in"
(cd "$work/configure" && sh ./configure > configure.log 2>&1) ||
  fail "configure failed (log in $work/configure)"
cmp -s "$work/configure/src/Makevars" "$src/src/Makevars" ||
  fail "src/Makevars is out of step with src/Makevars.in (run ./configure)"

echo "check: OK (logs in $work)"
