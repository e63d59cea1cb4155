# The search behind the confidence band's default critical value: several
# ways to get the critical value of the band
#   xbar(t) +/- c max(s(t) / sqrt(n), ridge)
# measured on the same simulated samples, with the same bootstrap weights
# and multipliers for every candidate. The candidates:
# * boot_f<f>: the multinomial bootstrap-t, each replicate's scale floored
#   at f times the sample's standard error (f = 0: the plain bootstrap-t);
# * gauss_t: Gaussian multipliers on the residual curves, each grid point
#   divided by the residuals' length (a N(0, 1) process with the sample's
#   correlation), the quantile of its largest absolute value mapped through
#   Student's t with n - 1 degrees of freedom;
# * gauss: the same quantile unmapped;
# * gauss_self: Gaussian multipliers, every replicate studentized by its own
#   spread (the t statistic of the multiplied residuals);
# * boot_scaled, boot_den, boot_mapped: the plain bootstrap-t with each
#   replicate rescaled for the repeats of its resample (see below);
# * sign_t: Rademacher multipliers (sign flips) of the residual curves, the
#   sign-flip t statistic (a function of the normalised sum).
# Critical values at every level come from one set of statistics per
# sample. The search calls internals for speed; the published table of the
# chosen default (confidence-defaults.R) calls the exported functions.
#
# Environment: KESTROVA_SAMPLES (samples per cell, default 1000),
# KESTROVA_ORACLE (samples of the oracle, 4000), KESTROVA_B (2000),
# KESTROVA_SIZES (e.g. "5,10,20,50"), KESTROVA_FAMILIES (all by default),
# KESTROVA_OUT (directory of the per-cell results, tempdir()).
library(kestrova)
source("validation/families.R")

samples <- env_number("KESTROVA_SAMPLES", 1000)
oracle_samples <- env_number("KESTROVA_ORACLE", 4000)
B <- env_number("KESTROVA_B", 2000)
sizes <- as.integer(env_list("KESTROVA_SIZES", c(5, 10, 20, 50)))
family_names <- env_list("KESTROVA_FAMILIES", names(families))
out <- Sys.getenv("KESTROVA_OUT", file.path(tempdir(), "candidates"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
levels <- c(0.90, 0.95, 0.99)
floors <- c(0, 0.1, 0.2, 0.3, 0.4)

order_statistic <- function(values, level) {
  kestrova:::select_order_statistic(values, level)
}

# Critical values of every candidate at every level for one sample.
candidate_criticals <- function(x, mu, weights, multipliers, signs) {
  n <- ncol(x)
  center <- rowMeans(x)
  variance <- rowMeans((x - center)^2)
  se <- sqrt(variance / (n - 1))
  ridge <- kestrova:::default_ridge(x, center, variance, rep(TRUE, nrow(x)))
  extent <- abs(center) + sqrt(n * variance)
  result <- list()
  for (f in floors) {
    statistic <- kestrova:::floored_statistic_of(
      x, center, se, ridge, f, extent
    )(weights)
    result[[sprintf("boot_f%.1f", f)]] <- vapply(
      levels, function(l) order_statistic(statistic, l), numeric(1)
    )
    if (f == 0) {
      plain <- statistic
    }
  }
  # the plain bootstrap-t given each resample's repeats: the spread of its
  # mean deviation, sum(w^2) - 1/n, and the bias of its variance,
  # n (1 - sum(w^2)) / (n - 1), both against the sample's; then mapped from
  # Student's t with the resample's effective size less one (1 / sum(w^2)
  # - 1) to t with n - 1
  repeats <- rowSums(weights^2)
  scaled <- plain * sqrt(n * (1 - repeats) / (n - 1)) /
    sqrt(pmax(n * repeats - 1, 1e-12))
  result$boot_scaled <- vapply(
    levels, function(l) order_statistic(scaled, l), numeric(1)
  )
  effective <- pmax(1 / repeats - 1, 0.5)
  mapped <- stats::qt(
    stats::pt(scaled, effective, lower.tail = FALSE), n - 1,
    lower.tail = FALSE
  )
  result$boot_mapped <- vapply(
    levels, function(l) order_statistic(mapped, l), numeric(1)
  )
  denominator <- plain * sqrt(n * (1 - repeats) / (n - 1))
  result$boot_den <- vapply(
    levels, function(l) order_statistic(denominator, l), numeric(1)
  )
  residuals <- x - center
  length <- sqrt(rowSums(residuals^2))
  unit <- residuals / pmax(length, ridge * sqrt(n - 1))
  gauss <- matrixStats::colMaxs(abs(unit %*% t(multipliers)))
  gauss_q <- vapply(levels, function(l) order_statistic(gauss, l), numeric(1))
  result$gauss <- gauss_q
  result$gauss_t <- stats::qt(
    stats::pnorm(gauss_q, lower.tail = FALSE), n - 1, lower.tail = FALSE
  )
  sums <- residuals %*% t(multipliers)
  squares <- residuals^2 %*% t(multipliers^2)
  spread <- pmax((squares - sums^2 / n) / (n - 1), 0)
  self <- matrixStats::colMaxs(
    abs(sums) / pmax(sqrt(n * spread), ridge * sqrt(n))
  )
  result$gauss_self <- vapply(
    levels, function(l) order_statistic(self, l), numeric(1)
  )
  flips <- matrixStats::colMaxs(abs(unit %*% t(signs)))
  flip_q <- vapply(levels, function(l) order_statistic(flips, l), numeric(1))
  result$sign_t <- flip_q * sqrt((n - 1) / pmax(n - flip_q^2, 1e-12))
  list(
    criticals = result, observed = max(
      abs(center - mu) / pmax(se, ridge)
    ),
    width = mean(pmax(se, ridge))
  )
}

run_cell <- function(family, n) {
  file <- file.path(out, sprintf("%s-%d.rds", family, n))
  if (file.exists(file)) {
    return(readRDS(file))
  }
  set.seed(1000 + n)
  oracle <- oracle_critical(family, n, levels, oracle_samples)
  set.seed(20000 + n)
  dqrng::dqset.seed(n)
  multinomial <- kestrova:::weight_registry$multinomial$generate
  rows <- lapply(seq_len(samples), function(i) {
    s <- draw_family(family, n)
    x <- s$x
    weights <- multinomial(n, B)
    multipliers <- matrix(dqrng::dqrnorm(B * n), B, n)
    signs <- matrix(
      2 * dqrng::dqsample.int(2L, B * n, replace = TRUE) - 3, B, n
    )
    one <- candidate_criticals(x, s$mu, weights, multipliers, signs)
    unlist(c(
      observed = one$observed, width = one$width,
      lapply(one$criticals, function(v) stats::setNames(v, levels))
    ))
  })
  cell <- list(
    family = family, n = n, oracle = oracle, levels = levels,
    rows = do.call(rbind, rows)
  )
  saveRDS(cell, file)
  cell
}

for (n in sizes) {
  for (family in family_names) {
    started <- proc.time()[[3]]
    run_cell(family, n)
    message(sprintf(
      "%s n = %d: %.0f s", family, n, proc.time()[[3]] - started
    ))
  }
}
