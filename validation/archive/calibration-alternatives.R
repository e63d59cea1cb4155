# Alternatives to the confidence band's calibration, measured on the families
# of validation/archive/coverage-simulation.R (multinomial weights, levels 0.90 and 0.95).
#
# The calibrated bootstrap-t band over-covers curves with heavy-tailed
# scores. A resample that leaves out an outlying curve has a small spread and
# a mean far from the sample mean (which holds the outlier), so its
# statistic is large; in the real world leaving out outliers is the usual
# case and moves nothing. The iterated bootstrap inherits the same
# asymmetry, so it does not see the excess. Reflecting the curves about the
# sample mean (2 * mean - x) removes the asymmetry, at the price of the
# skewness that the bootstrap-t otherwise captures. This script compares,
# on the same samples:
#   package      the band as built (bootstrap-t, iterated calibration);
#   plain        bootstrap-t at the nominal level;
#   symmetric    n draws from the curves and their reflections (a symmetric
#                bootstrap-t) at the nominal level;
#   sym_world    the bootstrap-t with its level calibrated in the symmetric
#                world: outer resamples from the curves and reflections,
#                inner replicates resampling each outer resample;
#   sym_outer    the symmetric bootstrap-t with its level calibrated by
#                resampling the curves (inner replicates draw from the outer
#                resample and its reflections about its own mean);
#   fixed        the mean's deviation over the sample's own scale (not the
#                replicate's), max_t |xbar*(t) - xbar(t)| / se(t), with its
#                level calibrated by the same iterated bootstrap (inner
#                statistics over the outer resample's scale, on the package's
#                inner replicates): a percentile band, which no resample
#                without an outlier can inflate through a small spread;
#   oracle       the band that a known distribution of the statistic would
#                give: the level quantile of the simulated samples' own
#                statistics (coverage = level by construction), whose
#                half-width is the narrowest a band of this shape can be.
# Results are written to validation/archive/coverage-results.md by hand.
#
# Usage, with kestrova installed:
#   Rscript validation/archive/calibration-alternatives.R [reps] [n values] [seed]
#     [families]
# Besides the four families of validation/archive/coverage-simulation.R, `t4` and `t5`
# are the heavy family with t scores and noise of 4 and 5 degrees of
# freedom (lighter tails; the default runs the four).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 500L
ns <- if (length(args) >= 2) {
  as.integer(strsplit(args[2], ",")[[1]])
} else {
  c(10L, 20L, 50L)
}
seed_offset <- if (length(args) >= 3) as.integer(args[3]) else 0L
B <- 1000L
outer <- 100L
inner <- 50L
levels <- c(0.9, 0.95)

# the simulation's families of curves, from the file next to this script
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
chosen <- if (length(args) >= 4) {
  strsplit(args[4], ",")[[1]]
} else {
  main_families
}

internal <- function(name) getFromNamespace(name, "kestrova")
statistics <- internal("confidence_statistics")
select_order_statistic <- internal("select_order_statistic")

# Weight rows of `size` replicates, each n draws from `pool` (column numbers
# of a matrix with `columns` columns, repeated as often as they may be drawn).
draws_from <- function(pool, columns, n, size) {
  picks <- pool[sample.int(length(pool), n * size, replace = TRUE)]
  cells <- (picks - 1) * size + rep(seq_len(size), n)
  matrix(tabulate(cells, columns * size) / n, size, columns)
}

# The largest value of every column.
column_maxima <- function(m) {
  m[cbind(max.col(t(m), "first"), seq_len(ncol(m)))]
}

# Position of every outer statistic among its inner statistics.
midranks <- function(own, inner_of) {
  vapply(seq_along(own), function(b) {
    values <- inner_of(b)
    (sum(values < own[b]) + 0.5 * sum(values == own[b])) / length(values)
  }, numeric(1))
}

one_sample <- function(x) {
  n <- ncol(x)
  center <- rowMeans(x)
  se <- sqrt(apply(x, 1, var) / n)
  error <- max(abs(center - mu) / se)
  ridge <- 1e-12
  # with 2n columns the routine divides by 2n - 1: its statistics are those
  # with divisor n - 1 over `shrink`, and its floor is ridge * shrink
  shrink <- sqrt((n - 1) / (2 * n - 1))
  reflected <- cbind(x, 2 * center - x)
  curves <- seq_len(n)
  both <- seq_len(2 * n)

  weights <- bootstrap_weights(n, B)
  plain <- statistics(x, center, weights, ridge)
  fixed <- column_maxima(abs(x %*% t(weights) - center) / se)
  symmetric <- shrink *
    statistics(reflected, center, draws_from(both, 2 * n, n, B), ridge * shrink)

  # the bootstrap-t's own iterated calibration
  outer_rows <- draws_from(curves, n, n, outer)
  own <- statistics(x, center, outer_rows, ridge)
  means <- x %*% t(outer_rows)
  counts <- round(outer_rows * n)
  inner_rows <- lapply(seq_len(outer), function(b) {
    draws_from(rep(curves, counts[b, ]), n, n, inner)
  })
  package <- midranks(own, function(b) {
    statistics(x, means[, b], inner_rows[[b]], ridge)
  })
  fixed_prepivots <- midranks(own, function(b) {
    deviations <- (x - means[, b])^2 %*% outer_rows[b, ]
    outer_se <- pmax(sqrt(as.vector(deviations) / (n - 1)), ridge)
    column_maxima(abs(x %*% t(inner_rows[[b]]) - means[, b]) / outer_se)
  })
  # the bootstrap-t calibrated in the symmetric world
  sym_rows <- draws_from(both, 2 * n, n, outer)
  sym_own <- statistics(reflected, center, sym_rows, ridge * shrink)
  sym_means <- reflected %*% t(sym_rows)
  sym_counts <- round(sym_rows * n)
  sym_world <- midranks(sym_own, function(b) {
    pool <- rep(both, sym_counts[b, ])
    statistics(
      reflected, sym_means[, b], draws_from(pool, 2 * n, n, inner),
      ridge * shrink
    )
  })
  # the symmetric bootstrap-t calibrated by resampling the curves
  sym_outer <- midranks(own / shrink, function(b) {
    pool <- rep(curves, counts[b, ])
    statistics(
      cbind(x, 2 * means[, b] - x), means[, b],
      draws_from(c(pool, pool + n), 2 * n, n, inner), ridge * shrink
    )
  })

  result <- NULL
  for (level in levels) {
    critical <- c(
      package = select_order_statistic(
        plain, select_order_statistic(package, level)
      ),
      plain = select_order_statistic(plain, level),
      symmetric = select_order_statistic(symmetric, level),
      sym_world = select_order_statistic(
        plain, select_order_statistic(sym_world, level)
      ),
      sym_outer = select_order_statistic(
        symmetric, select_order_statistic(sym_outer, level)
      ),
      fixed = select_order_statistic(
        fixed, select_order_statistic(fixed_prepivots, level)
      )
    )
    result <- c(result, error <= critical, critical * mean(se))
  }
  c(result, error = error, mean_se = mean(se))
}

methods <- c(
  "package", "plain", "symmetric", "sym_world", "sym_outer", "fixed"
)
rows <- list()
for (family in chosen) {
  for (n in ns) {
    set.seed(seed_offset + 1000 * match(family, names(families)) + 10 * n)
    values <- replicate(reps, one_sample(families[[family]](n)))
    for (i in seq_along(levels)) {
      k <- length(methods)
      block <- values[(i - 1) * 2 * k + seq_len(2 * k), , drop = FALSE]
      covered <- rowMeans(block[seq_len(k), , drop = FALSE])
      oracle <- quantile(values["error", ], levels[i], names = FALSE)
      rows[[length(rows) + 1]] <- data.frame(
        family = family, n = n, level = levels[i],
        method = c(methods, "oracle"),
        coverage = c(covered, levels[i]),
        se = c(sqrt(covered * (1 - covered) / reps), NA),
        half_width = c(
          rowMeans(block[k + seq_len(k), , drop = FALSE]),
          oracle * mean(values["mean_se", ])
        )
      )
    }
    message(sprintf("%s n = %d done", family, n))
  }
}
table <- do.call(rbind, rows)
cat(sprintf("%d samples per setting, B = %d, G = %d\n", reps, B, G))
print(table, digits = 3, row.names = FALSE)
