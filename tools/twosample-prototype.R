# Prototype, not part of the package: the functions measured in
# tools/twosample-results.md (a permutation test of the difference band's
# statistic with the band from the same permutations, and a floored
# studentization for heavy-tailed curves). Kept for the work that builds
# them into the package.

# Two-sample permutation test of equal mean curves, and a studentization
# whose resample scale cannot collapse, for confidence_band() and
# difference_band().
#
# Uses only R and the compiled one-sample statistic
# (confidence_statistics()); the two-sample statistics are matrix products.
# Sourced by the simulation scripts with kestrova loaded; inside the package
# the `kestrova:::` prefixes go.

confidence_statistics <- function(...) kestrova:::confidence_statistics(...)

draw_seed <- function() sample.int(.Machine$integer.max, 1L)

# ---------------------------------------------------------------------------
# Permutation test
#
# The statistic is the band's: T = max_t |xbar_1(t) - xbar_2(t)| / scale(t),
# scale(t) = max(sqrt(s_1^2(t)/n_1 + s_2^2(t)/n_2), ridge), the Welch
# (unpooled) standard error. Under exchangeable groups (equal distributions)
# every relabelling of the pooled curves is equally likely, so the Monte
# Carlo p-value (1 + #{T*_p >= T}) / (1 + P) over P random relabellings is
# exact at every level alpha with alpha (P + 1) whole, and never below
# 1 / (P + 1). With unequal covariances the Welch scale keeps each grid
# point's permutation distribution asymptotically standard normal, as it is
# under the null; the maximum over the grid is asymptotically exact when the
# two groups' correlation functions agree or n_1 = n_2 (then the
# permutation world's covariance of the difference of means is proportional
# to C_1/n_1 + C_2/n_2), and otherwise off by the difference between the
# correlations of (n_2 C_1 + n_1 C_2) and of (n_2 C_1 + n_1 C_2) with the
# sizes swapped (see REPORT.md).
# ---------------------------------------------------------------------------

# Relabellings are drawn in blocks of this many, block b from the dqrng
# stream (seed, b): the result depends on the seed, not on the chunk size.
permutation_block <- 256L

# Group-1 indicators (rows x n, 0/1) of relabellings first, ..., last of the
# stream `seed`: for each, the n1 curves with the smallest uniforms.
permutation_indicators <- function(n, n1, seed, first, last) {
  blocks <- seq.int((first - 1L) %/% permutation_block,
                    (last - 1L) %/% permutation_block)
  state <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(state), add = TRUE)
  dqrng::dqRNGkind("Xoroshiro128++")
  parts <- lapply(blocks, function(b) {
    dqrng::dqset.seed(seed, stream = b)
    u <- matrix(dqrng::dqrunif(permutation_block * n), permutation_block)
    # the n1-th smallest uniform of every row; ties have probability zero
    cut <- apply(u, 1, function(v) sort.int(v, partial = n1)[n1])
    rows <- b * permutation_block + seq_len(permutation_block)
    keep <- rows >= first & rows <= last
    (u <= cut)[keep, , drop = FALSE] * 1
  })
  do.call(rbind, parts)
}

# For pooled curves x (G x n, first n1 columns group 1), a function of
# group-1 indicator rows A giving the Welch max-t statistic of every
# relabelling. Curves are centred at the pooled mean first, so that sums of
# squares minus squared sums lose no precision.
welch_statistic_of <- function(x, n1, ridge) {
  n <- ncol(x)
  n2 <- n - n1
  centred <- x - rowMeans(x)
  across <- t(centred)
  squares <- t(centred^2)
  total <- colSums(across)
  total_squares <- colSums(squares)
  function(indicators) {
    sum1 <- indicators %*% across
    square1 <- indicators %*% squares
    sum2 <- rep(total, each = nrow(sum1)) - sum1
    square2 <- rep(total_squares, each = nrow(sum1)) - square1
    mean1 <- sum1 / n1
    mean2 <- sum2 / n2
    variance1 <- pmax(square1 - n1 * mean1^2, 0) / (n1 - 1)
    variance2 <- pmax(square2 - n2 * mean2^2, 0) / (n2 - 1)
    scale <- pmax(sqrt(variance1 / n1 + variance2 / n2), ridge)
    largest_by_row(abs(mean1 - mean2) / scale)
  }
}

largest_by_row <- function(z) {
  z[cbind(seq_len(nrow(z)), max.col(z, ties.method = "first"))]
}

# The permutation test of equal mean curves from two G x n_g matrices.
# `permutations` relabellings are evaluated `chunk_size` at a time (memory:
# a few chunk x G matrices); the seed is drawn from R's stream, so
# set.seed() makes the result reproducible whatever the chunk size.
# Returns the observed statistic, the p-value, the permutation statistics
# and the seed. With `residuals = TRUE` each group is first centred at its
# own mean: not exact under the null, but the permutation distribution is
# then (nearly) free of the difference of means, which a band needs.
permutation_test <- function(x1, x2, permutations = 999L, ridge = NULL,
                             chunk_size = 2048L, residuals = FALSE,
                             seed = draw_seed()) {
  n1 <- ncol(x1)
  x <- cbind(x1, x2)
  ridge <- if (is.null(ridge)) sqrt(.Machine$double.eps) * stats::sd(x) else ridge
  observed <- welch_statistic_of(x, n1, ridge)(
    matrix(rep(c(1, 0), c(n1, ncol(x2))), 1)
  )
  if (residuals) {
    x <- cbind(x1 - rowMeans(x1), x2 - rowMeans(x2))
  }
  statistic <- welch_statistic_of(x, n1, ridge)
  starts <- seq.int(1L, permutations, by = chunk_size)
  statistics <- unlist(lapply(starts, function(first) {
    last <- min(permutations, first + chunk_size - 1L)
    statistic(permutation_indicators(ncol(x), n1, seed, first, last))
  }))
  list(
    statistic = observed,
    p_value = (1 + sum(statistics >= observed)) / (1 + permutations),
    statistics = statistics, seed = seed
  )
}

# The critical value of the band that agrees with the permutation p-value:
# the band leaves out zero (T > c) exactly when p <= 1 - level. With
# K = #{T*_p >= T}, p <= alpha iff K <= floor(alpha (P + 1)) - 1 = k iff T
# exceeds the (P - k)-th smallest permutation statistic, the
# ceiling(level (P + 1))-th smallest.
permutation_critical <- function(statistics, level) {
  P <- length(statistics)
  rank <- min(P, ceiling(round(level * (P + 1), 8)))
  sort(statistics, partial = rank)[rank]
}

# ---------------------------------------------------------------------------
# Floored studentization
#
# A resample that leaves out an extreme curve has a small spread and a mean
# far from the sample's, and its studentized deviation explodes: with t_3
# scores the bootstrap-t quantile, and the calibrated level, ride on a few
# such resamples. The remedy keeps the bootstrap-t but floors the resample's
# scale at a share `floor` of the scale of the sample it was drawn from:
#   T*_b = max_t |xbar*_b(t) - xbar(t)| / max(se*_b(t), floor * se(t), ridge).
# The band itself is unchanged in shape (xbar +/- c se: the sample's own
# scale is above its floor); only c changes. As n grows se*/se -> 1, so a
# floor below one is inactive and the bootstrap-t's second-order accuracy
# is kept; with few curves the calibration (whose inner replicates are
# floored at the outer resample's own scale, the bootstrap world's copy)
# restores the level. The compiled statistic floors with a scalar `ridge`:
# each weighted sample's curves are divided, per grid point, by
# d(t) = max(se_ref(t), ridge / floor), so that the scalar floor `floor` on
# the new scale is max(floor * se_ref(t), ridge) on the old one, and the
# statistic, a ratio, is unchanged otherwise.
# ---------------------------------------------------------------------------

# Standard error of the weighted mean (weights summing to one), per grid
# point: sqrt(sum_u w_u (x_u - m)^2 / (n - 1)), the compiled statistic's.
weighted_standard_error <- function(x, w) {
  m <- drop(x %*% w)
  sqrt(pmax(drop(((x - m)^2) %*% w), 0) / (ncol(x) - 1))
}

# Floored confidence statistics of weight rows W around `center`, floored at
# `floor` times the reference standard error `reference` (per grid point).
floored_confidence_statistics <- function(x, center, W, ridge, floor,
                                          reference) {
  if (floor <= 0) {
    return(confidence_statistics(x, center, W, ridge))
  }
  d <- pmax(reference, ridge / floor)
  confidence_statistics(x / d, center / d, W, floor)
}

# Multinomial resampling weights: B rows of counts / n (R's stream; inside
# the package the dqrng-based designs replace this).
multinomial_rows <- function(n, B, prob = rep(1 / n, n)) {
  t(stats::rmultinom(B, n, prob)) / n
}

# The one-sample confidence band with the floored studentization and the
# iterated-bootstrap calibration (100 outer resamples x 50 inner, as the
# package): returns the half-widths' ingredients and the statistics.
floored_confidence_band <- function(x, level = 0.95, B = 1000L,
                                    floor = studentization_floor,
                                    ridge = NULL, outer = 100L, inner = 50L) {
  n <- ncol(x)
  center <- rowMeans(x)
  se <- apply(x, 1, stats::sd) / sqrt(n)
  ridge <- if (is.null(ridge)) sqrt(.Machine$double.eps) * stats::sd(x) else ridge
  statistics <- floored_confidence_statistics(
    x, center, multinomial_rows(n, B), ridge, floor, se
  )
  prepivots <- floored_prepivots(x, center, ridge, floor, outer, inner)
  list(
    center = center, scale = pmax(se, ridge), statistics = statistics,
    prepivots = prepivots,
    critical = function(level) {
      select_order(statistics, select_order(prepivots, level))
    }
  )
}

# Prepivots: outer resample b's statistic around the sample mean,
# studentized by its own scale (above its floor), placed among its inner
# statistics around its own mean, floored at its own scale.
floored_prepivots <- function(x, center, ridge, floor, outer, inner) {
  n <- ncol(x)
  counts <- t(stats::rmultinom(outer, n, rep(1 / n, n)))
  weights <- counts / n
  own <- confidence_statistics(x, center, weights, ridge)
  vapply(seq_len(outer), function(b) {
    w <- weights[b, ]
    values <- floored_confidence_statistics(
      x, drop(x %*% w), multinomial_rows(n, inner, w), ridge, floor,
      weighted_standard_error(x, w)
    )
    (sum(values < own[b]) + 0.5 * sum(values == own[b])) / inner
  }, numeric(1))
}

select_order <- function(values, level) {
  rank <- max(1, min(length(values), ceiling(round(level * length(values), 8))))
  sort(values, partial = rank)[rank]
}

# The two-sample statistic of the band with a floored scale: `floor_scale`
# is 0 (the current statistic), one value per grid point (floor times the
# reference pair's scale) or a matrix of one row per replicate; `offset`
# (a vector or one row per replicate) centres replicates at another
# difference (the calibration's inner replicates).
floored_difference_statistic_of <- function(x1, x2, ridge) {
  first <- centred_moments_of(x1)
  second <- centred_moments_of(x2)
  by_row <- function(v, rows) {
    if (is.matrix(v)) v else matrix(v, rows, length(v), byrow = TRUE)
  }
  function(weights, floor_scale = 0, offset = NULL) {
    one <- first(weights[[1]])
    two <- second(weights[[2]])
    rows <- nrow(one$deviation)
    scale <- pmax(sqrt(one$variance + two$variance), ridge)
    if (!identical(floor_scale, 0)) {
      scale <- pmax(scale, by_row(floor_scale, rows))
    }
    deviation <- one$deviation - two$deviation
    if (!is.null(offset)) {
      deviation <- deviation - by_row(offset, rows)
    }
    largest_by_row(abs(deviation) / scale)
  }
}

# Variance of the mean (s^2 / n, weighted) of every weight row: outer x G.
pair_variances <- function(x, weights) {
  centred <- t(x - rowMeans(x))
  deviation <- weights %*% centred
  pmax(weights %*% centred^2 - deviation^2, 0) / (ncol(x) - 1)
}

centred_moments_of <- function(x) {
  n <- ncol(x)
  centred <- x - rowMeans(x)
  across <- t(centred)
  squares <- t(centred^2)
  function(weights) {
    deviation <- weights %*% across
    spread <- weights %*% squares - deviation^2
    list(deviation = deviation, variance = pmax(spread, 0) / (n - 1))
  }
}

# The difference band with the floored studentization and its calibration.
# Returns the center, scale, B statistics, prepivots and the observed
# statistic; the p-value agreeing with the band is the package's
# confidence_p_value(statistics, observed, prepivots).
floored_difference_band <- function(x1, x2, B = 1000L, floor = 0.5,
                                    ridge = NULL, outer = 100L, inner = 50L) {
  n1 <- ncol(x1)
  n2 <- ncol(x2)
  ridge <- if (is.null(ridge)) {
    sqrt(.Machine$double.eps) * stats::sd(cbind(x1, x2))
  } else {
    ridge
  }
  center <- rowMeans(x1) - rowMeans(x2)
  scale <- pmax(
    sqrt(apply(x1, 1, stats::var) / n1 + apply(x2, 1, stats::var) / n2), ridge
  )
  statistic <- floored_difference_statistic_of(x1, x2, ridge)
  statistics <- statistic(
    list(multinomial_rows(n1, B), multinomial_rows(n2, B)), floor * scale
  )
  # calibration: outer pairs of resamples, inner resamples of each; all
  # inner replicates in one product, each floored at its pair's own scale
  # and centred at its pair's difference of means
  w1 <- multinomial_rows(n1, outer)
  w2 <- multinomial_rows(n2, outer)
  own <- statistic(list(w1, w2))
  pair_scale <- pmax(sqrt(
    pair_variances(x1, w1) + pair_variances(x2, w2)
  ), ridge)
  pair_offset <- (w1 %*% t(x1 - rowMeans(x1))) - (w2 %*% t(x2 - rowMeans(x2)))
  rows <- rep(seq_len(outer), each = inner)
  inner1 <- do.call(rbind, lapply(seq_len(outer), function(b) {
    multinomial_rows(n1, inner, w1[b, ])
  }))
  inner2 <- do.call(rbind, lapply(seq_len(outer), function(b) {
    multinomial_rows(n2, inner, w2[b, ])
  }))
  values <- statistic(
    list(inner1, inner2), floor * pair_scale[rows, , drop = FALSE],
    pair_offset[rows, , drop = FALSE]
  )
  at <- own[rows]
  below <- rowsum((values < at) + 0.5 * (values == at), rows)
  prepivots <- drop(below) / inner
  list(
    center = center, scale = scale, statistics = statistics,
    prepivots = prepivots, statistic = max(abs(center) / scale)
  )
}

# ---------------------------------------------------------------------------
# Pieces for the package's band kinds
# ---------------------------------------------------------------------------

# Floor of the studentization: a share of the sample's own standard error.
# 0.4 is the largest of 0, 0.3, 0.4, 0.5 that kept the uncalibrated band
# within tolerance with 10 skewed or rough curves (0.5 under-covered there);
# 0 gives the current statistic.
studentization_floor <- 0.4

# The confidence kind's statistic closure with the floor (replaces
# confidence_statistic_of()): the band's own replicates are floored at the
# sample's standard error `se`.
floored_confidence_statistic_of <- function(x, mu_hat, se, ridge,
                                            floor = studentization_floor) {
  force(x)
  force(mu_hat)
  force(se)
  force(ridge)
  function(weights) {
    floored_confidence_statistics(x, mu_hat, weights, ridge, floor, se)
  }
}

# A difference band whose critical value is the permutation quantile, so
# that it leaves out zero exactly when the permutation p-value is at most
# 1 - level (`excludes_zero` and `p_value` agree as they do now). The
# permutation world holds equal means; the band's coverage of a nonzero
# difference rests on the permutation distribution of the studentized
# statistic hardly depending on the shift (measured in REPORT.md).
permutation_band_fields <- function(x1, x2, level = 0.95,
                                    permutations = 999L, ridge = NULL) {
  test <- permutation_test(x1, x2, permutations, ridge)
  n1 <- ncol(x1)
  n2 <- ncol(x2)
  center <- rowMeans(x1) - rowMeans(x2)
  ridge <- if (is.null(ridge)) {
    sqrt(.Machine$double.eps) * stats::sd(cbind(x1, x2))
  } else {
    ridge
  }
  scale <- pmax(
    sqrt(apply(x1, 1, stats::var) / n1 + apply(x2, 1, stats::var) / n2), ridge
  )
  critical <- permutation_critical(test$statistics, level)
  list(
    center = center, scale = scale, critical = critical,
    statistic = test$statistic, p_value = test$p_value,
    excludes_zero = abs(center) / scale > critical,
    permutations = permutations, seed = test$seed
  )
}

# The one-sample band as recommended for multinomial weights: the floored
# bootstrap-t quantile at `level` itself, without the iterated bootstrap
# (the floor removes the over-long tail of small resample spreads that the
# calibration corrected). `weights` are the band's B x n weight rows.
floored_band_fields <- function(x, weights, level = 0.95, ridge = NULL,
                                floor = studentization_floor) {
  n <- ncol(x)
  center <- rowMeans(x)
  se <- apply(x, 1, stats::sd) / sqrt(n)
  ridge <- if (is.null(ridge)) sqrt(.Machine$double.eps) * stats::sd(x) else ridge
  statistics <- floored_confidence_statistic_of(x, center, se, ridge, floor)(
    weights
  )
  list(
    center = center, scale = pmax(se, ridge),
    critical = select_order(statistics, level), statistics = statistics
  )
}
