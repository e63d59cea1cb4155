# Coverage and width of the confidence and prediction bands with and
# without a floor of the pointwise scales at a share of their median
# (`spread_floor` in band_options()), on simulated families with and
# without near-flat stretches, and the pinch data of fda before and after.
#
# Environment variables:
#   KESTROVA_RELIABILITY_SAMPLES  samples per setting (default 500; 20 for a
#                                 quick run)
#   KESTROVA_RELIABILITY_B        bootstrap replicates per band (default 500)
#
# Writes inst/validation/reliability-floor.csv (rewritten after every
# setting, so that a partial run still gives a table) and, when fda and
# png output are available, man/figures/pinch-spread-floor.png.
#
# Run from the top of the source tree: Rscript validation/reliability.R
library(kestrova)

samples <- as.integer(Sys.getenv("KESTROVA_RELIABILITY_SAMPLES", "500"))
B <- as.integer(Sys.getenv("KESTROVA_RELIABILITY_B", "500"))
level <- 0.95
floors <- c(0, 0.5)
out_csv <- file.path("inst", "validation", "reliability-floor.csv")
dir.create(dirname(out_csv), showWarnings = FALSE, recursive = TRUE)

grid <- seq(0, 1, length.out = 50)

# Curves on `grid` with mean sin(2 pi t) from one family; returns a list of
# a G x n matrix of curves and the true mean.
# * smooth: four Fourier components with normal scores plus white noise;
# * flat: a wide peak whose height varies from curve to curve (normal
#   scores) over most of the grid, and near its ends a baseline that barely
#   varies (t3 noise of scale 0.02 throughout), as in a pinch force;
# * heavy: the smooth family with t3 scores and noise.
simulate <- function(family, n) {
  G <- length(grid)
  mean_curve <- sin(2 * pi * grid)
  basis <- cbind(
    sin(2 * pi * grid), cos(2 * pi * grid), sin(4 * pi * grid),
    cos(4 * pi * grid)
  )
  sd_scores <- c(1, 0.7, 0.5, 0.3)
  scores <- function(k) {
    if (family == "heavy") stats::rt(n * k, 3) / sqrt(3) else stats::rnorm(n * k)
  }
  if (family == "flat") {
    bump <- exp(-((grid - 0.4) / 0.2)^2)
    baseline <- function(count) 0.02 * stats::rt(G * count, 3)
    x <- mean_curve * bump + bump %o% stats::rnorm(n) +
      matrix(baseline(n), G, n)
    return(list(x = x, mean = mean_curve * bump, new = function() {
      mean_curve * bump + bump * stats::rnorm(1) + baseline(1)
    }))
  }
  one <- function(count) {
    z <- matrix(scores(4), 4) * sd_scores
    noise <- if (family == "heavy") stats::rt(G * count, 3) / sqrt(3) else stats::rnorm(G * count)
    mean_curve + basis %*% z[, seq_len(count), drop = FALSE] +
      matrix(0.2 * noise, G, count)
  }
  list(
    x = one(n), mean = mean_curve,
    new = function() drop(mean_curve + basis %*% (matrix(scores(4), 4)[, 1] * sd_scores) +
      0.2 * (if (family == "heavy") stats::rt(G, 3) / sqrt(3) else stats::rnorm(G)))
  )
}

# The curves are named by dimension, so that the bands read them quietly.
quiet_matrix <- function(x) {
  dimnames(x) <- list(t = NULL, curve = NULL)
  x
}

one_sample <- function(family, n) {
  data <- simulate(family, n)
  x <- quiet_matrix(data$x)
  new_curve <- data$new()
  rows <- list()
  for (floor in floors) {
    confidence <- suppressWarnings(confidence_band(
      x, level = level, B = B, spread_floor = floor, progress = FALSE
    ))
    prediction <- suppressWarnings(prediction_band(
      x, level = level, B = B, spread_floor = floor, screening = FALSE,
      progress = FALSE
    ))
    rows[[length(rows) + 1]] <- data.frame(
      kind = "confidence", spread_floor = floor,
      covered = all(confidence$lower <= data$mean & data$mean <= confidence$upper),
      critical = confidence$critical_value,
      half_width = mean((confidence$upper - confidence$lower) / 2)
    )
    rows[[length(rows) + 1]] <- data.frame(
      kind = "prediction", spread_floor = floor,
      covered = all(prediction$lower <= new_curve & new_curve <= prediction$upper),
      critical = prediction$critical_value,
      half_width = mean((prediction$upper - prediction$lower) / 2)
    )
  }
  do.call(rbind, rows)
}

summarise <- function(runs, family, n) {
  keys <- unique(runs[c("kind", "spread_floor")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(i) {
    hit <- runs$kind == keys$kind[i] & runs$spread_floor == keys$spread_floor[i]
    covered <- runs$covered[hit]
    p <- mean(covered)
    data.frame(
      family = family, n = n, kind = keys$kind[i],
      spread_floor = keys$spread_floor[i], samples = sum(hit),
      coverage = round(p, 3),
      coverage_se = round(sqrt(p * (1 - p) / sum(hit)), 3),
      critical = signif(mean(runs$critical[hit]), 3),
      critical_se = signif(stats::sd(runs$critical[hit]) / sqrt(sum(hit)), 2),
      half_width = signif(mean(runs$half_width[hit]), 3),
      half_width_se = signif(stats::sd(runs$half_width[hit]) / sqrt(sum(hit)), 2)
    )
  }))
}

table <- NULL
set.seed(20261218)
for (family in c("smooth", "flat", "heavy")) {
  for (n in c(20, 50)) {
    runs <- do.call(rbind, lapply(seq_len(samples), function(i) one_sample(family, n)))
    table <- rbind(table, summarise(runs, family, n))
    utils::write.csv(table, out_csv, row.names = FALSE)
    message(family, " n = ", n, " done")
  }
}
print(table)

# The pinch data of fda: the prediction band without and with the floor.
if (requireNamespace("fda", quietly = TRUE)) {
  pinch <- fda::pinch
  dimnames(pinch) <- list(seconds = fda::pinchtime, pinch = seq_len(ncol(pinch)))
  figure <- file.path("man", "figures", "pinch-spread-floor.png")
  grDevices::png(figure, width = 1100, height = 440, res = 110)
  old <- graphics::par(mfrow = c(1, 2), mar = c(4, 4, 3, 1))
  for (floor in floors) {
    set.seed(1)
    band <- prediction_band(pinch, B = 2000, spread_floor = floor, progress = FALSE)
    plot(
      band, ylab = "Force (N)", legend = FALSE, label_outliers = 0,
      ylim = c(-3, 16), cex.main = 1,
      main = sprintf(
        "spread_floor = %s: critical value %.1f", format(floor),
        band$critical_value
      )
    )
  }
  graphics::par(old)
  grDevices::dev.off()
}
