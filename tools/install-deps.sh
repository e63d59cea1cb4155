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

pkgs=(Rcpp dqrng testthat future future.apply)

missing=()
for p in "${pkgs[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$p', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$p")
  fi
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
  if [ ${#debs[@]} -gt 0 ]; then
    apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null || true
  fi
fi

# Whatever is still missing comes from CRAN.
Rscript -e "
pkgs <- c($(printf "'%s'," "${missing[@]}" | sed 's/,$//'))
todo <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(todo)) install.packages(todo)
still <- todo[!vapply(todo, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop('could not install: ', paste(still, collapse = ', '))
"
