#' Simultaneous prediction band for a new curve
#'
#' Builds a band that a new curve from the same population stays inside,
#' over the whole grid, with probability `level`.
#'
#' With \eqn{\bar x(t)}{xbar(t)} the mean curve and \eqn{\sigma(t)} the
#' standard deviation of the curves at grid point \eqn{t} with divisor
#' \eqn{n}, the band is
#' \deqn{\bar x(t) \pm c \, \max(\sigma(t), ridge).}{
#' xbar(t) +/- c max(sigma(t), ridge).}
#' Each bootstrap replicate reweights the curves with one row of
#' [bootstrap_weights()] and records, for every curve \eqn{u}, its largest
#' standardized deviation from the replicate's weighted mean,
#' \eqn{\max_t |x_u(t) - \bar x^*(t)| / \max(\sigma^*(t),
#' ridge)}{max_t |x_u(t) - xbar*(t)| / max(sigma*(t), ridge)}: a
#' `B` x `n` matrix of statistics.
#'
#' @section Calibration:
#' All `B` x `n` statistics are pooled, and the critical value is their
#' \eqn{\lceil L \cdot Bn \rceil}{ceiling(L * B * n)}-th smallest value
#' times \eqn{\sqrt{(n + 1) / (n - 1)}}{sqrt((n + 1) / (n - 1))}, at a level
#' \eqn{L} calibrated so that the band holds `level`.
#'
#' The pooled statistics measure curves of the sample, and a curve of the
#' sample is on average closer to the sample mean than a new curve is: the
#' deviation of a sample curve from the mean has variance
#' \eqn{\sigma^2 (n - 1) / n}, that of a new curve \eqn{\sigma^2 (n + 1) / n}.
#' The factor \eqn{\sqrt{(n + 1) / (n - 1)}} is the ratio of the two standard
#' deviations, the same one that turns residuals into a classical prediction
#' interval. Pooling every entry treats both weight types alike: Bayesian
#' weights are never zero, so there is no out-of-bag set to pool.
#'
#' With fewer than 15 curves the default weights are Bayesian. Multinomial
#' resamples of ten curves hold about six distinct ones, whose spread at a
#' grid point is so uneven that for rough curves (many nearly independent
#' grid points, the largest deviation falling where a resample's spread
#' happens to be small) the statistics' tail is far too long, and the
#' calibration below, whose own resamples are as uneven, does not see it:
#' with 10 curves the multinomial band covered 0.957 at level 0.90 and 0.978
#' at 0.95. Bayesian weights keep every curve in every replicate; calibrated,
#' they held the level within 0.03 in every family with 10 curves (see
#' *Coverage*). From 15 curves on the multinomial band is the closer one.
#'
#' The factor alone leaves the band off by up to 0.06 with ten curves (too
#' wide with multinomial weights, too narrow with Bayesian ones), so the
#' level is calibrated by the iterated bootstrap of [confidence_band()]
#' (the same estimate of \eqn{G}, sizes, stopping rule and Monte Carlo
#' error): outer multinomial resamples play the part of samples and the
#' sample's curves that of new curves. Each outer resample's inner
#' replicates are drawn like the band's weights; their statistics are
#' pooled, each curve counted as often as the resample holds it, and for
#' every resample and every curve of the sample the prepivot is the
#' position in that pool of the curve's statistic for the resample (its
#' largest standardized distance from the resample's mean) over the factor.
#' The critical value is the factor times the \eqn{\lceil L (Bn + 1)
#' \rceil}{ceiling(L (B n + 1))}-th smallest of the \eqn{Bn}{B n} pooled
#' statistics. The calibration costs about 0.3 to 0.8 s of CPU time for 10
#' curves at levels 0.90 and 0.95 with 40 grid points (up to 3 s at 0.99,
#' where the calibrated level of Bayesian weights is about 0.999 and the
#' critical value moved by up to 6% between seeds: use a larger `B`
#' there), against about 5 ms without (your own weights). Its critical
#' value moved by 0.8% to 1.8% between seeds at levels 0.90 and 0.95 with
#' 10 curves, 0.1% to 0.9% uncalibrated from 15 curves on
#' (`tools/coverage-results.md`). The minimum number of replicates and the
#' degenerate samples are as for [confidence_band()]. The critical value
#' and the p-values come from one pass that bins the pool; only the values
#' in the bins of the critical value and of the deviations are compared one
#' by one, and the pool is never sorted.
#'
#' @section Many curves:
#' A band keeps its pooled statistics up to \eqn{2^{24}}{2^24} of them
#' (`B` x `n`, 128 MiB; set with `options(kestrova.pool_limit = )`). Above,
#' with weights of a built-in type and a level that is not calibrated (from
#' 15 curves on with the default weights), they are not kept: `statistics`
#' is `NULL` and `summary()` says so. They pass chunk by chunk through
#' counts by cell of their value (cells of one fixed, increasing function
#' of the value) and the few values near the quantile at the level, in the
#' first replicates, so that only a chunk's statistics are held at a time;
#' the critical value and its Monte Carlo error are then exactly those of
#' the kept statistics (should the quantile fall outside the values kept,
#' the replicates are drawn again from the band's seed and the values of
#' its cell kept in a second pass). [predict()][predict.kestrova_band]
#' draws the replicates of such a band again to count its pool against the
#' new curves' deviations, exactly as with the kept statistics, at the cost
#' of one more pass over them. Calibrated bands and your own weights keep
#' their statistics. With `parallel = TRUE` the same holds from
#' \eqn{2^{20}}{2^20} pooled statistics (8 MiB) on: the workers send back
#' their shares' counts and kept values instead of their statistics, so
#' that a parallel band pays off, with the same critical value, Monte Carlo
#' error and p-values as the sequential one. The screening (below) costs many times the band with
#' many curves (`bench/scale-results.md`), so bands of more than 10,000
#' curves are not screened unless you set `screening = TRUE`.
#'
#' @section Coverage:
#' Measured with `tools/coverage-simulation.R` on the four families of curves
#' described in [confidence_band()] (results and the uncalibrated bands in
#' `tools/coverage-results.md`). 1000 samples per setting, `B = 1000`, 100 new
#' curves per sample. Each cell gives the mean share of new curves that stay
#' inside the band everywhere, its Monte Carlo standard error, and in brackets
#' the band's mean half-width. The level is calibrated with fewer than 15
#' curves (multinomial weights) or 20 (Bayesian weights) only. The default
#' weights are the Bayesian column with 10 curves and the multinomial one
#' from 20 on.
#'
#' | family | n | multinomial 0.90 | multinomial 0.95 | bayesian 0.90 | bayesian 0.95 |
#' |---|---|---|---|---|---|
#' | smooth | 10 | 0.922 ± 0.003 (4.98) | 0.969 ± 0.002 (6.22) | 0.890 ± 0.003 (4.53) | 0.954 ± 0.002 (5.81) |
#' | smooth | 20 | 0.906 ± 0.002 (3.92) | 0.957 ± 0.001 (4.52) | 0.897 ± 0.002 (3.83) | 0.946 ± 0.001 (4.34) |
#' | smooth | 50 | 0.903 ± 0.001 (3.58) | 0.950 ± 0.001 (4.00) | 0.899 ± 0.002 (3.56) | 0.947 ± 0.001 (3.98) |
#' | smooth | 100 | 0.901 ± 0.001 (3.48) | 0.948 ± 0.001 (3.88) | 0.903 ± 0.001 (3.49) | 0.950 ± 0.001 (3.88) |
#' | rough | 10 | 0.957 ± 0.002 (4.62) | 0.978 ± 0.001 (5.32) | 0.920 ± 0.003 (4.13) | 0.966 ± 0.002 (5.06) |
#' | rough | 20 | 0.912 ± 0.002 (3.30) | 0.967 ± 0.001 (3.80) | 0.889 ± 0.002 (3.17) | 0.942 ± 0.001 (3.53) |
#' | rough | 50 | 0.899 ± 0.001 (2.94) | 0.949 ± 0.001 (3.23) | 0.897 ± 0.001 (2.92) | 0.947 ± 0.001 (3.21) |
#' | rough | 100 | 0.901 ± 0.001 (2.86) | 0.950 ± 0.001 (3.12) | 0.897 ± 0.001 (2.85) | 0.947 ± 0.001 (3.11) |
#' | heavy | 10 | 0.898 ± 0.003 (4.89) | 0.950 ± 0.002 (7.48) | 0.875 ± 0.003 (4.47) | 0.940 ± 0.002 (7.04) |
#' | heavy | 20 | 0.891 ± 0.002 (3.88) | 0.937 ± 0.001 (4.74) | 0.884 ± 0.002 (3.77) | 0.929 ± 0.002 (4.61) |
#' | heavy | 50 | 0.906 ± 0.002 (3.63) | 0.948 ± 0.001 (4.47) | 0.901 ± 0.002 (3.52) | 0.943 ± 0.001 (4.32) |
#' | heavy | 100 | 0.907 ± 0.001 (3.46) | 0.950 ± 0.001 (4.27) | 0.904 ± 0.001 (3.42) | 0.948 ± 0.001 (4.22) |
#' | skewed | 10 | 0.909 ± 0.003 (5.75) | 0.954 ± 0.002 (8.22) | 0.880 ± 0.003 (5.12) | 0.948 ± 0.002 (7.98) |
#' | skewed | 20 | 0.896 ± 0.002 (4.34) | 0.940 ± 0.002 (5.27) | 0.882 ± 0.002 (4.16) | 0.928 ± 0.002 (5.01) |
#' | skewed | 50 | 0.902 ± 0.001 (3.94) | 0.947 ± 0.001 (4.76) | 0.898 ± 0.002 (3.90) | 0.942 ± 0.001 (4.70) |
#' | skewed | 100 | 0.903 ± 0.001 (3.81) | 0.948 ± 0.001 (4.62) | 0.900 ± 0.001 (3.80) | 0.947 ± 0.001 (4.60) |
#'
#' With multinomial weights the band held the level within 0.015 from 20
#' curves on, except rough curves with 20 curves at level 0.95 (0.967), and
#' within 0.03 with 10 curves except rough curves: 0.957 at level 0.90 (0.978
#' at 0.95), too wide. With Bayesian weights it was within 0.03 from 10 curves
#' on (0.875 to 0.920 at level 0.90 with 10 curves) and within 0.015 from 50
#' curves on; with 20 curves it was 0.882 to 0.897 at level 0.90 and 0.928 to
#' 0.946 at 0.95. Without the calibration, with 10 curves, multinomial weights
#' gave 0.904 to 0.963 at level 0.90 (0.963 to 0.991 at 0.95) and Bayesian
#' weights 0.846 to 0.870 (0.901 to 0.930). As the curves grow in number
#' the iterated bootstrap makes the band too narrow, since its bootstrap
#' world lets a new curve be one of the sample's: with multinomial weights
#' and 15 curves the calibrated band covered 0.871 to 0.879 at level 0.90
#' for smooth, heavy-tailed and skewed curves, the factor alone 0.889 to
#' 0.909 (500 samples); with Bayesian weights the calibration still helped
#' with 15 curves and changed nothing with 20. Hence it stops at 15 curves
#' for multinomial weights and at 20 for Bayesian ones.
#'
#' With the default weights the band therefore held the level within 0.03
#' with 10 curves in every family (0.875 to 0.920 at level 0.90, 0.940 to
#' 0.966 at 0.95) and within 0.015 from 20 curves on, except rough curves
#' with 20 curves at 0.95 (0.967). With 12 curves (500 samples) the
#' calibrated Bayesian band covered 0.869 to 0.907 at level 0.90 and 0.935 to
#' 0.965 at 0.95, the multinomial one 0.873 to 0.938 and 0.939 to 0.973.
#'
#' @section Curves that leave the band:
#' `outside` says whether each curve of the sample leaves the band
#' somewhere: `distance`, its largest standardized distance from the
#' center, exceeds the critical value. This costs one pass over the curves.
#' It is not an outlier test: a curve is part of the center and scale it is
#' measured by, so below about 19 curves no curve can leave a 95% band.
#' `screening = TRUE` (see [band_options()]) screens the curves with
#' [screen_curves()], each against the others at a family-wise rate, and
#' fills `deviation` (the screening's score), `p_value`, `p_adjusted` and
#' `outlier`; `exclude_outliers = TRUE` sets flagged curves aside before
#' the band is built. See [screen_curves()] for the method.
#'
#' @section Positive data:
#' For curves that can only be positive (concentrations, counts, prices),
#' a band on the original scale can reach below zero. With
#' `transform = "log"` (see [band_options()]) the band is built for the
#' logarithm of the curves and reported back on the original scale: it is
#' then positive, asymmetric about its center, and the center is the
#' geometric mean curve.
#'
#' @inheritParams confidence_band
#' @param type Bootstrap weights, as for [confidence_band()]. Left at its
#'   default, `"multinomial"` from 15 curves on and `"bayesian"` with fewer
#'   (see *Calibration*; `verbose = TRUE` says so); given, it is used as it
#'   is.
#' @inheritSection confidence_band Missing values
#' @inheritSection confidence_band Long runs
#' @return An object of class `kestrova_prediction_band` (a
#'   `kestrova_band`) with the components listed in [confidence_band()]
#'   (`kind` is `"prediction"`, `statistics` the `B` x `n` matrix, or
#'   `NULL` above \eqn{2^{24}}{2^24} values: see *Many curves*), plus
#'   `factor`, the finite-sample factor of the critical value, `adjust`, the
#'   per-curve vectors `outside` and `distance` (see *Curves that leave the
#'   band*), `deviation`, `p_value`, `p_adjusted` and `outlier` (`NA`
#'   unless screened), `screened` (`"yes"` or `"no"`) and, when screened,
#'   `screening`, the [screen_curves()] result.
#' @seealso [confidence_band()] for a band for the mean curve.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves, level = 0.9, B = 200)
#' band
#' summary(band)
#' plot(band)
#'
#' # monthly counts of drivers killed or seriously injured on UK roads,
#' # one curve per year, banded on the log scale
#' deaths <- matrix(datasets::UKDriverDeaths, nrow = 12,
#'                  dimnames = list(month = month.abb, year = 1969:1984))
#' plot(prediction_band(deaths, B = 200, transform = "log"))
prediction_band <- function(curves, level = 0.95, B = 2000,
                            type = c("multinomial", "bayesian", "block"),
                            weights = NULL, ...) {
  options <- options_from_dots(...)
  fit <- fit_band(
    prediction_kind, list(curves = curves), level, B, type, list(weights),
    options,
    default_type = if (missing(type)) prediction_default_type
  )
  band_at_level(fit, call = match.call())
}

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

# The prediction band: every curve's largest standardized deviation from
# every replicate's weighted mean (a B x n matrix), pooled; the critical
# value is the pool's quantile at the calibrated level times the
# finite-sample factor sqrt((n + 1) / (n - 1)). Asked to (screening =
# TRUE), the band also screens its own curves.
prediction_kind <- list(
  name = "prediction",
  statistic = function(fit) {
    prediction_statistic_of(fit$groups[[1]]$x, fit$ridge)
  },
  band = function(fit, calibration) {
    group <- fit$groups[[1]]
    scale <- pmax(sqrt(group$variance), fit$ridge)
    deviation <- prediction_deviations(fit)
    critical <- if (is.null(fit$pool)) {
      prediction_critical(
        group$n, fit$statistics, deviation, calibration$level
      )
    } else {
      streamed_critical(fit$pool, deviation, calibration$level)
    }
    labels <- colnames(group$x)
    screening <- fit$screening
    missing <- stats::setNames(rep(NA_real_, group$n), labels)
    fields <- list(
      center = group$center,
      scale = scale,
      critical = critical$critical,
      quantile_factor = critical$factor,
      factor = critical$factor,
      outside = stats::setNames(deviation > critical$critical, labels),
      distance = stats::setNames(deviation, labels),
      deviation = missing,
      p_value = missing,
      p_adjusted = missing,
      outlier = stats::setNames(rep(NA, group$n), labels),
      adjust = fit$options$adjust,
      screened = if (is.null(screening)) "no" else "yes"
    )
    if (!is.null(screening)) {
      table <- screening$curves
      fields$deviation <- stats::setNames(table$score, labels)
      fields$p_value <- stats::setNames(table$p_value, labels)
      fields$p_adjusted <- stats::setNames(table$p_adjusted, labels)
      fields$outlier <- stats::setNames(table$outlier, labels)
      fields$screening <- screening
    }
    if (!is.null(fit$pool)) {
      # what predict() needs to count against the statistics not kept
      fields$pool <- fit$pool[c("size", "limit", "ratio", "replay")]
    }
    fields
  },
  # more pooled statistics than pool_limit(): streamed (R/pool.R). The
  # band's p-values are the screening's, so the pass counts no deviations
  # (predict() counts the new curves' in a pass of its own)
  stream = function(fit, chunk_size) {
    stream_pool(fit, chunk_size, numeric(0))
  },
  # the curves of the sample, each against the others (R/screening.R)
  screen = function(fit) {
    screening_of_group(
      fit$groups[[1]], fit$level, fit$options$screening_method, fit$options,
      ridge = fit$ridge
    )
  },
  pooled = function(fit) fit$groups[[1]]$n,
  # every curve of the sample is a new curve of the bootstrap world: its
  # statistic for an outer resample (over the finite-sample factor) is set
  # against the resample's inner statistics of all curves, pooled
  calibration = function(fit) {
    prediction_calibration_of(fit$groups[[1]]$x, fit$ridge)
  }
)

# Every curve's largest standardized deviation from the band's center.
prediction_deviations <- function(fit) {
  group <- fit$groups[[1]]
  scale <- pmax(sqrt(group$variance), fit$ridge)
  curve_deviations(group$x, group$center, scale, group$ok)
}

# prediction_critical() of a streamed pool (R/pool.R), at the level it was
# streamed for.
streamed_critical <- function(pool, deviation, level) {
  if (!identical(pool$level, level)) {
    abort("A streamed pool of statistics answers only at its own level.")
  }
  at_least <- pool$at_least
  list(
    critical = pool$critical,
    factor = pool$ratio,
    p_value = (1 + at_least$count[match(deviation, at_least$sorted)]) /
      (1 + pool$size)
  )
}

# The prediction band's calibration statistics, in a small environment of
# their own (they travel to future workers).
prediction_calibration_of <- function(x, ridge) {
    force(x)
    force(ridge)
    ratio <- prediction_factor(ncol(x))
    list(
      outer = function(weights) {
        prediction_statistics(x, weights[[1]], ridge) / ratio
      },
      inner = function(weights, outer, outer_weights) {
        prediction_statistics(x, weights[[1]], ridge)
      },
      pooled = TRUE
    )
}

prediction_statistic_of <- function(x, ridge) {
  force(x)
  force(ridge)
  function(weights) prediction_statistics(x, weights, ridge)
}

# Largest standardized distance of every curve from the center over the grid
# points without missing values, for blocks of curves of about 2^17 values,
# whose distances stay in cache.
curve_deviations <- function(x, center, scale, ok) {
  if (!all(ok)) {
    x <- x[ok, , drop = FALSE]
    center <- center[ok]
    scale <- scale[ok]
  }
  n <- ncol(x)
  per_block <- as.integer(max(1, 2^17 %/% nrow(x)))
  if (per_block >= n) {
    return(largest_deviation(abs(x - center) / scale))
  }
  unlist(lapply(seq.int(1L, n, by = per_block), function(first) {
    columns <- seq.int(first, min(n, first + per_block - 1L))
    largest_deviation(abs(x[, columns, drop = FALSE] - center) / scale)
  }))
}
