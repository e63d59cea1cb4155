# Critical values of the bands from their bootstrap statistics, and the
# calibration of their level by an iterated bootstrap.
#
# The bootstrap-t quantile at `level` does not hold `level` with few curves:
# resamples of ten curves repeat some of them, their spread is small and the
# studentized statistic has too long a tail (multinomial weights
# over-cover), while Dirichlet weights never repeat a curve and give too
# short a tail (Bayesian weights under-cover). The calibration measures this
# in the bootstrap world: resamples of the curves play the part of samples,
# each gets a band of its own from inner replicates drawn like the band's
# weights, and the share of those bands that cover the truth of the
# bootstrap world (the sample mean; the sample's curves for a new curve)
# tells which nominal level gives the requested one. The band then uses the
# quantile of its own `B` statistics at that calibrated level.

# Outer resamples and inner replicates per outer resample of the calibration.
calibration_outer <- 100L
calibration_inner <- 50L

# The calibration of a fit: its prepivots, or NULL when its weights are not
# calibrated (too many curves for the type, weights the calibration cannot
# imitate: your own, or stratified resampling).
calibrate_fit <- function(fit) {
  n <- min(vapply(fit$groups, function(g) g$n, integer(1)))
  stratified <- any(vapply(fit$groups, function(g) !is.null(g$strata), TRUE))
  if (stratified || !calibrated_type(fit$type, fit$kind$name, n)) {
    return(NULL)
  }
  designs <- lapply(fit$groups, function(group) {
    calibration_design(group$n, fit$type)
  })
  list(
    prepivots = fit$kind$prepivots(fit, designs),
    outer = calibration_outer, inner = calibration_inner
  )
}

# Weights of calibration: `outer` multinomial resamples (a matrix of counts,
# one row per resample) and, for outer resample `b`, `inner` replicates of it
# drawn like the band's weights: a resample of the resample (multinomial) or
# flat Dirichlet weights over the resample's curves (Bayesian; a curve drawn
# k times gets a Gamma(k) share). Every row is a weight row over the
# original curves. `inner_weights(b)` gives the `inner` x n rows of outer
# resample `b`. Returns NULL for weights it cannot imitate (custom ones).
#
# Both sets come from dqrng: the outer resamples from a seed drawn from R's
# stream, and the inner rows of outer resample b from the 64-bit seed
# (inner seed, b), the inner seed drawn from R's stream too. So the design
# is the same in every run for the same seed, and the rows of a resample do
# not depend on which others were drawn before, or in what order.
calibration_design <- function(n, type, resamples = calibration_outer,
                               per_resample = calibration_inner) {
  inner <- weight_registry[[type]]$inner
  if (is.null(inner)) {
    return(NULL)
  }
  counts <- round(
    draw_weights(n, "multinomial", draw_seed(), 1, resamples) * n
  )
  inner_seed <- draw_seed()
  list(
    n = n, type = type, outer = resamples, inner = per_resample,
    counts = counts, weights = counts / n,
    inner_weights = function(b) {
      with_weight_generator({
        dqrng::dqset.seed(c(inner_seed, b))
        inner(counts[b, ], per_resample)
      })
    }
  )
}

# Prepivots of a confidence statistic: for every outer resample, the share
# of its inner statistics (centred at the resample's mean) below its own
# statistic (centred at the sample mean). `statistic(weights, center)`
# computes the statistics of weight rows around a center.
confidence_prepivots <- function(design, x, center, statistic) {
  own <- statistic(design$weights, center)
  means <- x %*% t(design$weights)
  means[is.na(center), ] <- NA
  inner <- vapply(seq_len(design$outer), function(b) {
    statistic(design$inner_weights(b), means[, b])
  }, numeric(design$inner))
  # inner: one column per outer resample; midrank_share() of every column
  at <- rep(own, each = design$inner)
  (colSums(inner < at) + 0.5 * colSums(inner == at)) / design$inner
}

# Prepivots of a prediction statistic: for every outer resample and every
# curve of the sample (a new curve of the bootstrap world), the share of the
# resample's pooled inner statistics, each curve counted as often as the
# resample holds it, below the curve's statistic over `ratio` (the
# finite-sample factor). `statistic(weights)` returns one row of curve
# statistics per weight row; it is called on the inner rows of `per_call`
# resamples at a time, stacked. Prepivots come curve by curve within each
# resample.
prediction_prepivots <- function(design, statistic, ratio, per_call) {
  own <- statistic(design$weights) / ratio
  resamples <- seq_len(design$outer)
  calls <- split(resamples, (resamples - 1L) %/% per_call)
  pool <- do.call(rbind, lapply(calls, function(some) {
    statistic(do.call(rbind, lapply(some, design$inner_weights)))
  }))
  shares <- pooled_shares_below(pool, design$counts, own, design$inner)
  as.vector(t(shares))
}

# For every outer resample b and curve u, the share of the entries of the
# resample's pool below own[b, u] (ties count half), the entry of curve c
# counted counts[b, c] times. `pool` holds the pool of resample b in rows
# (b - 1) * inner + 1, ..., b * inner, one column per curve. All pools and
# all own values are put in one order, by resample and then value, own
# values first among equal ones: an own value's running total of the
# weights before it, less that of the resamples before its own, is the
# weight of its pool below it, and the running total at the end of its run
# of equal values the weight at or below it. Returns an outer x n matrix.
pooled_shares_below <- function(pool, counts, own, inner) {
  outer <- nrow(counts)
  entries <- length(pool)
  holds <- counts[rep(seq_len(outer), each = inner), , drop = FALSE]
  resample <- c(row(holds) - 1L) %/% inner + 1L
  resample <- c(resample, c(row(own)))
  value <- c(as.vector(pool), as.vector(own))
  weight <- c(as.integer(holds), integer(length(own)))
  is_own <- c(logical(entries), rep(TRUE, length(own)))
  o <- order(resample, value, !is_own, method = "radix")
  total <- cumsum(weight[o])
  sorted <- value[o]
  in_resample <- resample[o]
  size <- length(o)
  starts <- c(
    TRUE,
    sorted[-1] != sorted[-size] | in_resample[-1] != in_resample[-size]
  )
  run_end <- c(which(starts)[-1] - 1L, size)[cumsum(starts)]
  position <- integer(size)
  position[o] <- seq_len(size)
  at <- position[entries + seq_along(own)]
  b <- c(row(own))
  weight_per_resample <- inner * as.integer(rowSums(counts))
  before <- c(0L, cumsum(weight_per_resample))[b]
  below <- total[at] - before
  at_or_below <- total[run_end[at]] - before
  matrix(
    (below + at_or_below) / (2 * weight_per_resample[b]), outer, ncol(own)
  )
}

