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

# The prediction band is calibrated with fewer curves than this, by weight
# type. From there on its finite-sample factor alone held the level better
# than the iterated bootstrap, whose bootstrap world lets a new curve be one
# of the sample's and so makes the band too narrow as the curves grow in
# number: with multinomial weights and 15 curves the calibrated band covered
# 0.871 to 0.879 at level 0.90 for smooth, heavy-tailed and skewed curves,
# the factor alone 0.889 to 0.909; with Bayesian weights the calibration
# still helped at 15 curves and made no difference at 20
# (tools/coverage-simulation.R, tools/coverage-results.md).
prediction_calibration_below <- c(multinomial = 15L, bayesian = 20L)

# The prediction band's weights when its `type` is left at the default:
# Bayesian with fewer curves than this, multinomial from there on. With ten
# curves multinomial resamples hold about six distinct curves, whose
# pointwise spread is so uneven that for rough curves (many nearly
# independent grid points, where the largest deviation falls where a
# resample's spread happens to be small) the statistics' tail is far too
# long, and the calibration does not see it (its own resamples are as
# uneven): the band covered 0.957 at level 0.90 and 0.978 at 0.95. Bayesian
# weights keep every curve in every replicate; calibrated, they held the
# level within 0.03 in all four families with 10 curves (0.875 to 0.920 at
# 0.90, 0.940 to 0.966 at 0.95). From 15 curves the multinomial band is the
# closer of the two (tools/coverage-results.md).
prediction_bayesian_below <- 15L

prediction_default_type <- function(n) {
  if (n < prediction_bayesian_below) "bayesian" else "multinomial"
}

# The confidence band (and mean_test()) with multinomial weights is
# calibrated with fewer curves than this. With 100 curves the bootstrap-t
# at the nominal level held the level as well as the calibrated one in
# every family of tools/coverage-simulation.R (within 0.01 of each other
# and of the level), and on white noise over 200 and 1000 grid points the
# calibration changed coverage by less than its standard error; there its
# 5000 inner replicates would only cost time, often more than the band's
# own. Bayesian weights stay calibrated: uncalibrated, they still covered
# 0.015 to 0.02 too little with 100 curves.
confidence_calibration_below <- c(multinomial = 100L, bayesian = Inf)

# The ceiling(level * N)-th smallest of N values sorted in increasing order.
order_statistic <- function(sorted, level) {
  sorted[order_rank(length(sorted), level)]
}

order_rank <- function(size, level) {
  max(1, min(size, ceiling(round(level * size, 8))))
}

# The same order statistic of unsorted values, by a partial sort of a copy.
select_order_statistic <- function(values, level) {
  if (anyNA(values)) {
    values <- values[!is.na(values)]
  }
  position <- order_rank(length(values), level)
  sort(values, partial = position)[position]
}

# Share of `values` below `at` (ties counted half): the position of a
# statistic among the statistics of its own inner replicates.
midrank_share <- function(values, at) {
  (sum(values < at) + 0.5 * sum(values == at)) / length(values)
}

# The calibrated level: the `level` quantile of the prepivots, the positions
# of the bootstrap world's truth among its bands' inner statistics. A band
# at nominal level L covers that truth in the share of prepivots <= L.
calibrated_level <- function(prepivots, level) {
  if (is.null(prepivots)) {
    return(level)
  }
  select_order_statistic(prepivots, level)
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
  if (!type %in% weight_types) {
    return(NULL)
  }
  counts <- round(
    draw_weights(n, "multinomial", draw_seed(), 1, resamples) * n
  )
  inner_seed <- draw_seed()
  # the generator of every inner row (set here once, as nothing else draws
  # from dqrng while a band computes its calibration)
  dqrng::dqRNGkind("Xoroshiro128+")
  offsets <- rep(seq_len(per_resample) - per_resample, each = n)
  list(
    n = n, type = type, outer = resamples, inner = per_resample,
    counts = counts, weights = counts / n,
    inner_weights = function(b) {
      inner_weight_rows(
        counts[b, ], per_resample, type, c(inner_seed, b), offsets
      )
    }
  )
}

# Inner replicates of one outer resample, whose curve u it holds counts[u]
# times: a size x n matrix of weights from dqrng seeded with `seed`. The
# resample's curves, each as often as it holds it, are n draws; an inner
# replicate picks n of them at random (multinomial), or gives each draw a
# standard exponential share and each curve the sum of its draws' shares,
# over their total (Bayesian: a curve drawn k times gets a Gamma(k) share,
# so the row is flat Dirichlet weights over the resample's curves).
# `offsets` holds j - size for the n picks of every replicate j.
inner_weight_rows <- function(counts, size, type, seed, offsets) {
  n <- length(counts)
  dqrng::dqset.seed(seed)
  if (type == "multinomial") {
    # pick k of replicate j is draw d of the resample, curve u = curves[d],
    # and counts in cell (j, u) at j + size * (u - 1) = u * size + j - size
    curves <- rep.int(seq_len(n), counts)
    picks <- dqrng::dqsample.int(n, n * size, replace = TRUE)
    cell <- (curves * size)[picks] + offsets
    weights <- tabulate(cell, n * size) / n
    dim(weights) <- c(size, n)
    return(weights)
  }
  # Gamma(k) shares as sums of k standard exponentials: the l-th layer adds
  # one to every cell (replicate, curve) whose curve the resample holds at
  # least l times, in the order of the cells
  held <- rep(counts, each = size)
  shares <- numeric(n * size)
  cells <- which(held >= 1)
  times <- held[cells]
  shares[cells] <- dqrng::dqrexp(length(cells))
  for (layer in seq_len(max(counts))[-1L]) {
    more <- times >= layer
    cells <- cells[more]
    times <- times[more]
    shares[cells] <- shares[cells] + dqrng::dqrexp(length(cells))
  }
  dim(shares) <- c(size, n)
  shares / rowSums(shares)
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

confidence_critical <- function(setup, statistics, level = setup$level) {
  select_order_statistic(statistics, level)
}

# Critical value of a prediction band: the pooled B x n statistics'
# ceiling(level * Bn)-th smallest times sqrt((n + 1) / (n - 1)), the ratio of
# a new curve's spread around the sample mean to a sample curve's. Returns
# the critical value, the factor and the p-values of the band's deviations
# against the same pool (see pooled_p_values()).
prediction_critical <- function(setup, statistics, deviation,
                                level = setup$level) {
  ratio <- prediction_factor(setup$n)
  pool <- pool_tail(statistics, ratio, level, deviation)
  list(
    critical = pool$critical,
    factor = ratio,
    p_value = (1 + pool$at_least) / (1 + length(statistics))
  )
}

prediction_factor <- function(n) sqrt((n + 1) / (n - 1))

# (1 + #{pooled >= d}) / (1 + N) for every deviation d, without sorting the
# pool: each pooled value is placed among the sorted deviations, and the
# counts are summed from the top.
pooled_p_values <- function(pooled, deviation) {
  (1 + pooled_counts(pooled, deviation)) / (1 + length(pooled))
}

# #{pooled >= d} for every deviation d.
pooled_counts <- function(pooled, deviation) {
  sorted <- sort(deviation)
  bins <- tabulate(findInterval(pooled, sorted), nbins = length(sorted))
  at_least <- rev(cumsum(rev(bins)))
  at_least[match(deviation, sorted)]
}

# The order statistic at `level` of the pool `ratio * values` and, for every
# deviation d, the number of pooled values at or above it, as
# select_order_statistic() and pooled_p_values() give them, for a large pool
# without sorting or even multiplying it. Multiplying by ratio > 0 keeps the
# order of the values (rounding included), so the order statistic is ratio
# times that of `values`, and ratio * v >= d holds for all v above a
# threshold near d / ratio. The values are binned by one monotone function
# of their value; a bin that holds neither the order statistic nor a
# threshold counts in whole, and only the values of the few bins that do are
# looked at one by one.
pool_tail <- function(values, ratio, level, deviation) {
  size <- length(values)
  exact <- function() {
    pooled <- ratio * as.vector(values)
    list(
      critical = select_order_statistic(pooled, level),
      at_least = pooled_counts(pooled, deviation)
    )
  }
  # small pools, or many deviations for the pool: the long way is as fast
  if (size < max(4096, 64 * length(deviation)) ||
    !all(is.finite(deviation))) {
    return(exact())
  }
  # bin of every value from 0 to the largest (the statistics are distances):
  # 1 to bins + 1, monotone in the value. A value outside (missing or
  # negative) is left out by tabulate(), and the pool is taken the long way.
  bins <- size %/% 16L
  per_unit <- bins / max(values)
  if (!is.finite(per_unit)) {
    return(exact())
  }
  bin <- as.integer(values * per_unit + 1)
  sizes <- tabulate(bin, bins + 1L)
  if (sum(sizes) != size) {
    return(exact())
  }
  # bins of the order statistic and of the thresholds (with a margin far
  # beyond rounding on both sides), by the same function, clamped
  position <- order_rank(size, level)
  below <- cumsum(sizes)
  critical_bin <- match(TRUE, below >= position)
  threshold <- deviation / ratio
  margin <- abs(threshold) * 1e-9 + 1e-300
  bin_of <- function(at) {
    as.integer(pmin(pmax(floor(at * per_unit + 1), 0), bins + 2))
  }
  first <- bin_of(threshold - margin)
  last <- bin_of(threshold + margin)
  looked_at <- logical(bins + 2L)
  looked_at[critical_bin] <- TRUE
  looked_at[unlist(Map(seq.int, first, last))] <- TRUE
  looked_at <- looked_at[seq_len(bins + 1L)]
  chosen <- which(looked_at[bin])
  chosen_values <- values[chosen]
  chosen_bin <- bin[chosen]
  # the order statistic among the values of its bin
  in_bin <- chosen_values[chosen_bin == critical_bin]
  rank <- position - (below[critical_bin] - sizes[critical_bin])
  critical <- ratio * sort(in_bin, partial = rank)[rank]
  # values of whole bins above each threshold's bins, and the others exactly
  sizes[looked_at] <- 0L
  above <- c(rev(cumsum(rev(sizes))), 0L, 0L)
  list(
    critical = critical,
    at_least = above[last + 1L] +
      pooled_counts(ratio * chosen_values, deviation)
  )
}

# The level of a band: the calibrated level of its weights, or the nominal
# one for weights the calibration cannot imitate. Draws the calibration's
# weights after the band's own, so the band does not depend on chunk sizes.
confidence_calibration <- function(setup) {
  calibration_of(setup, confidence_prepivots_of(setup))
}

prediction_calibration <- function(setup) {
  calibration_of(setup, prediction_prepivots_of(setup))
}

calibration_of <- function(setup, prepivots) {
  if (is.null(prepivots)) {
    return(calibration_result(setup$level, setup$level, 0L, 0L))
  }
  calibration_result(
    calibrated_level(prepivots, setup$level), setup$level,
    calibration_outer, calibration_inner
  )
}

# The calibration design of a band's set-up: NULL when its weights cannot
# be imitated (your own weights; stratified resampling, which the
# calibration's resamples do not imitate).
band_calibration_design <- function(setup) {
  if (!is.null(setup$plan$strata)) {
    return(NULL)
  }
  calibration_design(setup$n, setup$type)
}

# The prepivots of a band's set-up (NULL without a calibration design, or
# with enough curves not to need one).
confidence_prepivots_of <- function(setup) {
  fewest <- confidence_calibration_below[setup$type]
  if (is.na(fewest) || setup$n >= fewest) {
    return(NULL)
  }
  design <- band_calibration_design(setup)
  if (is.null(design)) {
    return(NULL)
  }
  x <- setup$x
  ridge <- setup$ridge
  statistic <- function(weights, center) {
    confidence_statistics(x, center, weights, ridge)
  }
  confidence_prepivots(design, x, setup$center, statistic)
}

prediction_prepivots_of <- function(setup) {
  fewest <- prediction_calibration_below[setup$type]
  if (is.na(fewest) || setup$n >= fewest) {
    return(NULL)
  }
  design <- band_calibration_design(setup)
  if (is.null(design)) {
    return(NULL)
  }
  x <- setup$x
  ridge <- setup$ridge
  statistic <- function(weights) prediction_statistics(x, weights, ridge)
  # resamples per compiled call: all of them for small data, fewer as the
  # curves grow, so that no call runs for long without a pause for R
  per_call <- max(1, floor(2^22 / (as.double(length(x)) * design$inner)))
  prediction_prepivots(
    design, statistic, prediction_factor(setup$n), per_call
  )
}

# p-value of an observed confidence statistic that agrees with the band: the
# smallest 1 - level at which the band, at its calibrated level, leaves out
# the curve the statistic measures. With K statistics at or above it, the
# band at calibrated level L leaves it out when order_rank(B, L) <= B - K,
# and L is the ceiling(level * m)-th smallest of the m prepivots: that
# happens exactly when level * m <= J, the number of prepivots whose rank is
# at most B - K, so p = (m - J) / m. Without prepivots (no calibration),
# p = K / B.
confidence_p_value <- function(statistics, observed, prepivots = NULL) {
  B <- length(statistics)
  larger <- sum(statistics >= observed)
  if (is.null(prepivots)) {
    return(larger / B)
  }
  prepivots <- prepivots[!is.na(prepivots)]
  ranks <- vapply(prepivots, order_rank, numeric(1), size = B)
  sum(ranks > B - larger) / length(prepivots)
}

calibration_result <- function(level, nominal, resamples, per_resample) {
  list(
    level = level, nominal = nominal, outer = resamples, inner = per_resample
  )
}

# Too few curves, or so many copies of one curve that resamples without
# spread reach the quantile: the band would be a multiple of the ridge.
check_enough_curves <- function(setup) {
  if (setup$n < 5) {
    abort(
      sprintf(
        paste(
          "curves hold %d curves, too few for a bootstrap band: resamples",
          "of so few curves often repeat one curve and have no spread;",
          "use at least 5 curves."
        ),
        setup$n
      ),
      class = "data", argument = "curves", n = setup$n
    )
  }
  if (setup$type != "multinomial") {
    return(invisible(setup))
  }
  x <- if (all(setup$ok)) setup$x else setup$x[setup$ok, , drop = FALSE]
  share <- zero_spread_share(x)
  if (share > (1 - setup$level) / 2) {
    abort(
      sprintf(
        paste(
          "curves repeat the same curves so often that %.2g of the",
          "resamples hold copies of one curve only and have no spread, too",
          "many for level %s; remove the copies or use type = \"bayesian\"."
        ),
        share, format(setup$level)
      ),
      class = "data", argument = "curves", share = share
    )
  }
  invisible(setup)
}

# Probability that a resample of the columns of `x` holds copies of a single
# curve only, counting groups of identical curves; 0 when all are identical
# (the band is then the curve itself).
zero_spread_share <- function(x) {
  n <- ncol(x)
  sizes <- copy_group_sizes(x)
  if (length(sizes) < 2) {
    return(0)
  }
  sum((sizes / n)^n)
}

# Sizes of the groups of identical columns of `x`, in order of their first
# column. Identical columns have equal sums, so only columns that share
# their sum with another are compared, and only those with copies grouped.
copy_group_sizes <- function(x) {
  n <- ncol(x)
  sums <- colSums(x)
  copied <- duplicated(sums) | duplicated(sums, fromLast = TRUE)
  if (!any(copied)) {
    return(rep(1L, n))
  }
  candidates <- x[, copied, drop = FALSE]
  copied[copied] <- duplicated(candidates, MARGIN = 2) |
    duplicated(candidates, MARGIN = 2, fromLast = TRUE)
  keys <- paste0("#", seq_len(n))
  keys[copied] <- apply(x[, copied, drop = FALSE], 2, function(values) {
    paste(format(values, digits = 17), collapse = " ")
  })
  tabulate(match(keys, unique(keys)))
}

# A quantile needs statistics beyond it: warn when fewer than 10 of the
# B * pooled statistics it is taken from (the prediction band pools one per
# curve and replicate) lie beyond the calibrated level.
check_enough_replicates <- function(B, calibration, pooled = 1) {
  needed <- ceiling(minimum_replicates(calibration$level) / pooled)
  if (is.infinite(needed)) {
    warn(
      sprintf(
        paste(
          "The calibrated level for level %s is 1: the band is the largest",
          "of the B = %d statistics and may still miss its level; use more",
          "curves or the default multinomial weights."
        ),
        format(calibration$nominal), B
      ),
      class = "calibration", B = B, needed = needed
    )
  } else if (B < needed) {
    warn(
      sprintf(
        paste(
          "B = %d replicates%s leave fewer than 10 statistics beyond the",
          "quantile at the calibrated level %.3f (for level %s): the band",
          "rests on its few largest statistics; use B of at least %s."
        ),
        B,
        if (pooled > 1) sprintf(" (%s pooled statistics)", B * pooled) else "",
        calibration$level, format(calibration$nominal), format(needed)
      ),
      class = "calibration", B = B, needed = needed
    )
  }
  invisible(B)
}

minimum_replicates <- function(level) {
  if (level >= 1) Inf else ceiling(round(10 / (1 - level), 8))
}

# Warnings about a band's calibration: too few replicates, or Bayesian
# weights in a setting where the calibrated band was measured to miss its
# level by more than 0.03.
check_calibration <- function(setup, calibration, kind) {
  check_enough_replicates(
    setup$B, calibration, if (kind == "prediction") setup$n else 1
  )
  fewest <- bayesian_minimum_curves[[kind]]
  if (setup$type == "bayesian" && setup$n < fewest) {
    warn(
      sprintf(
        paste(
          "Bayesian weights with %d curves: in simulations the %s band",
          "missed its level by more than 0.03 with fewer than %d curves",
          "(too wide); use the default multinomial weights."
        ),
        setup$n, kind, fewest
      ),
      class = "calibration", n = setup$n, fewest = fewest
    )
  }
  invisible(calibration)
}

# Fewest curves from which Bayesian weights held the level within 0.03 in
# every family of tools/coverage-simulation.R (the calibrated confidence
# band covered up to 0.97 at level 0.90 with 10 curves and 0.95 with 20; the
# prediction band kept within 0.03 from 10 curves on).
bayesian_minimum_curves <- c(confidence = 50, prediction = 0)
