# False flags and hits of screen_curves() on simulated curves, against the
# MS-plot rule (Dai and Genton 2018) computed here.
#
# Environment variables:
#   KESTROVA_SCREENING_SAMPLES   samples per cell (default 200)
#   KESTROVA_SCREENING_GAUSSIAN  samples per cell for method = "gaussian"
#                                (default 40: it resamples, about 1 s a call
#                                with 50 curves)
#   KESTROVA_SCREENING_SEEDS     samples of the seed-stability table (20)
# Writes inst/validation/screening-simulation.csv (one row per family, size,
# scenario and method, rewritten after every cell) and
# inst/validation/screening-seeds.csv.
library(kestrova)
samples <- as.integer(Sys.getenv("KESTROVA_SCREENING_SAMPLES", "200"))
gaussian_samples <- as.integer(Sys.getenv("KESTROVA_SCREENING_GAUSSIAN", "40"))
seed_samples <- as.integer(Sys.getenv("KESTROVA_SCREENING_SEEDS", "20"))
out_dir <- file.path("inst", "validation")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

G <- 50
grid <- seq(0, 1, length.out = G)
basis <- sapply(1:6, function(k) {
  if (k %% 2) sin(pi * (k + 1) * grid) else cos(pi * k * grid)
})
eigen_sd <- sqrt(1 / (1:6)^1.5)

# Clean curves of a family: smooth Gaussian (six Fourier scores), rough
# (Brownian motion), t3 scores (scaled to unit variance), skewed scores
# (centred chi-square with 2 df), sparse features (smooth Gaussian plus a
# bump of height 3 at a random place on every curve).
clean_curves <- function(family, n) {
  if (family == "rough") {
    return(apply(matrix(rnorm(G * n, sd = sqrt(1 / G)), G), 2, cumsum))
  }
  scores <- switch(family,
    smooth = , sparse = matrix(rnorm(6 * n), 6),
    t3 = matrix(rt(6 * n, 3) / sqrt(3), 6),
    skewed = matrix((rchisq(6 * n, 2) - 2) / 2, 6)
  )
  x <- sin(2 * pi * grid) + basis %*% (eigen_sd * scores)
  if (family == "sparse") {
    where <- runif(n)
    for (u in seq_len(n)) {
      x[, u] <- x[, u] + 3 * exp(-((grid - where[u]) / 0.03)^2)
    }
  }
  x
}

# Pointwise standard deviation of a family, from many curves.
family_sd <- function(family) {
  set.seed(99)
  apply(clean_curves(family, 20000), 1, sd)
}

# Curve 1 made an outlier: shifted by 8 SD, a local peak of 6 SD on three
# grid points, or a shape outlier (the mean plus 1.5 SD times a fast sine,
# within the range of the others).
contaminate <- function(x, scenario, sd) {
  if (scenario == "shift") {
    x[, 1] <- x[, 1] + 8 * sd
  } else if (scenario == "peak") {
    k <- sample(2:(G - 1), 1) + -1:1
    x[k, 1] <- x[k, 1] + 6 * sd[k]
  } else if (scenario == "shape") {
    centre <- rowMeans(x)
    x[, 1] <- centre + 1.5 * sd * sin(12 * pi * grid + runif(1, 0, 2 * pi))
  }
  x
}

# The MS-plot's outlyingness: mean and variance over the grid of the
# directional outlyingness (x - median) / MAD, and the robust (MCD)
# Mahalanobis distance of the pair, squared.
msplot_distance <- function(x) {
  centre <- apply(x, 1, median)
  spread <- apply(x, 1, mad)
  o <- (x - centre) / pmax(spread, 1e-12)
  mo <- colMeans(o)
  vo <- colMeans(sweep(o, 2, mo)^2)
  y <- cbind(mo, vo)
  fit <- MASS::cov.rob(y, method = "mcd")
  # one reweighting step, consistent at the normal
  kept <- stats::mahalanobis(y, fit$center, fit$cov) <= qchisq(0.975, 2)
  centre <- colMeans(y[kept, , drop = FALSE])
  cov <- stats::cov(y[kept, , drop = FALSE]) / (pchisq(qchisq(0.975, 2), 4) / 0.975)
  stats::mahalanobis(y, centre, cov)
}
msplot_cutoff <- qchisq(0.993, 2)

run_cell <- function(family, n, scenario, sd, count, gaussian) {
  set.seed(1000 * n + match(family, families) * 10 + match(scenario, scenarios))
  rows <- vector("list", count)
  for (i in seq_len(count)) {
    x <- contaminate(clean_curves(family, n), scenario, sd)
    robust <- screen_curves(x)$curves$outlier
    ms <- msplot_distance(x)
    row <- list(
      robust_false = any(robust[-1]), robust_hit = robust[1],
      ms_null = max(ms[-1]), ms_out = ms[1]
    )
    if (gaussian) {
      g <- screen_curves(x, method = "gaussian")$curves$outlier
      row$gauss_false <- any(g[-1])
      row$gauss_hit <- g[1]
    }
    rows[[i]] <- row
  }
  do.call(rbind.data.frame, rows)
}

rate <- function(v) {
  c(estimate = mean(v), se = sqrt(mean(v) * (1 - mean(v)) / length(v)))
}

summarise_cell <- function(cell, family, n, scenario) {
  out <- list()
  add <- function(method, false, hit) {
    f <- rate(false)
    h <- if (scenario == "clean") c(NA, NA) else rate(hit)
    out[[length(out) + 1]] <<- data.frame(
      family = family, curves = n, scenario = scenario, method = method,
      samples = length(false),
      false_flag = round(f[1], 3), false_flag_se = round(f[2], 3),
      found = round(h[1], 3), found_se = round(h[2], 3)
    )
  }
  add("robust", cell$robust_false, cell$robust_hit)
  add("MS-plot", cell$ms_null > msplot_cutoff, cell$ms_out > msplot_cutoff)
  if (scenario != "clean") {
    # the MS-plot with its cutoff raised to the robust method's false-flag
    # rate on the same samples (the larger of that and 0.005)
    target <- max(mean(cell$robust_false), 0.005)
    cutoff <- quantile(cell$ms_null, 1 - target, names = FALSE)
    add("MS-plot at robust's false-flag rate",
        cell$ms_null > cutoff, cell$ms_out > cutoff)
  }
  if (!is.null(cell$gauss_false)) {
    add("gaussian", cell$gauss_false, cell$gauss_hit)
  }
  do.call(rbind, out)
}

families <- c("smooth", "rough", "t3", "skewed", "sparse")
scenarios <- c("clean", "shift", "peak", "shape")
cells <- rbind(
  expand.grid(family = families, n = c(20, 50), scenario = "clean",
              stringsAsFactors = FALSE),
  expand.grid(family = c("smooth", "rough"), n = c(20, 50),
              scenario = c("shift", "peak", "shape"), stringsAsFactors = FALSE)
)
sds <- lapply(stats::setNames(families, families), family_sd)
table <- NULL
path <- file.path(out_dir, "screening-simulation.csv")
# the robust method and the MS-plot first, the costlier Gaussian method after
for (gaussian in c(FALSE, TRUE)) {
  for (i in seq_len(nrow(cells))) {
    c0 <- cells[i, ]
    cell <- run_cell(c0$family, c0$n, c0$scenario, sds[[c0$family]],
                     if (gaussian) gaussian_samples else samples, gaussian)
    rows <- summarise_cell(cell, c0$family, c0$n, c0$scenario)
    table <- rbind(table, if (gaussian) rows[rows$method == "gaussian", ] else rows)
    table <- table[order(match(table$scenario, scenarios), table$curves,
                         match(table$family, families)), ]
    write.csv(table, path, row.names = FALSE)
    message(sprintf("%s %d %s done", c0$family, c0$n, c0$scenario))
  }
}

# Seed stability of the Gaussian method (the robust one draws no random
# numbers): each sample screened with two seeds; how many curves' flags
# changed, and how many of the changed flags print() marked as close.
set.seed(7)
changes <- close <- flags <- 0
for (i in seq_len(seed_samples)) {
  x <- contaminate(clean_curves("smooth", 20), "shift", sds$smooth)
  x[, 2] <- x[, 2] + 4.5 * sds$smooth
  set.seed(i)
  a <- screen_curves(x, method = "gaussian")$curves
  set.seed(i + 1e5)
  b <- screen_curves(x, method = "gaussian")$curves
  changed <- a$outlier != b$outlier
  changes <- changes + sum(changed)
  close <- close + sum(changed & (a$close | b$close))
  flags <- flags + sum(a$outlier)
}
write.csv(
  data.frame(
    method = "gaussian", samples = seed_samples, flags = flags,
    flags_changed = changes, changed_marked_close = close
  ),
  file.path(out_dir, "screening-seeds.csv"), row.names = FALSE
)
