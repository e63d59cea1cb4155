# The calibration of a band's level by an iterated bootstrap, with a Monte
# Carlo error that is small and reported.
#
# The bootstrap-t quantile at `level` does not hold `level` with few curves:
# resamples of ten curves repeat some of them, their spread is small and the
# studentized statistic has too long a tail (multinomial weights
# over-cover), while Dirichlet weights never repeat a curve and give too
# short a tail (Bayesian weights under-cover). The calibration measures this
# in the bootstrap world: outer multinomial resamples of the curves play the
# part of samples; each gets `inner` replicates drawn like the band's
# weights, and the prepivot of an outer resample is the share of its inner
# statistics below its own statistic (the bootstrap world's truth measured
# by the resample). A band at nominal level x made from that resample covers
# the truth exactly when the prepivot is at most x, so the coverage of the
# nominal level x in the bootstrap world is G(x) = P(prepivot <= x), and the
# calibrated level is L = G^{-1}(level). (The multinomial confidence band
# is not calibrated by default: it takes its quantile at the small-sample
# level instead, see R/confidence.R; asked to calibrate with a floor, its
# inner replicates are floored at their outer resample's own scale.)
#
# Three things keep the Monte Carlo error of L small and known:
# * G is estimated as a continuous, piecewise-linear function. With K inner
#   statistics a prepivot is a count C out of K; if the prepivot of the
#   resample's own distribution were U, C would be Binomial(K, U), and the
#   count spreads evenly over the cell [C / (K + 1), (C + 1) / (K + 1)] when U
#   is uniform. So each resample adds clamp((K + 1) x - C, 0, 1) to G(x)
#   instead of a step: L varies continuously instead of jumping from atom
#   to atom of width 1 / K, and a level beyond the largest count is still
#   resolved (a count of K reaches up to x = 1).
# * Many outer resamples with few inner replicates each: the error of L comes
#   from the number of outer resamples, not the inner ones (the inner count's
#   binomial noise averages out over resamples), so the inner size only has
#   to resolve the tail, K of about 1 / (1 - level), and the outer resamples
#   come in batches until the critical value's standard error is small
#   enough.
# * Batches of outer resamples are independent (each has its own dqrng
#   stream of the seed), so the spread of the calibrated level across
#   batches gives an honest standard error, and the band's own statistics
#   are split into batches to give that of the critical value.
#
# The engine knows nothing of the statistic: a band kind gives two
# functions of weight rows (see calibrate_level()). Groups: one for the
# one-sample bands, two for the difference of two means (every replicate is
# a pair of weight rows, one per group).

# Outer resamples per batch, batches at least and at most, and the relative
# standard error of the critical value at which the calibration stops.
calibration_batch <- 100L
calibration_batches_min <- 4L
calibration_batches_max <- 30L
calibration_target <- function(level) if (level > 0.975) 0.02 else 0.01

# The level a calibration is designed for (its inner size and stopping
# rule): 0.95 for every level up to 0.975, so that bands at those levels and
# the tests (mean_test(), whose p-values are read at 0.05 and around) share
# one calibration for the same seed and agree exactly; the level itself
# above, where the inner replicates must resolve a farther tail.
design_level <- function(level) {
  if (level > 0.975) level else 0.95
}

# Inner replicates per outer resample: about 1 / (1 - level), at least 20,
# so that the counts resolve the tail near the calibrated level (the
# continuous estimate of G spreads a count of K over the top cell up to 1).
# More inner replicates hardly lower the error of L, which comes from the
# number of outer resamples; with nottem at level 0.95, 40 instead of 20
# gave the same spread of the critical value at twice the time.
calibration_inner_size <- function(level) {
  as.integer(min(400, max(20, ceiling(round(1 / (1 - level), 8)))))
}

# The calibration of a fit: NULL when its weights are not calibrated (too
# many curves for the type, weights the calibration cannot imitate: your
# own, or stratified resampling; or the calibrate setting says not to),
# otherwise calibrate_level() with the kind's statistics, drawn from a seed
# taken from R's stream after the band's own replicates.
calibrate_fit <- function(fit) {
  if (!calibration_wanted(fit)) {
    return(NULL)
  }
  n <- vapply(fit$groups, function(g) g$n, integer(1))
  statistics <- fit$kind$calibration(fit)
  pooled <- statistics$pooled
  critical <- if (pooled) {
    prediction_factor(n) * as.vector(fit$statistics)
  } else {
    fit$statistics
  }
  most <- max(
    calibration_batches_min,
    ceiling(fit$options$calibration_outer / calibration_batch)
  )
  calibrate_level(
    design_level(fit$level), n, fit$type, draw_seed(),
    outer_statistic = statistics$outer, inner_statistic = statistics$inner,
    pooled = pooled,
    critical_se = function(L, se) critical_error(critical, L, se),
    batches = c(min(calibration_batches_min, most), most),
    parallel = fit$options$parallel, verbose = fit$options$verbose,
    data_size = 8 * sum(vapply(fit$groups, function(g) length(g$x), 0))
  )
}

# Is the fit's level calibrated? (see calibrate_fit())
calibration_wanted <- function(fit) {
  n <- vapply(fit$groups, function(g) g$n, integer(1))
  stratified <- any(vapply(fit$groups, function(g) !is.null(g$strata), TRUE))
  entry <- weight_registry[[fit$type]]
  setting <- fit$options$calibrate
  wanted <- if (is.null(setting)) {
    calibrated_type(fit$type, fit$kind$name, min(n))
  } else {
    setting
  }
  wanted && !stratified && !is.null(entry) && !is.null(entry$inner) &&
    fit$options$calibration_outer != 0
}

# One batch of the design for one group of n curves: `size` outer
# multinomial resamples (a size x n matrix of counts) and, for each, `inner`
# replicates drawn like the band's weights from the resample (the weight
# type's `inner` generator in R/weight-types.R). Inner rows are stacked by
# outer resample (rows (b - 1) * inner + 1:inner belong to resample b).
# Everything comes from dqrng stream `stream` of `seed`, so a batch is the
# same whatever other batches are drawn.
calibration_batch_design <- function(n, type, size, inner, seed, stream) {
  dqrng::dqset.seed(seed, stream = stream)
  picks <- dqrng::dqsample.int(n, n * size, replace = TRUE)
  counts <- tabulate(rep(seq_len(size), each = n) + size * (picks - 1L),
                     size * n)
  dim(counts) <- c(size, n)
  # draws[b, ]: the curves of outer resample b, each as often as it holds
  # it, in order of the curves
  draws <- matrix(
    rep.int(rep.int(seq_len(n), size), as.vector(t(counts))),
    size, n, byrow = TRUE
  )
  weights <- weight_type(type)$inner(draws, inner)
  list(counts = counts, outer = counts / n, inner = weights)
}

# Inner counts of one batch: for every outer resample and every column of
# its own statistics, the number of its inner statistics below the own one
# (ties count half) and the resolution K of that count.
# * own: size x r matrix (r = 1 for a mean, n for the curves of a prediction
#   band); inner: (size * K) x r matrix, stacked by outer resample.
# * pooled = FALSE: column j of own is compared with column j of inner.
# * pooled = TRUE: every own value of resample b is compared with all the
#   resample's inner statistics, column c counted counts[b, c] times (the
#   resample holds curve c that often; a new curve of the bootstrap world is
#   one of its curves), so the resolution is K * n.
inner_counts <- function(own, inner, K, counts = NULL, pooled = FALSE) {
  size <- nrow(own)
  if (!pooled) {
    below <- vapply(seq_len(ncol(own)), function(j) {
      values <- matrix(inner[, j], K, size)
      at <- rep(own[, j], each = K)
      colSums(values < at) + 0.5 * colSums(values == at)
    }, numeric(size))
    return(list(count = matrix(below, size), resolution = K))
  }
  n <- ncol(inner)
  shares <- pooled_shares_below(inner, counts, own, K)
  list(count = shares * (K * n), resolution = K * n)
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

# The continuous estimate of G at x from inner counts C of resolution K:
# mean of clamp((K + 1) x - C, 0, 1) (see the top of this file). Counts are
# multiples of 1/2 (ties count half), so at y = (K + 1) x on the grid of
# halves G is the share of counts at most y - 1 plus half the share at
# y - 1/2, and linear in between.
coverage_at <- function(x, count, resolution) {
  mean(pmin(pmax((resolution + 1) * x - count, 0), 1))
}

# G on the grid y = 0, 1/2, ..., K + 1 (in units of (K + 1) x).
coverage_grid <- function(count, resolution) {
  halves <- 2 * resolution + 1
  share <- tabulate(round(2 * count) + 1L, halves) / length(count)
  # index i holds y = (i - 1) / 2; G(y) = F(y - 1) + share(y - 1/2) / 2
  cumulative <- cumsum(share)
  y_index <- seq_len(halves + 2L)
  below <- c(0, 0, cumulative)[y_index]
  half <- c(0, share, 0)[y_index]
  pmin(below + half / 2, 1)
}

# Inverse of G at `level`, by linear interpolation on the grid.
calibrated_from_counts <- function(count, resolution, level) {
  if (level >= 1) {
    return(1)
  }
  values <- coverage_grid(count, resolution)
  y <- (seq_along(values) - 1) / 2
  at <- findInterval(level, values, left.open = TRUE)
  if (at < 1) {
    return(0)
  }
  if (at >= length(values)) {
    return(1)
  }
  y0 <- y[at] + 0.5 * (level - values[at]) / (values[at + 1L] - values[at])
  min(1, y0 / (resolution + 1))
}

# Standard error of the calibrated level L by the delta method: G(L) is a
# mean over independent outer resamples (the terms of all curves of one
# resample are averaged first, as they are not independent), so its
# standard error is the spread of the per-resample terms over sqrt(outer);
# divided by G's slope at L (over a span of a few standard errors).
level_error <- function(count, resolution, L, level, per_outer = 1) {
  m <- length(count)
  outer <- m / per_outer
  terms <- pmin(pmax((resolution + 1) * L - count, 0), 1)
  terms <- colMeans(matrix(terms, per_outer))
  se_coverage <- stats::sd(terms) / sqrt(outer)
  h <- max(2 * sqrt(level * (1 - level) / outer), 1 / (resolution + 1))
  slope <- (coverage_at(min(1, L + h), count, resolution) -
    coverage_at(max(0, L - h), count, resolution)) /
    (min(1, L + h) - max(0, L - h))
  if (slope <= 0) {
    return(NA_real_)
  }
  se_coverage / slope
}

# Calibrated level of a band, with its Monte Carlo standard error
#
# @param level Nominal level.
# @param n Number of curves of each group (length 1 or 2).
# @param type Weights of the band, "multinomial" or "bayesian".
# @param seed Integer seed of the calibration's dqrng streams.
# @param outer_statistic function(weights) of a list of one size x n_g
#   matrix per group (the outer resamples' weights): their own statistics,
#   a size x r matrix, measured from the sample's truth (the sample mean or
#   difference; for a prediction band, each curve of the sample).
# @param inner_statistic function(weights, outer, outer_weights) of a list
#   of one (size * K) x n_g matrix per group, the outer resample of every
#   row and the outer resamples' weights (as given to outer_statistic): a
#   (size * K) x r matrix of inner statistics, each measured from its outer
#   resample's truth.
# @param pooled Prediction bands: compare each own value with the
#   resample's pooled inner statistics of all curves (see inner_counts()).
# @param critical_se Optional function(L, se) giving the relative standard
#   error that a calibrated level L with standard error se adds to the
#   critical value (see critical_error()); the calibration stops when it
#   is at most calibration_target(level). Without it, when the level's own
#   standard error is at most 0.003.
# @return A list: level (L), se (its standard error), outer, inner
#   (sizes), count and resolution (the inner counts, outer resample by
#   outer resample), per_outer (counts per outer resample), batch_levels
#   (L of each batch of outer resamples alone), nominal.
calibrate_level <- function(level, n, type, seed, outer_statistic,
                            inner_statistic, pooled = FALSE,
                            critical_se = NULL,
                            inner = calibration_inner_size(level),
                            batch = calibration_batch,
                            batches = c(calibration_batches_min,
                                        calibration_batches_max),
                            parallel = FALSE, verbose = FALSE,
                            data_size = 0) {
  one_batch <- calibration_batch_of(
    n, type, seed, outer_statistic, inner_statistic, pooled, inner, batch
  )
  runner <- batch_runner(
    one_batch, parallel, batches[2], data_size, verbose
  )
  results <- list()
  j <- 0L
  repeat {
    # the first round is the fewest batches; then one batch at a time, or
    # as many as there are workers (batches beyond the stop are dropped, so
    # the result is the same as one batch at a time)
    wanted <- if (j == 0L) batches[1] else runner$round
    ahead <- seq.int(j + 1L, min(batches[2], j + wanted))
    more <- runner$run(ahead)
    stop_at <- NA_integer_
    for (k in seq_along(ahead)) {
      j <- ahead[k]
      results[[j]] <- more[[k]]
      if (j < batches[1]) {
        next
      }
      state <- calibration_state(results, level)
      done <- if (is.null(critical_se)) {
        isTRUE(state$se <= 0.003)
      } else {
        isTRUE(critical_se(state$L, state$se) <= calibration_target(level))
      }
      if (done || j == batches[2]) {
        stop_at <- j
        break
      }
    }
    if (!is.na(stop_at)) {
      break
    }
  }
  results <- results[seq_len(stop_at)]
  state <- calibration_state(results, level)
  list(
    level = state$L, se = state$se, outer = length(results) * batch,
    inner = inner, count = state$count,
    resolution = results[[1]]$resolution, per_outer = results[[1]]$per_outer,
    batch_levels = vapply(results, function(r) {
      calibrated_from_counts(
        r$count, r$resolution, pseudo_level(level, length(r$count))
      )
    }, numeric(1)),
    nominal = level
  )
}

# The calibrated level and its standard error from the batches so far.
calibration_state <- function(results, level) {
  count <- unlist(lapply(results, `[[`, "count"))
  resolution <- results[[1]]$resolution
  L <- calibrated_from_counts(count, resolution, pseudo_level(level, length(count)))
  list(
    count = count, L = L,
    se = level_error(count, resolution, L, level, results[[1]]$per_outer)
  )
}

# Batch j of the calibration as a function of j: its inner counts, from
# dqrng streams of `seed` of its own, so that a batch is the same wherever
# and in whatever order it is computed. Kept in a small environment of its
# own, for future workers.
calibration_batch_of <- function(n, type, seed, outer_statistic,
                                 inner_statistic, pooled, inner, batch) {
  force(n)
  force(type)
  force(seed)
  force(outer_statistic)
  force(inner_statistic)
  force(pooled)
  force(inner)
  force(batch)
  function(j) {
    with_weight_generator({
      designs <- lapply(seq_along(n), function(g) {
        calibration_batch_design(
          n[g], type, batch, inner, seed, stream = (j - 1) * length(n) + g
        )
      })
      outer_weights <- lapply(designs, `[[`, "outer")
      own <- as.matrix(outer_statistic(outer_weights))
      values <- as.matrix(inner_statistic(
        lapply(designs, `[[`, "inner"), rep(seq_len(batch), each = inner),
        outer_weights
      ))
      this <- inner_counts(own, values, inner, designs[[1]]$counts, pooled)
      list(
        count = as.vector(t(this$count)),
        resolution = this$resolution, per_outer = ncol(own)
      )
    })
  }
}

# How the calibration's batches run: here, or, with `parallel` and a future
# plan of two workers or more, a round of one batch per worker at a time.
# The first batch is timed here; futures are used by the rule of the band's
# own replicates (sequential_reason() in R/chunks.R): only when the most
# batches still to come would take long enough to pay for them, counting
# the `data_size` bytes every future is sent, and never while this
# machine's cores are busy with other work.
batch_runner <- function(one_batch, parallel, most = calibration_batches_max,
                         data_size = 0, verbose = FALSE) {
  sequential <- list(round = 1L, run = function(js) lapply(js, one_batch))
  if (!parallel) {
    return(sequential)
  }
  workers <- future_workers()
  if (workers < 2) {
    return(sequential)
  }
  timed <- FALSE
  use_futures <- FALSE
  list(
    round = workers,
    run = function(js) {
      if (!timed) {
        started <- proc.time()
        first <- one_batch(js[1])
        spent <- proc.time()[["elapsed"]] - started[["elapsed"]]
        timed <<- TRUE
        reason <- sequential_reason(
          spent * (most - 1), workers, data_size, busy_here(started, spent)
        )
        use_futures <<- is.null(reason)
        if (!use_futures) {
          say(verbose, sub("the replicates", "the calibration", reason))
        }
        return(c(list(first), run_batches(js[-1], one_batch, use_futures)))
      }
      run_batches(js, one_batch, use_futures)
    }
  )
}

run_batches <- function(js, one_batch, use_futures) {
  if (length(js) == 0) {
    return(list())
  }
  if (!use_futures) {
    return(lapply(js, one_batch))
  }
  # one batch per future, through the chunk runner's body (which leaves the
  # worker's random state as it found it); the batch's "weights" are its
  # number
  futures <- lapply(js, function(j) {
    suspendInterrupts(future::future(
      run_chunks(function(size, first) first, j, 1L, one_batch),
      globals = list(run_chunks = run_chunks, one_batch = one_batch, j = j),
      packages = "kestrova", seed = FALSE, lazy = FALSE
    ))
  })
  on.exit(settle_futures(futures), add = TRUE)
  lapply(futures, await_value)
}

# G with the pseudo-resample of calibrated_p_value() is m / (m + 1) times G
# below 1, so its inverse at `level` is G's at level (m + 1) / m (1 beyond).
pseudo_level <- function(level, m) level * (m + 1) / m

# Relative standard error that a calibrated level L with standard error se
# adds to the critical value (the stopping rule of the calibration), by the
# slope of the statistics' quantile function at L (R/level.R).
critical_error <- function(statistics, L, se) {
  quantile_slope_at(statistics, L) * se / select_order_statistic(statistics, L)
}

# p-value of an observed statistic that agrees with the band: the smallest
# 1 - level at which the band leaves it out. With K statistics at or above
# it, the band at calibrated level L leaves it out when
# ceiling(L (B + 1)) <= B - K, that is L <= (B - K) / (B + 1), and L grows
# with the level through G^{-1}, so this holds exactly when
# level <= G((B - K) / (B + 1)): p = 1 - G((B - K) / (B + 1)). Uncalibrated
# (G the identity) that is (1 + K) / (B + 1). The pseudo-resample (a
# prepivot of 1, beyond every nominal level below 1) keeps it at least
# 1 / (m + 1) for m prepivots: p is never 0.
calibrated_p_value <- function(statistics, observed, calibration = NULL) {
  B <- sum(!is.na(statistics))
  larger <- sum(statistics >= observed, na.rm = TRUE)
  x <- (B - larger) / (B + 1)
  if (is.null(calibration) || is.null(calibration$count)) {
    # 1 - x, formed exactly
    return((1 + larger) / (B + 1))
  }
  m <- length(calibration$count)
  covered <- coverage_at(x, calibration$count, calibration$resolution)
  1 - covered * m / (m + 1)
}

# Monte Carlo standard error of that p-value: G at x is a mean over
# independent outer resamples (spread of per-resample terms), and x itself
# moves with the binomial count K of the band's statistics (by G's slope).
p_value_error <- function(statistics, observed, calibration = NULL) {
  B <- sum(!is.na(statistics))
  larger <- sum(statistics >= observed, na.rm = TRUE)
  x <- (B - larger) / (B + 1)
  binomial <- sqrt(x * (1 - x) / B)
  if (is.null(calibration) || is.null(calibration$count)) {
    return(binomial)
  }
  count <- calibration$count
  resolution <- calibration$resolution
  terms <- pmin(pmax((resolution + 1) * x - count, 0), 1)
  terms <- colMeans(matrix(terms, calibration$per_outer))
  h <- max(binomial, 1 / (resolution + 1))
  slope <- (coverage_at(min(1, x + h), count, resolution) -
    coverage_at(max(0, x - h), count, resolution)) /
    (min(1, x + h) - max(0, x - h))
  sqrt(stats::var(terms) / length(terms) + (slope * binomial)^2)
}
