# Detection and false-flag rates of curve screening, by outlier kind and
# number of curves: prediction_band()'s screening (its flags, Holm by
# default, and its unadjusted p-values adjusted by Hommel and
# Benjamini-Hochberg or not at all), and depth-based peers: the functional
# boxplot and the outliergram (roahd), and outliers.depth.trim (fda.usc).
# roahd and fda.usc are needed for the peers only (install them yourself;
# the package does not depend on them).
#
# Curves: the smooth family of validation/archive/simulation-families.R (40 grid points).
# Curve 1 is replaced by an outlier:
#   shift  curve 1 + 8 sigma(t), sigma the population standard deviation;
#   shape  mu(t) + 2 sigma(t) sin(10 pi t) + white noise (sd 0.1): another
#          shape, within the sample's range at every grid point;
#   peak   curve 1 + 8 sigma(t0) exp(-((t - t0) / 0.03)^2), t0 ~ U(0.2, 0.8):
#          an isolated peak over about three grid points;
#   none   no outlier.
# Usage, with kestrova installed:
#   Rscript validation/archive/screening-simulation.R reps n1,n2 kinds methods out.rds [family]
# e.g. Rscript validation/archive/screening-simulation.R 200 10,20,50 none,shift,shape,peak \
#        kestrova,fbplot,outliergram screening.rds smooth
# Results: validation/archive/screening-results.md.
suppressPackageStartupMessages(library(kestrova))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))

args <- commandArgs(TRUE)
reps <- as.integer(args[1])
sizes <- as.integer(strsplit(args[2], ",")[[1]])
kinds <- strsplit(args[3], ",")[[1]]
methods <- strsplit(args[4], ",")[[1]]
out <- args[5]
family <- if (length(args) >= 6) args[6] else "smooth"

sigma <- sqrt(drop(basis^2 %*% score_sd^2) + 0.01)

with_outlier <- function(x, kind) {
  switch(kind,
    none = x,
    shift = { x[, 1] <- x[, 1] + 8 * sigma; x },
    shape = {
      x[, 1] <- mu + 2 * sigma * sin(10 * pi * grid) + rnorm(G, sd = 0.1)
      x
    },
    peak = {
      t0 <- runif(1, 0.2, 0.8)
      x[, 1] <- x[, 1] + 8 * sigma[which.min(abs(grid - t0))] *
        exp(-((grid - t0) / 0.03)^2)
      x
    }
  )
}

# flagged curves (indices) of every method, a named list of variants
adjusted <- function(screen) {
  p <- screen$p_value
  list(
    holm = unname(which(p.adjust(p, "holm") <= 0.05)),
    hommel = unname(which(p.adjust(p, "hommel") <= 0.05)),
    BH = unname(which(p.adjust(p, "BH") <= 0.05)),
    none = unname(which(p <= 0.05))
  )
}
flag_methods <- list(
  kestrova = function(x) {
    band <- suppressWarnings(prediction_band(x, B = 1000, progress = FALSE))
    flags <- adjusted(band)
    flags$band <- unname(which(band$outlier))
    flags
  },
  fbplot = function(x) {
    fd <- roahd::fData(grid, t(x))
    list(default = as.integer(roahd::fbplot(fd, display = FALSE)$ID_outliers))
  },
  outliergram = function(x) {
    fd <- roahd::fData(grid, t(x))
    list(default = as.integer(roahd::outliergram(fd, display = FALSE)$ID_outliers))
  },
  depth_trim = function(x) {
    fd <- fda.usc::fdata(t(x), grid)
    res <- suppressWarnings(fda.usc::outliers.depth.trim(fd, nb = 50))
    list(default = as.integer(sub("^[^0-9]*", "", res$outliers)))
  }
)

rows <- list()
for (n in sizes) for (kind in kinds) {
  set.seed(1000 * n + match(kind, c("none", "shift", "shape", "peak")))
  samples <- lapply(seq_len(reps), function(r) {
    with_outlier(families[[family]](n), kind)
  })
  for (method in methods) {
    started <- proc.time()[["elapsed"]]
    flags <- lapply(samples, function(x) {
      colnames(x) <- seq_len(ncol(x))
      tryCatch(flag_methods[[method]](x), error = function(e) NULL)
    })
    seconds <- (proc.time()[["elapsed"]] - started) / reps
    failed <- vapply(flags, is.null, logical(1))
    variants <- names(flags[!failed][[1]])
    for (variant in variants) {
      sets <- lapply(flags[!failed], `[[`, variant)
      found <- vapply(sets, function(f) 1L %in% f, logical(1))
      false <- vapply(sets, function(f) {
        length(setdiff(f, if (kind == "none") integer(0) else 1L)) > 0
      }, logical(1))
      row <- data.frame(
        family = family, n = n, kind = kind,
        method = paste(method, variant, sep = ":"), reps = sum(!failed),
        detected = if (kind == "none") NA else mean(found),
        false_flag = mean(false), seconds = seconds
      )
      rows[[length(rows) + 1]] <- row
      cat(sprintf("%s n=%d %-5s %-22s det=%5s fwer=%.3f %.3fs\n", family, n,
        kind, row$method, format(round(row$detected, 3)), row$false_flag,
        seconds))
    }
  }
}
saveRDS(do.call(rbind, rows), out)
