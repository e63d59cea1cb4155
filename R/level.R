# From a fit to a band at a level: the calibrated level, the critical
# value, the checks of the result, and the band object every kind shares.

# The band of a fit at `level` (the fit's own by default), of class
# c("kestrova_<kind>_band", "kestrova_band").
band_at_level <- function(fit, level = fit$level, call = NULL) {
  done <- FALSE
  on.exit(
    if (!done && !is.null(fit$rng)) restore_rng_state(fit$rng$state),
    add = TRUE
  )
  calibration <- calibration_at(fit, level)
  check_enough_replicates(
    fit$B, calibration, if (is.null(fit$kind$pooled)) 1 else fit$kind$pooled(fit)
  )
  check_few_curves(fit)
  fields <- fit$kind$band(fit, calibration)
  # the critical value is the quantile of the statistics times a factor of
  # the kind (the block correction, the prediction band's finite-sample
  # factor; 1 by default)
  factor <- if (is.null(fields$quantile_factor)) 1 else fields$quantile_factor
  fields$quantile_factor <- NULL
  fields$critical_se <- if (is.null(fit$pool)) {
    critical_se(fit$statistics, calibration, factor)
  } else {
    # a pool streamed through its chunks (R/pool.R) measured it on the way
    fit$pool$critical_se
  }
  band <- new_band(fit, fields, calibration_summary(calibration), call)
  done <- TRUE
  structure(band, class = c(paste0("kestrova_", fit$kind$name, "_band"), "kestrova_band"))
}

# The fields every band has, from the fit and the kind's `fields` (center,
# scale and critical value on the transformed scale, and its own extras).
new_band <- function(fit, fields, calibration, call) {
  group <- fit$groups[[1]]
  ok <- fit$ok
  # back on the curves' own scale from the one they were built on (exact: a
  # power of two; see scale_groups())
  unit <- if (is.null(fit$unit)) 1 else fit$unit
  scale <- fields$scale * unit
  scale[!ok] <- NA
  center <- fields$center * unit
  critical <- fields$critical
  transform <- fit$transform
  curves <- if (length(fit$groups) == 1) {
    group$x
  } else {
    do.call(cbind, lapply(fit$groups, function(g) g$x))
  }
  if (unit != 1) {
    curves <- curves * unit
  }
  reports <- lapply(fit$groups, function(g) g$report)
  band <- list(
    kind = fit$kind$name,
    grid = fit$grid,
    center = untransform(center, transform),
    lower = untransform(center - critical * scale, transform),
    upper = untransform(center + critical * scale, transform),
    scale = scale,
    critical_value = critical,
    level = calibration$nominal,
    type = fit$type,
    B = fit$B,
    n = sum(vapply(fit$groups, function(g) g$n, integer(1))),
    ridge = fit$ridge * unit,
    spread_floor = fit$options$spread_floor,
    transform = transform,
    statistics = fit$statistics,
    calibration = calibration,
    missing = !ok,
    missing_values = if (length(reports) == 1) {
      reports[[1]]
    } else {
      stats::setNames(reports, group_arguments(fit$groups))
    },
    curves = untransform(curves, transform),
    call = call,
    block_length = fit$plan$block_length,
    strata = fit$plan$strata,
    excluded = excluded_curves(fit$groups),
    axis_titles = group$axis_titles
  )
  fields[c("center", "scale", "critical")] <- NULL
  band[names(fields)] <- fields
  band
}

# The calibration of a fit at `level`: the calibrated level L = G^{-1}(level)
# with its Monte Carlo standard error when the fit is calibrated, the
# nominal level otherwise (standard error 0). The inner counts stay with it,
# for the p-values that agree with the band.
calibration_at <- function(fit, level) {
  level <- check_level(level)
  calibration <- fit$calibration
  if (is.null(calibration)) {
    factor <- if (is.null(fit$level_factor)) 1 else fit$level_factor
    result <- calibration_result(
      small_sample_level(level, factor), level, 0L, 0L, 0
    )
    result$factor <- factor
    return(result)
  }
  count <- calibration$count
  L <- calibrated_from_counts(
    count, calibration$resolution, pseudo_level(level, length(count))
  )
  se <- level_error(
    count, calibration$resolution, L, level, calibration$per_outer
  )
  result <- calibration_result(
    L, level, calibration$outer, calibration$inner,
    if (is.na(se)) 0 else se
  )
  result[c("count", "resolution", "per_outer")] <-
    calibration[c("count", "resolution", "per_outer")]
  result
}

calibration_result <- function(level, nominal, resamples, per_resample,
                               se = 0) {
  list(
    level = level, nominal = nominal, outer = resamples, inner = per_resample,
    se = se
  )
}

# What a band keeps of its calibration: the levels, sizes and the standard
# error, not the inner counts.
calibration_summary <- function(calibration) {
  calibration[c("level", "nominal", "outer", "inner", "se")]
}

# The rank of the order statistic at `level` of `size` values: the
# ceiling(level * size)-th smallest.
# The rank of the critical value among `size` statistics at level L: the
# ceiling(L (size + 1))-th smallest, so that a p-value never falls below the
# bootstrap's resolution (the uncalibrated band at level 1 - p with
# p = (1 + K) / (size + 1) is the classical Monte Carlo test), capped at the
# largest statistic.
order_rank <- function(size, level) {
  max(1, min(size, ceiling(round(level * (size + 1), 8))))
}

# The same order statistic of unsorted values, by a partial sort of a copy.
select_order_statistic <- function(values, level) {
  if (anyNA(values)) {
    values <- values[!is.na(values)]
  }
  position <- order_rank(length(values), level)
  sort(values, partial = position)[position]
}

# Critical value of a prediction band: the pooled B x n statistics'
# ceiling(level * Bn)-th smallest times sqrt((n + 1) / (n - 1)), the ratio of
# a new curve's spread around the sample mean to a sample curve's. Returns
# the critical value, the factor and the p-values of the band's deviations
# against the same pool (see pooled_p_values()).
prediction_critical <- function(n, statistics, deviation, level) {
  ratio <- prediction_factor(n)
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

# A quantile needs statistics beyond it: warn when fewer than 10 of the
# B * pooled statistics it is taken from (the prediction band pools one per
# curve and replicate) lie beyond the calibrated level.
check_enough_replicates <- function(B, calibration, pooled = 1) {
  size <- as.double(B) * pooled
  level <- calibration$nominal
  if (ceiling(round(level * (size + 1), 8)) > size) {
    # the statistics cannot resolve the nominal level: its rank lies
    # beyond the largest of them (the largest is the band at level
    # size / (size + 1), the classical Monte Carlo test's)
    fewest <- ceiling(round(level / (1 - level), 8) / pooled)
    abort(
      sprintf(
        paste(
          "B = %d replicates cannot resolve level %s: its quantile would lie",
          "beyond the largest of the %s statistics; use B of at least %s",
          "(%s for a quantile that rests on 10 statistics beyond it)."
        ),
        B, format(calibration$nominal), format(size), format(fewest),
        format(ceiling(minimum_replicates(calibration$nominal) / pooled))
      ),
      argument = "B", B = B
    )
  }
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

# Weights measured to miss the level of this kind of band by more than 0.03
# with so few curves (the registry's `few_curves`): a warning.
check_few_curves <- function(fit) {
  entry <- weight_registry[[fit$type]]
  kind <- fit$kind$name
  if (is.null(entry) || !kind %in% names(entry$few_curves)) {
    return(invisible(fit))
  }
  fewest <- entry$few_curves[[kind]]
  n <- min(vapply(fit$groups, function(g) g$n, integer(1)))
  if (n < fewest) {
    warn(
      sprintf(
        paste(
          "%s weights with %d curves%s: in simulations the %s band",
          "missed its level by more than 0.03 with fewer than %d curves%s",
          "(too wide); use the default multinomial weights."
        ),
        entry$label, n, if (length(fit$groups) > 1) " in a group" else "",
        kind, fewest, if (length(fit$groups) > 1) " per group " else " "
      ),
      class = "calibration", n = n, fewest = fewest
    )
  }
  invisible(fit)
}

# Monte Carlo standard error of a critical value, `factor` times the
# quantile of the statistics (rows: replicates; a prediction band pools the
# n statistics of a replicate) at the calibrated level. Two independent
# parts: the order statistic of the band's own replicates, measured from
# `batches` interleaved batches of replicates (each gives the quantile at
# L from its own statistics; their spread over sqrt(batches) is the
# standard error of the whole, as a quantile's variance falls as 1 / B),
# and the calibrated level's own error, turned into the statistic's units
# by the slope of its quantile function at L.
critical_se <- function(statistics, calibration, factor = 1,
                        batches = 10L) {
  statistics <- as.matrix(statistics)
  L <- calibration$level
  B <- nrow(statistics)
  if (B < 2 * batches) {
    return(NA_real_)
  }
  batch <- rep_len(seq_len(batches), B)
  per_batch <- vapply(seq_len(batches), function(j) {
    select_order_statistic(as.vector(statistics[batch == j, , drop = FALSE]), L)
  }, numeric(1))
  level_part <- 0
  if (calibration$se > 0) {
    level_part <- quantile_slope_at(as.vector(statistics), L) * calibration$se
  }
  batch_error(per_batch, factor, level_part)
}

# The two parts of critical_se() together, from the batches' order
# statistics and the level's part.
batch_error <- function(per_batch, factor, level_part = 0) {
  order_part <- stats::sd(per_batch) / sqrt(length(per_batch))
  factor * sqrt(order_part^2 + level_part^2)
}

# Slope of the quantile function of `values` at level L: a difference
# quotient over a span of levels wide enough to be smooth (two standard
# errors of the order statistic, at least three values), from a partial
# sort at the two ends.
quantile_slope_at <- function(values, L) {
  values <- values[!is.na(values)]
  N <- length(values)
  span <- max(2 * sqrt(L * (1 - L) / N), 3 / N)
  low <- max(1 / N, L - span)
  high <- min(1, L + span)
  ranks <- c(max(1, ceiling(low * N)), ceiling(high * N))
  ends <- sort(values, partial = unique(ranks))[ranks]
  (ends[2] - ends[1]) / (high - low)
}

# p-value of an observed statistic that agrees with the band, and its
# Monte Carlo standard error (R/calibrate.R): the smallest 1 - level at
# which the band leaves out what the statistic measures. Never 0: at least
# 1 / (B + 1) uncalibrated, 1 / (m + 1) for m prepivots calibrated.
band_p_value <- function(statistics, observed, calibration) {
  factor <- calibration$factor
  if (!is.null(factor) && factor != 1) {
    return(small_sample_p_value(statistics, observed, factor))
  }
  counts <- if (!is.null(calibration$count)) calibration
  list(
    p_value = calibrated_p_value(statistics, observed, counts),
    se = p_value_error(statistics, observed, counts)
  )
}

# The curves set aside as outliers (exclude_outliers = TRUE): their names,
# one vector per group for two groups; NULL when nothing was screened out.
excluded_curves <- function(groups) {
  if (is.null(groups[[1]]$excluded)) {
    return(NULL)
  }
  if (length(groups) == 1) {
    return(groups[[1]]$excluded)
  }
  stats::setNames(lapply(groups, function(g) g$excluded), group_arguments(groups))
}

# The arguments the groups of a band came from ("curves1", "curves2").
group_arguments <- function(groups) {
  vapply(groups, function(g) g$argument, character(1))
}

# The probit factor of a fit's quantile level (1: the level itself): that
# of small_sample_level() for the kinds and weights that take it
# (small_sample in the weight registry), with the calibrate setting left
# at its default, unless the fit is floored or stratified.
fit_level_factor <- function(fit) {
  stratified <- any(vapply(fit$groups, function(g) !is.null(g$strata), TRUE))
  if (!small_sample_type(fit$type, fit$kind$name) ||
    !is.null(fit$calibration) || !is.null(fit$options$calibrate) ||
    fit$scale_floor > 0 || stratified) {
    return(1)
  }
  small_sample_factor(min(vapply(fit$groups, function(g) g$n, integer(1))))
}
