# Shared by tools/sanitizers.sh and tools/valgrind.sh (sourced, not run): a
# scratch folder, the failure report, and an install of a copy of the sources
# with extra build settings passed through R_MAKEVARS_USER, so the source tree
# and ~/.R/Makevars are left as they were.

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
