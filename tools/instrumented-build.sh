# Shared by tools/sanitizers.sh and tools/valgrind.sh (sourced, not run): a
# scratch folder, the failure report, an install of a copy of the sources
# with extra build settings passed through R_MAKEVARS_USER (so the source tree
# and ~/.R/Makevars are left as they were), and the test run against it.

# instrumented_setup NAME SOURCE-DIR: sets $check_name, $src and $work (a
# scratch folder removed at exit).
instrumented_setup() {
  check_name="$1"
  src="$(cd "$2" && pwd)"
  work="$(mktemp -d "${TMPDIR:-/tmp}/kestrova-$check_name-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
}

# fail MESSAGE: ends the run with "NAME: FAILED" and exit status 1.
fail() {
  echo "$check_name: $*"
  echo "$check_name: FAILED"
  exit 1
}

# instrumented_install MAKEVARS [R CMD INSTALL options]: installs a copy of
# $src, built with the Makevars lines MAKEVARS, into $work/lib; the copy is
# $work/src and the install log $work/install.log.
instrumented_install() {
  local makevars="$1"
  shift
  printf '%s\n' "$makevars" > "$work/Makevars"
  mkdir -p "$work/src" "$work/lib"
  (cd "$src" && tar --exclude=.git --exclude='*.o' --exclude='*.so' -cf - .) |
    (cd "$work/src" && tar -xf -)
  if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --preclean "$@" \
        --library="$work/lib" "$work/src" > "$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "the build failed"
  fi
}

# instrumented_tests LINES COMMAND...: runs COMMAND (the test suite under the
# tool) in the copy against the build in $work/lib, with the large-memory
# tests and the capped kernel builds off (the packages those rebuild would
# not be instrumented; .ci/run runs them once in a step of their own), into
# $work/tests.log; sets $status to its exit status, and
# prints the log's last LINES lines, the suite's closing line relabelled so
# that only .ci/run's line reads as a result, and the time taken.
instrumented_tests() {
  local lines="$1" start
  shift
  start=$(date +%s)
  (
    cd "$work/src" &&
    KESTROVA_TEST_LIB="$work/lib" KESTROVA_MEMORY_TOOL="$check_name" \
    KESTROVA_TEST_LARGE=false KESTROVA_TEST_KERNEL_BUILDS=false "$@"
  ) > "$work/tests.log" 2>&1
  status=$?
  tail -n "$lines" "$work/tests.log" |
    sed -E "s/^([0-9]+) passed, ([0-9]+) failed\$/\\1 expectations passed and \\2 failed under $check_name/"
  echo "== tests under $check_name took $(( $(date +%s) - start )) s (exit status $status)"
}

# instrumented_passed: fails unless the test run exited 0 and its closing
# line counts no failure; otherwise prints "NAME: OK".
instrumented_passed() {
  [ "$status" -eq 0 ] || { tail -n 40 "$work/tests.log"; fail "the tests failed under $check_name (exit status $status)"; }
  grep -qE "^[0-9]+ passed, 0 failed$" "$work/tests.log" || fail "no test summary"
  echo "$check_name: OK"
}
