# Size, power and band widths of difference_band()'s two methods, the
# permutation band and test (the default) and the calibrated bootstrap
# (method = "bootstrap"), with fda's tperm.fd (exact permutation max-t test,
# run as a black box) on the same data sets. Tables go to
# validation/archive/twosample-results.md (section "The package as built").
#
# Families: validation/archive/simulation-families.R (40 grid points). Two groups:
#   cov "equal"    both groups from the family;
#   cov "unequal"  group 2's deviations from the mean times 1.5;
#   cov "shape"    group 2 from the rough family, deviations times 1.4
#                  (another correlation function).
# Alternatives (added to group 1): "null"; "shift", 1.6 u; "bump",
# 3.6 u exp(-(t - 0.3)^2 / (2 0.05^2)), with u the grid average of the
# family's pointwise sd (4000 curves, seed 1) times sqrt(1/n1 + 1/n2), so
# that power is moderate at every size.
#
# Size cells run the permutation method only; power cells run the
# permutation band, the bootstrap band and tperm.fd (its default nperm =
# 200, on B-spline fd objects with 40 basis functions of order 4, evaluated
# on the grid) on every data set. The cells are run in rounds (a batch of
# each cell per round) until the deadline, so that every cell has data sets
# when it stops; results are saved after every batch.
#
# Usage (single process; kestrova and fda installed):
#   nice -n 10 Rscript validation/archive/twosample-simulation.R run [deadline HH:MM UTC] [results.rds]
#   Rscript validation/archive/twosample-simulation.R tables [results.rds]
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[1] else "run"
store <- if (length(args) >= 3) args[3] else "twosample-simulation.rds"
if (mode == "tables" && length(args) >= 2) store <- args[2]

B <- 999L
size_batch <- as.integer(Sys.getenv("TWOSAMPLE_SIZE_BATCH", "100"))
power_batch <- as.integer(Sys.getenv("TWOSAMPLE_POWER_BATCH", "25"))

find_families <- function() {
  here <- c("validation/archive/simulation-families.R", "simulation-families.R")
  source(here[file.exists(here)][1], local = FALSE)
}
find_families()

size_cells <- list(
  list(family = "smooth", n1 = 20, n2 = 20, cov = "equal"),
  list(family = "smooth", n1 = 50, n2 = 50, cov = "equal"),
  list(family = "rough", n1 = 20, n2 = 20, cov = "equal"),
  list(family = "heavy", n1 = 20, n2 = 20, cov = "equal"),
  list(family = "heavy", n1 = 50, n2 = 50, cov = "equal"),
  list(family = "skewed", n1 = 20, n2 = 20, cov = "equal"),
  list(family = "smooth", n1 = 15, n2 = 45, cov = "unequal"),
  list(family = "smooth", n1 = 20, n2 = 20, cov = "unequal"),
  list(family = "skewed", n1 = 20, n2 = 20, cov = "unequal"),
  list(family = "smooth", n1 = 15, n2 = 45, cov = "shape")
)
size_cells <- lapply(size_cells, function(cell) c(cell, alt = "null"))
power_cells <- list()
for (family in c("smooth", "heavy")) {
  for (n in c(20, 50)) {
    for (alt in c("bump", "shift")) {
      power_cells[[length(power_cells) + 1]] <- list(
        family = family, n1 = n, n2 = n, cov = "equal", alt = alt
      )
    }
  }
}
cell_name <- function(cell) {
  sprintf("%s %d/%d %s %s", cell$family, cell$n1, cell$n2, cell$cov, cell$alt)
}

# the family's pointwise sd from 4000 curves (seed 1), computed before any
# data set is drawn
pointwise_sd <- lapply(c(smooth = "smooth", heavy = "heavy"), function(family) {
  set.seed(1)
  apply(families[[family]](4000), 1, stats::sd)
})

true_difference <- function(cell) {
  if (cell$alt == "null") {
    return(numeric(G))
  }
  u <- mean(pointwise_sd[[cell$family]]) * sqrt(1 / cell$n1 + 1 / cell$n2)
  switch(cell$alt,
    shift = rep(1.6 * u, G),
    bump = 3.6 * u * exp(-(grid - 0.3)^2 / (2 * 0.05^2))
  )
}

draw_data <- function(cell) {
  x1 <- families[[cell$family]](cell$n1) + true_difference(cell)
  x2 <- switch(cell$cov,
    equal = families[[cell$family]](cell$n2),
    unequal = mu + 1.5 * (families[[cell$family]](cell$n2) - mu),
    shape = mu + 1.4 * (families$rough(cell$n2) - mu)
  )
  list(x1 = x1, x2 = x2)
}

band_record <- function(band, truth, prefix) {
  covers <- all(band$lower <= truth & band$upper >= truth)
  out <- c(
    band$p_value, covers, mean((band$upper - band$lower) / 2)
  )
  names(out) <- paste0(prefix, c("_p", "_cover", "_width"))
  out
}

one_data_set <- function(cell, power) {
  data <- draw_data(cell)
  truth <- true_difference(cell)
  perm <- difference_band(data$x1, data$x2, B = B)
  out <- band_record(perm, truth, "perm")
  if (power) {
    boot <- suppressWarnings(
      difference_band(data$x1, data$x2, B = B, method = "bootstrap")
    )
    out <- c(out, band_record(boot, truth, "boot"))
    spline <- fda::create.bspline.basis(c(0, 1), 40, 4)
    f1 <- fda::Data2fd(grid, data$x1, spline)
    f2 <- fda::Data2fd(grid, data$x2, spline)
    tp <- fda::tperm.fd(f1, f2, argvals = grid, plotres = FALSE)
    out <- c(out, tperm_p = tp$pval)
  }
  out
}

run_batch <- function(cell, power, first, size) {
  rows <- lapply(seq.int(first, length.out = size), function(r) {
    set.seed(100000 * match(cell_name(cell), all_names) + r)
    one_data_set(cell, power)
  })
  do.call(rbind, rows)
}

all_names <- c(
  vapply(size_cells, cell_name, ""), vapply(power_cells, cell_name, "")
)

if (mode == "run") {
  deadline <- if (length(args) >= 2) args[2] else "20:43"
  stop_at <- as.POSIXct(
    paste(format(Sys.time(), "%Y-%m-%d", tz = "UTC"), deadline),
    tz = "UTC"
  )
  results <- if (file.exists(store)) readRDS(store) else list()
  suppressMessages(requireNamespace("fda"))
  repeat {
    for (k in seq_along(all_names)) {
      power <- k > length(size_cells)
      cell <- if (power) power_cells[[k - length(size_cells)]] else size_cells[[k]]
      name <- all_names[k]
      done <- if (is.null(results[[name]])) 0L else nrow(results[[name]])
      size <- if (power) power_batch else size_batch
      if (Sys.time() > stop_at) break
      started <- Sys.time()
      batch <- run_batch(cell, power, done + 1L, size)
      results[[name]] <- rbind(results[[name]], batch)
      saveRDS(results, store)
      cat(sprintf(
        "%s: %d data sets (%.0f s)\n", name, nrow(results[[name]]),
        as.numeric(difftime(Sys.time(), started, units = "secs"))
      ))
    }
    if (Sys.time() > stop_at) break
  }
}

# --- tables ------------------------------------------------------------------

share <- function(x) {
  m <- mean(x)
  sprintf("%.3f (%.3f)", m, sqrt(m * (1 - m) / length(x)))
}
reject <- function(p, alpha = 0.05) p <= alpha + 1e-9

if (mode %in% c("run", "tables")) {
  results <- readRDS(store)
  cat("\n### Size: rejection rates under equal means (permutation method, P = 999)\n\n")
  cat("| cell | sets | reject 0.05 | P(p <= 0.01) | P(p <= 0.10) | KS p (uniform) | band covers 0 (0.95) |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (cell in size_cells) {
    r <- results[[cell_name(cell)]]
    if (is.null(r)) next
    p <- r[, "perm_p"]
    # the permutation p-value is discrete (k / 1000): jitter it within its
    # step for the KS test against the uniform distribution
    set.seed(1)
    ks <- suppressWarnings(stats::ks.test(p - stats::runif(length(p)) / (B + 1), "punif")$p.value)
    cat(sprintf(
      "| %s %d/%d %s | %d | %s | %s | %s | %.2f | %s |\n",
      cell$family, cell$n1, cell$n2, cell$cov, nrow(r), share(reject(p)),
      share(reject(p, 0.01)), share(reject(p, 0.10)), ks,
      share(r[, "perm_cover"] == 1)
    ))
  }
  cat("\n### Power at 0.05, paired on the same data sets\n\n")
  # tperm.fd's p-value is K / nperm (its values are multiples of 1/200,
  # 0 included), so at 0.05 it rejects when at most 10 of 200 permuted
  # statistics reach the observed one: size 11/201 = 0.055 under
  # exchangeability. The last column compares at that size, p <= 0.055.
  cat("| cell | sets | permutation | bootstrap | tperm.fd | perm - tperm.fd | perm - bootstrap | perm (p <= 0.055) - tperm.fd |\n")
  cat("|---|---|---|---|---|---|---|---|\n")
  paired <- function(a, b) {
    d <- a - b
    sprintf("%+.3f (%.3f)", mean(d), stats::sd(d) / sqrt(length(d)))
  }
  pooled <- NULL
  for (cell in power_cells) {
    r <- results[[cell_name(cell)]]
    if (is.null(r)) next
    perm <- reject(r[, "perm_p"])
    boot <- reject(r[, "boot_p"])
    tperm <- reject(r[, "tperm_p"])
    matched <- reject(r[, "perm_p"], 0.055)
    pooled <- rbind(pooled, cbind(perm, boot, tperm, matched))
    cat(sprintf(
      "| %s %d/%d %s | %d | %s | %s | %s | %s | %s | %s |\n",
      cell$family, cell$n1, cell$n2, cell$alt, nrow(r), share(perm),
      share(boot), share(tperm), paired(perm, tperm), paired(perm, boot),
      paired(matched, tperm)
    ))
  }
  if (!is.null(pooled)) {
    cat(sprintf(
      "| all | %d | %.3f | %.3f | %.3f | %s | %s | %s |\n", nrow(pooled),
      mean(pooled[, 1]), mean(pooled[, 2]), mean(pooled[, 3]),
      paired(pooled[, 1], pooled[, 3]), paired(pooled[, 1], pooled[, 2]),
      paired(pooled[, 4], pooled[, 3])
    ))
  }
  cat("\n### 95% bands: coverage of the true difference and half-width (grid mean) mean / median / 90th / 99th percentile\n\n")
  cat("| cell | sets | perm cover | perm half-width | boot cover | boot half-width |\n")
  cat("|---|---|---|---|---|---|\n")
  widths <- function(w) {
    q <- stats::quantile(w, c(0.5, 0.9, 0.99), names = FALSE)
    sprintf("%.3f / %.3f / %.3f / %.3f", mean(w), q[1], q[2], q[3])
  }
  for (cell in power_cells) {
    r <- results[[cell_name(cell)]]
    if (is.null(r)) next
    cat(sprintf(
      "| %s %d/%d %s | %d | %s | %s | %s | %s |\n",
      cell$family, cell$n1, cell$n2, cell$alt, nrow(r),
      share(r[, "perm_cover"] == 1), widths(r[, "perm_width"]),
      share(r[, "boot_cover"] == 1), widths(r[, "boot_width"])
    ))
  }
  for (cell in size_cells) {
    r <- results[[cell_name(cell)]]
    if (is.null(r)) next
    cat(sprintf(
      "| %s %d/%d %s null | %d | %s | %s | | |\n",
      cell$family, cell$n1, cell$n2, cell$cov, nrow(r),
      share(r[, "perm_cover"] == 1), widths(r[, "perm_width"])
    ))
  }
}
