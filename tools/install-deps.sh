#!/usr/bin/env bash
# Installs the R packages kestrova needs where they are missing or older than
# DESCRIPTION asks for (the version check reads what R would load: the first
# copy on .libPaths()).
#
#   bash tools/install-deps.sh           what building and running kestrova
#                                        needs: Depends, Imports, LinkingTo
#                                        (Rcpp, dqrng >= 0.4.0, matrixStats)
#   bash tools/install-deps.sh --tests   that, and the Suggests, which the tests,
#                                        the vignette and R CMD check use
#                                        (testthat, future, ggplot2, knitr,
#                                        rmarkdown, fda, fda.usc, funData, tf)
#
# Where apt-get is usable (as root), a package comes from Debian's prebuilt
# r-cran-* package when Debian's version is recent enough, otherwise from the
# configured CRAN repositories (install.packages(), built from source). A
# package that has to come from CRAN first gets its own missing dependencies
# from Debian where Debian's are recent enough (dqrng: Rcpp, BH and sitmo), so
# that only what Debian lacks is compiled.
#
# The suggested packages whose objects as_curves() takes (fda, fda.usc,
# funData, tf) are optional: one that cannot be installed is a note, and its
# tests skip. Any other package that cannot be installed is an error (exit 1).
#
# Prints nothing when everything is there, otherwise one line saying what it
# installs (and a note or an error for what it could not). The output of
# apt-get (apt.log) and of the CRAN builds (cran.log, and each build's own
# log beside it) goes to $KESTROVA_DEPS_LOG; by default a temporary folder, kept and
# named only when something could not be installed.
#
# With KESTROVA_CHECK_TOOLS=true it first installs, where missing, the system
# tools that `R CMD check --as-cran` (tools/check.sh) and the memory checks
# use: qpdf, tidy, pandoc, checkbashisms (devscripts), pdfLaTeX with the
# Times fonts for the PDF manual, and valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

tests=false
for arg in "$@"; do
  case "$arg" in
    --tests) tests=true ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps.sh: unknown argument $arg (see --help)" >&2; exit 2 ;;
  esac
done

use_apt=false
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then use_apt=true; fi
export DEBIAN_FRONTEND=noninteractive

if [ "${KESTROVA_CHECK_TOOLS:-false}" = true ]; then
  # command -> Debian package that provides it
  tools=(qpdf:qpdf tidy:tidy pandoc:pandoc checkbashisms:devscripts
         pdflatex:texlive-latex-base valgrind:valgrind)
  debs=()
  for t in "${tools[@]}"; do
    command -v "${t%%:*}" >/dev/null 2>&1 || debs+=("${t#*:}")
  done
  # The Times fonts of the manual (R_RD4PDF=times in tools/check.sh).
  if command -v kpsewhich >/dev/null 2>&1 && [ -z "$(kpsewhich ptmr8t.tfm 2>/dev/null)" ] ||
     ! command -v kpsewhich >/dev/null 2>&1; then
    debs+=(texlive-fonts-recommended)
  fi
  if [ ${#debs[@]} -gt 0 ]; then
    if [ "$use_apt" = true ]; then
      echo "Installing missing system tools: ${debs[*]}"
      apt-get update -qq || true
      apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
    else
      echo "Missing system tools (install them by hand): ${debs[*]}" >&2
    fi
  fi
fi

# CRAN packages compile on every core, unless the caller chose otherwise.
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 1)}"

# The rest is R: it reads the requirements from DESCRIPTION, compares
# versions and asks apt-cache what Debian offers. The output of apt-get and
# of the CRAN builds goes to $logs, kept when something failed.
logs="${KESTROVA_DEPS_LOG:-${TMPDIR:-/tmp}/kestrova-deps-$$}"
mkdir -p "$logs"
status=0
KESTROVA_DEPS_TESTS="$tests" KESTROVA_DEPS_APT="$use_apt" KESTROVA_DEPS_LOG="$logs" Rscript -e '
optional <- c("fda", "fda.usc", "funData", "tf")
# the lines meant for the user (the rest goes to the log)
say <- function(...) cat(..., "\n", sep = "")
tests <- Sys.getenv("KESTROVA_DEPS_TESTS") == "true"
use_apt <- Sys.getenv("KESTROVA_DEPS_APT") == "true"

# "a (>= 1.0), b" -> data frame of names and minimum versions (NA: any)
parse_deps <- function(fields) {
  x <- unlist(strsplit(fields[!is.na(fields)], ","))
  x <- trimws(gsub("[[:space:]]+", " ", x))
  x <- x[nzchar(x)]
  name <- sub("^([^ (]+).*$", "\\1", x)
  min <- ifelse(grepl(">=", x, fixed = TRUE), sub("^.*>= *([^) ]+).*$", "\\1", x), NA)
  d <- data.frame(name = name, min = min, stringsAsFactors = FALSE)
  d[d$name != "R", , drop = FALSE]
}
# one row per package, with the highest minimum asked for
highest <- function(d) {
  if (is.null(d) || !nrow(d)) return(data.frame(name = character(), min = character()))
  rows <- lapply(split(d$min, d$name), function(m) {
    m <- m[!is.na(m)]
    if (!length(m)) NA_character_ else as.character(max(package_version(m)))
  })
  data.frame(name = names(rows), min = unlist(rows), stringsAsFactors = FALSE)
}
installed_version <- function(p) {
  tryCatch(as.character(utils::packageVersion(p)), error = function(e) NA_character_)
}
at_least <- function(version, min) {
  !is.na(version) && (is.na(min) || isTRUE(package_version(version, strict = FALSE) >= min))
}
met <- function(d) {
  vapply(seq_len(nrow(d)), function(i) at_least(installed_version(d$name[i]), d$min[i]), NA)
}
# the upstream versions of Debian s r-cran-* packages (NA where
# Debian has none), from one apt-cache call
debian_cache <- character()
debian_versions <- function(names) {
  new <- setdiff(names, names(debian_cache))
  if (length(new)) debian_cache[new] <<- debian_lookup(new)
  unname(debian_cache[names])
}
debian_lookup <- function(names) {
  debs <- paste0("r-cran-", tolower(names))
  out <- suppressWarnings(system2("apt-cache", c("policy", debs), stdout = TRUE, stderr = FALSE))
  block <- cumsum(grepl("^[^ ]", out))
  heads <- sub(":$", "", out[grepl("^[^ ]", out)])
  versions <- vapply(debs, function(deb) {
    lines <- out[block == match(deb, heads)]
    candidate <- sub("^ *Candidate: *", "", grep("^ *Candidate:", lines, value = TRUE))
    if (length(candidate) != 1 || candidate == "(none)") return(NA_character_)
    sub("[+~].*$", "", sub("-[^-]*$", "", sub("^[0-9]+:", "", candidate)))
  }, "", USE.NAMES = FALSE)
  versions
}
from_debian <- function(d) {
  if (!use_apt) return(rep(FALSE, nrow(d)))
  v <- debian_versions(d$name)
  vapply(seq_len(nrow(d)), function(i) at_least(v[i], d$min[i]), NA)
}
apt_install <- function(names) {
  if (!length(names)) return(invisible())
  debs <- paste0("r-cran-", tolower(names))
  log <- file.path(Sys.getenv("KESTROVA_DEPS_LOG"), "apt.log")
  system2("apt-get", c("install", "-y", "-qq", "--no-install-recommends", debs),
          stdout = log, stderr = log)
}
describe <- function(d) {
  v <- vapply(d$name, installed_version, "")
  paste0(d$name, ifelse(is.na(d$min), "", paste0(" (>= ", d$min,
         ifelse(is.na(v), "", paste0("; ", v, " is installed")), ")")), collapse = ", ")
}

desc <- read.dcf("DESCRIPTION")
field <- function(f) if (f %in% colnames(desc)) desc[1, f] else NA_character_
need <- parse_deps(c(field("Depends"), field("Imports"), field("LinkingTo")))
if (tests) need <- rbind(need, parse_deps(field("Suggests")))
need <- highest(need)
need <- need[!met(need), , drop = FALSE]
if (!nrow(need)) quit(status = 0)
say(if (tests) "Installing the R packages the tests need: " else "Installing the R packages kestrova needs: ",
    describe(need))

if (use_apt) system2("apt-get", c("update", "-qq"), stdout = FALSE, stderr = FALSE)
debian <- from_debian(need)
cran <- need[!debian, , drop = FALSE]
extra <- need[0, ]
if (nrow(cran)) {
  # The dependencies of what comes from CRAN, with the versions they ask for.
  # One that is installed and recent enough, or that Debian has recent
  # enough, ends its branch (apt brings its own dependencies); any other
  # comes from CRAN too, and so do its dependencies.
  db <- tryCatch(utils::available.packages(), error = function(e) NULL)
  if (!is.null(db)) {
    which <- c("Depends", "Imports", "LinkingTo")
    # what Debian has of all of them, in one look-up
    if (use_apt) debian_versions(unique(unlist(tools::package_dependencies(
      cran$name, db = db, which = which, recursive = TRUE))))
    queue <- cran$name
    seen <- character()
    while (length(queue)) {
      p <- queue[1]
      queue <- queue[-1]
      if (p %in% seen || !p %in% rownames(db)) next
      seen <- c(seen, p)
      reqs <- parse_deps(db[p, which])
      reqs <- reqs[!reqs$name %in% need$name, , drop = FALSE]
      reqs <- reqs[!met(reqs), , drop = FALSE]
      if (!nrow(reqs)) next
      extra <- highest(rbind(extra, reqs))
      queue <- c(queue, reqs$name[!from_debian(reqs)])
    }
  }
}
extra_debian <- from_debian(extra)
apt_install(c(need$name[debian], extra$name[extra_debian]))

lib <- .libPaths()[1]
if (file.access(lib, 2) != 0) {
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  .libPaths(c(lib, .libPaths()))
}
logs <- Sys.getenv("KESTROVA_DEPS_LOG")
# what is still missing or too old (Debian s version included: an apt
# install that failed leaves it to CRAN), dependencies first, in an R of
# its own whose output goes to the log
todo <- rbind(extra, need)
todo <- todo[!met(todo), , drop = FALSE]
if (nrow(todo)) {
  code <- sprintf("utils::install.packages(%s, lib = %s, keep_outputs = %s, Ncpus = %d)",
                  paste(deparse(todo$name), collapse = ""), deparse(lib), deparse(logs),
                  max(1L, min(2L, parallel::detectCores(), na.rm = TRUE)))
  log <- file.path(logs, "cran.log")
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = log, stderr = log)
}

loads <- function(p) {
  suppressWarnings(suppressMessages(requireNamespace(p, quietly = TRUE)))
}
failed <- need$name[!(met(need) & vapply(need$name, loads, NA, USE.NAMES = FALSE))]
for (p in intersect(failed, optional)) {
  say("Note: optional package ", p, " could not be installed; its tests will be skipped",
      " (logs in ", logs, ").")
}
required <- setdiff(failed, optional)
if (length(required)) {
  say("Could not install: ", describe(need[need$name %in% required, , drop = FALSE]),
      " (logs in ", logs, ").")
  quit(status = 1)
}
if (length(failed)) quit(status = 3)
' || status=$?
if [ "$status" = 0 ] && [ -z "${KESTROVA_DEPS_LOG:-}" ]; then rm -rf "$logs"; fi
if [ "$status" = 3 ]; then status=0; fi
exit "$status"
