#!/usr/bin/env bash
# Installs the R packages that building, testing and checking kestrova need,
# where they are missing: Debian's prebuilt r-cran-* packages when apt-get is
# usable (as root), otherwise install.packages() from the configured
# repositories.
#
# With KESTROVA_CHECK_TOOLS=true it first installs, where missing, the system
# tools that `R CMD check --as-cran` (tools/check.sh) and the memory checks
# use: qpdf, tidy, pandoc, checkbashisms (devscripts), pdfLaTeX with the
# Times fonts for the PDF manual, and valgrind.
set -euo pipefail

apt_updated=false
apt_update_once() {
  if [ "$apt_updated" = false ]; then
    apt-get update -qq || true
    apt_updated=true
  fi
}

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
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
      echo "Installing missing system tools: ${debs[*]}"
      export DEBIAN_FRONTEND=noninteractive
      apt_update_once
      apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
    else
      echo "Missing system tools (install them by hand): ${debs[*]}" >&2
    fi
  fi
fi

pkgs=(Rcpp dqrng testthat future ggplot2 knitr rmarkdown)
# Suggested packages whose objects as_curves() takes. Only the tests for
# them need them: one that fails to install is reported, not fatal. fda
# needs curl, through r-cran-curl and r-cran-httr from Debian or the
# libcurl development headers for CRAN.
optional=(fda fda.usc funData tf)

has_package() {
  Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1
}

missing=()
for p in "${pkgs[@]}" "${optional[@]}"; do
  has_package "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing R packages: ${missing[*]}"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt_update_once
  debs=()
  for p in "${missing[@]}"; do
    deb="r-cran-$(echo "$p" | tr '[:upper:]' '[:lower:]')"
    if apt-cache show "$deb" >/dev/null 2>&1; then debs+=("$deb"); fi
  done
  # what fda needs from CRAN compiles against libcurl
  case " ${missing[*]} " in
    *" fda "*)
      for deb in r-cran-curl r-cran-httr; do
        if apt-cache show "$deb" >/dev/null 2>&1; then debs+=("$deb"); fi
      done ;;
  esac
  if [ ${#debs[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null || true
  fi
fi

# Whatever is still missing comes from CRAN, one package at a time, so that
# an optional package that cannot be installed does not stop the others.
still=()
for p in "${missing[@]}"; do
  has_package "$p" && continue
  Rscript -e "install.packages('$p')" || true
  has_package "$p" || still+=("$p")
done
required=()
for p in "${still[@]}"; do
  case " ${optional[*]} " in
    *" $p "*) echo "Note: optional package $p could not be installed; its tests will be skipped." >&2 ;;
    *) required+=("$p") ;;
  esac
done
if [ ${#required[@]} -gt 0 ]; then
  echo "Could not install: ${required[*]}" >&2
  exit 1
fi
