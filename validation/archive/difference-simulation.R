# Coverage of difference_band() and the level of its test of equal means,
# in a simulation with known mean functions.
#
# Curves on G = 40 points of [0, 1], two families:
# * "gaussian": both groups have mean sin(2 pi t), four random Fourier
#   components with variances 1, 1/2, 1/4, 1/8 and white noise with standard
#   deviation 0.1; the second group's curves vary 1.5 times as much. The
#   means are equal, so the band's coverage of the true difference (zero) is
#   one minus the rejection rate of the band's test, and the rejection rate
#   of the p-value (p <= 1 - level) is measured too.
# * "skewed": the same components with centred exponential scores (skewed
#   curves), the first group's mean sin(2 pi t), the second's
#   sin(2 pi t) + 0.5 t.
# For every pair of samples the script runs the band once (B statistics and
# one set of calibration prepivots) and records, at levels 0.90 and 0.95,
# whether the calibrated band covers the whole true difference, its mean
# half-width, whether the test rejects (p_value <= 1 - level), and, from
# the same statistics, whether the uncalibrated band (quantile at the
# nominal level) covers.
#
# Usage, with kestrova installed (single-threaded; about 30 ms per pair of
# samples of 10 + 10 curves and 80 ms of 50 + 50 with B = 1000):
#   Rscript validation/archive/difference-simulation.R [reps] [B] [output.csv]
# (defaults 100 and 1000; the help page's table comes from 600 and 1000).
#
#   Rscript validation/archive/difference-simulation.R quantiles
# compares, in the Gaussian family with equal group sizes, the exact 0.90
# and 0.95 quantiles of the statistic (from 4000 pairs of samples) with the
# mean bootstrap critical values (100 pairs, B = 1000); about a minute.
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
quantiles_only <- length(args) >= 1 && args[1] == "quantiles"
if (quantiles_only) {
  args <- character()
}
reps <- if (length(args) >= 1) as.integer(args[1]) else 100L
B <- if (length(args) >= 2) as.integer(args[2]) else 1000L
output <- if (length(args) >= 3) args[3] else NA
G <- 40
levels <- c(0.9, 0.95)

grid <- seq(0, 1, length.out = G)
basis <- sqrt(2) * cbind(
  sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid),
  cos(4 * pi * grid)
)
spread <- sqrt(c(1, 0.5, 0.25, 0.125))
means <- list(
  gaussian = list(sin(2 * pi * grid), sin(2 * pi * grid)),
  skewed = list(sin(2 * pi * grid), sin(2 * pi * grid) + 0.5 * grid)
)
simulate_curves <- function(n, family, group) {
  scores <- if (family == "gaussian") {
    matrix(rnorm(4 * n), 4, n)
  } else {
    matrix(rexp(4 * n) - 1, 4, n)
  }
  size <- if (family == "gaussian" && group == 2) 1.5 else 1
  means[[family]][[group]] +
    size * (basis %*% (scores * spread) + matrix(rnorm(G * n, sd = 0.1), G, n))
}
order_stat <- function(values, level) {
  sort(values)[ceiling(round(level * length(values), 8))]
}

if (quantiles_only) {
  set.seed(1)
  for (n in c(10, 20, 50)) {
    exact <- replicate(4000, {
      x1 <- simulate_curves(n, "gaussian", 1)
      x2 <- simulate_curves(n, "gaussian", 2)
      scale <- sqrt(apply(x1, 1, var) / n + apply(x2, 1, var) / n)
      max(abs(rowMeans(x1) - rowMeans(x2)) / scale)
    })
    critical <- replicate(100, {
      x1 <- simulate_curves(n, "gaussian", 1)
      x2 <- simulate_curves(n, "gaussian", 2)
      band <- difference_band(x1, x2, B = 1000, progress = FALSE)
      sort(band$statistics)[c(900, 950)]
    })
    cat(sprintf(
      "n1 = n2 = %d: exact quantiles %.2f, %.2f; bootstrap %.2f, %.2f\n",
      n, quantile(exact, 0.9), quantile(exact, 0.95),
      mean(critical[1, ]), mean(critical[2, ])
    ))
  }
  quit(save = "no")
}

# One pair of samples: coverage of the true difference by the calibrated and
# the uncalibrated band, half-width and rejection at both levels, through
# difference_band() itself.
one_pair <- function(x1, x2, type, truth) {
  unlist(lapply(levels, function(level) {
    band <- difference_band(x1, x2, level, B, type, progress = FALSE)
    plain <- difference_band(
      x1, x2, level, B, type, calibrate = FALSE, progress = FALSE
    )
    covers <- function(b) all(b$lower <= truth & truth <= b$upper)
    c(
      cover = covers(band),
      width = mean((band$upper - band$lower) / 2),
      reject = band$p_value <= 1 - level + 1e-9,
      plain = covers(plain)
    )
  }))
}

sizes <- data.frame(
  n1 = c(10, 20, 50, 20, 10), n2 = c(10, 20, 50, 10, 50)
)
settings <- merge(
  sizes,
  data.frame(family = c("gaussian", "skewed"), stringsAsFactors = FALSE)
)
settings$type <- "multinomial"
# Bayesian weights for equal group sizes
bayesian <- settings[settings$n1 == settings$n2, ]
bayesian$type <- "bayesian"
settings <- rbind(settings, bayesian)
rows <- vector("list", nrow(settings))
started <- proc.time()
for (s in seq_len(nrow(settings))) {
  n1 <- settings$n1[s]
  n2 <- settings$n2[s]
  family <- settings$family[s]
  type <- settings$type[s]
  truth <- means[[family]][[1]] - means[[family]][[2]]
  set.seed(2000 + s)
  result <- t(replicate(reps, {
    x1 <- simulate_curves(n1, family, 1)
    x2 <- simulate_curves(n2, family, 2)
    suppressWarnings(one_pair(x1, x2, type, truth))
  }))
  share <- colMeans(result)
  se <- function(p) sqrt(p * (1 - p) / reps)
  rows[[s]] <- data.frame(
    family = family, type = type, n1 = n1, n2 = n2, reps = reps,
    cover_90 = share[1], se_90 = se(share[1]),
    cover_95 = share[5], se_95 = se(share[5]),
    half_width_90 = share[2], half_width_95 = share[6],
    reject_10 = if (family == "gaussian") share[3] else NA,
    reject_05 = if (family == "gaussian") share[7] else NA,
    plain_90 = share[4], plain_95 = share[8]
  )
  message(sprintf(
    "done: %s, %s, n1 = %d, n2 = %d (%.0f s)", family, type, n1, n2,
    (proc.time() - started)[["elapsed"]]
  ))
}
table <- do.call(rbind, rows)
rownames(table) <- NULL
print(format(table, digits = 3), row.names = FALSE)
if (!is.na(output)) {
  utils::write.csv(table, output, row.names = FALSE)
}
