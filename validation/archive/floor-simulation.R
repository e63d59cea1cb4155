# Coverage and width distribution of the confidence band with floored
# replicate scales (the default for multinomial weights: scale_floor = 0.4,
# the quantile at the level itself) against the band it replaces (no floor,
# calibrated by the iterated bootstrap below 100 curves; built here with
# scale_floor = 0, calibrate = TRUE), on the same data sets, and the power
# of mean_test() against the test with the true critical value.
#
# Families of validation/archive/simulation-families.R (smooth, rough, heavy = t3 scores
# and noise, skewed), n = 10, 20, 50, 100 curves on 40 grid points. For each
# cell:
# * the oracle: the 0.90 and 0.95 quantiles of max_t |xbar(t) - mu(t)| /
#   se(t) over `oracle` simulated samples (the true critical values of the
#   band's shape xbar(t) +/- c se(t));
# * `reps` data sets, each with the new band at levels 0.90 and 0.95
#   (B replicates, one seed per data set, the same for both levels): whether
#   it covers the whole true mean and its half-width (mean over the grid of
#   (upper - lower) / 2), and the mean standard error over the grid, so that
#   the oracle's half-width on the same data set is its critical value times
#   that;
# * the first `reps_old` of those data sets also get the replaced band
#   (same seed), paired.
# Power: heavy family, n = 10, 20, 50, `power_reps` data sets each, H0
# mu0 = mu - delta with delta = `shift` times the grid average of the true
# pointwise standard deviation over sqrt(n) (a constant shift of the
# mean); mean_test() rejects at 0.05 when p <= 0.05, the oracle when its
# statistic exceeds the true 0.95 critical value; the replaced test
# (scale_floor = 0, calibrate = TRUE) on the first `power_old` data sets.
#
# Usage, with kestrova installed:
#   Rscript validation/archive/floor-simulation.R [reps] [reps_old] [B] [oracle] [output]
#     [families] [ns] [power_reps] [power_old] [shift]
# defaults 1000 300 1000 20000 floor-simulation.rds, the four main
# families, 10,20,50,100, 1000 300 1.25 (oracle power about 0.5). Tables: Rscript
# validation/archive/floor-tables.R floor-simulation.rds (validation/archive/coverage-results.md).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[i] else default
reps <- as.integer(arg(1, "1000"))
reps_old <- as.integer(arg(2, "300"))
B <- as.integer(arg(3, "1000"))
oracle_samples <- as.integer(arg(4, "20000"))
output <- arg(5, "floor-simulation.rds")
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
chosen <- strsplit(arg(6, paste(main_families, collapse = ",")), ",")[[1]]
ns <- as.integer(strsplit(arg(7, "10,20,50,100"), ",")[[1]])
power_reps <- as.integer(arg(8, "1000"))
power_old <- as.integer(arg(9, "300"))
shift <- as.numeric(arg(10, "1.25"))
levels <- c(0.9, 0.95)

# max_t(): validation/archive/simulation-families.R

# True quantiles of the band's statistic, from `total` samples of n curves.
oracle_of <- function(family, n, total, batch = 1000L) {
  values <- unlist(lapply(seq_len(ceiling(total / batch)), function(j) {
    max_t(families[[family]](n * batch), n)
  }))[seq_len(total)]
  stats::quantile(values, levels, type = 1, names = FALSE)
}

covers <- function(band) all(band$lower <= mu & mu <= band$upper)
half <- function(band) mean((band$upper - band$lower) / 2)

one_data_set <- function(x, seed, old) {
  out <- c()
  for (level in levels) {
    set.seed(seed)
    band <- confidence_band(x, level, B, progress = FALSE)
    out <- c(out, covers(band), half(band))
    if (old) {
      set.seed(seed)
      band_old <- suppressWarnings(confidence_band(
        x, level, B, scale_floor = 0, calibrate = ncol(x) < 100,
        progress = FALSE
      ), classes = "kestrova_warning_calibration")
      out <- c(out, covers(band_old), half(band_old))
    } else {
      out <- c(out, NA, NA)
    }
  }
  c(out, mean(band$scale))
}

cells <- list()
oracles <- list()
started <- proc.time()
for (family in chosen) {
  for (n in ns) {
    set.seed(7000 + 100 * match(family, names(families)) + n)
    critical <- oracle_of(family, n, oracle_samples)
    oracles[[paste(family, n)]] <- data.frame(
      family = family, n = n, level = levels, critical = critical
    )
    if (reps == 0) {
      next
    }
    values <- t(vapply(seq_len(reps), function(r) {
      set.seed(1e6 * match(family, names(families)) + 1e4 * n + r)
      x <- families[[family]](n)
      one_data_set(x, r, r <= reps_old)
    }, numeric(9)))
    colnames(values) <- c(
      "cover90", "half90", "old_cover90", "old_half90",
      "cover95", "half95", "old_cover95", "old_half95", "scale"
    )
    cells[[paste(family, n)]] <- data.frame(
      family = family, n = n, values, oracle90 = critical[1],
      oracle95 = critical[2]
    )
    message(sprintf(
      "%s n = %d: cover %.3f / %.3f (old %.3f / %.3f), %.0f s CPU so far",
      family, n, mean(values[, "cover90"]), mean(values[, "cover95"]),
      mean(values[, "old_cover90"], na.rm = TRUE),
      mean(values[, "old_cover95"], na.rm = TRUE),
      sum((proc.time() - started)[c(1, 2)])
    ))
    saveRDS(
      list(cells = do.call(rbind, cells), oracles = do.call(rbind, oracles),
           reps = reps, reps_old = reps_old, B = B, oracle = oracle_samples),
      output
    )
  }
}

# Power of mean_test() on heavy-tailed curves against a constant shift.
power <- list()
if (power_reps > 0) {
  # the heavy family's true pointwise standard deviation
  set.seed(99)
  big <- families$heavy(20000)
  sd_bar <- mean(apply(big, 1, stats::sd))
  for (n in intersect(c(10L, 20L, 50L), ns)) {
    critical <- oracles[[paste("heavy", n)]]$critical[2]
    delta <- shift * sd_bar / sqrt(n)
    values <- t(vapply(seq_len(power_reps), function(r) {
      set.seed(5e6 + 1e4 * n + r)
      x <- families$heavy(n)
      mu0 <- mu - delta
      set.seed(r)
      test <- mean_test(x, mu0, B, progress = FALSE)
      oracle <- max(abs(rowMeans(x) - mu0) /
        (apply(x, 1, stats::sd) / sqrt(n))) > critical
      old <- NA
      if (r <= power_old) {
        set.seed(r)
        old <- mean_test(
          x, mu0, B, scale_floor = 0, calibrate = TRUE, progress = FALSE
        )$p.value <= 0.05 + 1e-9
      }
      c(new = test$p.value <= 0.05 + 1e-9, oracle = oracle, old = old)
    }, numeric(3)))
    power[[as.character(n)]] <- data.frame(n = n, delta = delta, values)
    message(sprintf(
      "power n = %d: new %.3f, oracle %.3f, old %.3f",
      n, mean(values[, 1]), mean(values[, 2]), mean(values[, 3], na.rm = TRUE)
    ))
  }
}
saveRDS(
  list(cells = do.call(rbind, cells), oracles = do.call(rbind, oracles),
       power = do.call(rbind, power), reps = reps, reps_old = reps_old,
       B = B, oracle = oracle_samples, shift = shift),
  output
)
