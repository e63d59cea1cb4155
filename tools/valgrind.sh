#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck, with kestrova built with
# debugging symbols, and fails on any memory error or leak report whose stack
# passes through kestrova's code.
#
# The fuzz test makes a tenth of its calls here (KESTROVA_FUZZ_SCALE): under
# valgrind R runs some 30 times slower, and every routine is still reached
# through every kind of argument. For the same reason only the test files
# that drive the compiled routines directly run here (KESTROVA_VALGRIND_TESTS,
# a testthat file filter; "." runs them all): the band functions reach the
# same two routines, and the whole suite under valgrind takes about an hour.
#
# Usage: bash tools/valgrind.sh [source-dir]     (default: this source tree)
# Ends with "valgrind: OK" or "valgrind: FAILED"; exit status 0 or 1.
# KESTROVA_VALGRIND_LOG=path keeps valgrind's log.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/tools/instrumented-build.sh"
instrumented_setup valgrind "${1:-$here}"
command -v valgrind >/dev/null 2>&1 || fail "valgrind is not installed"

echo "== building kestrova with -g -O1"
instrumented_install "CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1"

log="${KESTROVA_VALGRIND_LOG:-$work/valgrind.log}"
echo "== running the tests under valgrind (log: $log)"
instrumented_tests 5 env KESTROVA_FUZZ_SCALE="${KESTROVA_FUZZ_SCALE:-0.1}" \
  R --vanilla --no-echo -d "valgrind --tool=memcheck --leak-check=full \
      --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
      --num-callers=40 --log-file=$log" -f tools/run-tests.R \
  --args "${KESTROVA_VALGRIND_TESTS:-boundary|confidence|prediction|memory|fuzz|weights|kernels}"

# Split the log into records (blank-line separated) and keep the error and
# leak records whose stack mentions kestrova.
awk -v RS= '/kestrova\.so|band_[a-z0-9_]+\.(cpp|h)|registration\.cpp/ &&
            /Invalid|uninitialised|Uninitialised|definitely lost|indirectly lost|Mismatched|free\(\)|overlap|Syscall param/' \
  "$log" > "$work/ours.txt"
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:" "$log" | sed 's/^==[0-9]*== //'
if [ -s "$work/ours.txt" ]; then
  head -n 60 "$work/ours.txt"
  fail "memcheck reports in kestrova's code (above)"
fi
instrumented_passed
