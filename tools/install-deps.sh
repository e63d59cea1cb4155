#!/usr/bin/env bash
# Installs the R packages that building, testing and checking kestrova need,
# where they are missing: Debian's prebuilt r-cran-* packages when apt-get is
# usable (as root), otherwise install.packages() from the configured
# repositories.
set -euo pipefail

pkgs=(Rcpp testthat future future.apply)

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
  apt-get update -qq || true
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
