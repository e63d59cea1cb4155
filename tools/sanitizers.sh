#!/usr/bin/env bash
# Builds kestrova with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the test suite against that build. Any sanitizer report fails the run.
#
# R itself is not built with ASan, so the package alone is instrumented (the
# flags go through a temporary R_MAKEVARS_USER file; ~/.R/Makevars is left
# alone) and gcc's ASan runtime is preloaded into R (so the load test of R CMD
# INSTALL, which runs without it, is skipped). Leak detection is off:
# R does not free everything at exit; tools/valgrind.sh looks at leaks.
#
# Usage: bash tools/sanitizers.sh [source-dir]    (default: this source tree)
# Ends with "sanitizers: OK" or "sanitizers: FAILED"; exit status 0 or 1.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tools/instrumented-build.sh"
instrumented_setup sanitizers "${1:-$here}"

CXX="$(R CMD config CXX17)"
case "$CXX" in
  *g++*|*gcc*) ;;
  *) fail "needs gcc's C++ compiler (R uses: $CXX)" ;;
esac
libasan="$(${CXX%% *} -print-file-name=libasan.so)"
[ -e "$libasan" ] || fail "gcc's libasan.so not found"

san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
echo "== building kestrova with $san"
instrumented_install "CXXFLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = -fsanitize=address,undefined" --no-test-load
grep -q -- "-fsanitize=address,undefined" "$work/install.log" ||
  fail "the build did not use the sanitizer flags"
grep -q -- "-ffp-contract=off" "$work/install.log" ||
  fail "the build did not use -ffp-contract=off"

echo "== running the tests with $libasan preloaded"
instrumented_tests 40 env LD_PRELOAD="$libasan" \
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=23:detect_odr_violation=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=24" \
  Rscript tools/run-tests.R

if grep -qE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$work/tests.log"; then
  grep -nE -A30 "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" | head -n 80
  fail "sanitizer reports (above)"
fi
instrumented_passed
