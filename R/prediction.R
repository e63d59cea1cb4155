#' Simultaneous prediction band for a new curve
#'
#' Builds a band that a new curve from the same population stays inside,
#' over the whole grid, with probability `level`, and says which curves of
#' the sample leave it.
#'
#' @section Method:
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
#' `B` x `n` matrix of statistics. All of them are pooled, and the critical
#' value is their \eqn{\lceil L (Bn + 1) \rceil}{ceiling(L (B n + 1))}-th
#' smallest times \eqn{\sqrt{(n + 1) / (n - 1)}}{sqrt((n + 1) / (n - 1))}:
#' a curve of the sample is closer to the sample mean than a new curve is,
#' and the factor is the ratio of the two standard deviations, as in a
#' classical prediction interval.
#'
#' With few curves the factor alone is off, so the level \eqn{L} is
#' calibrated by the iterated bootstrap of [confidence_band()] (Beran 1987;
#' Hall and Martin 1988), the sample's curves playing the part of new
#' curves: below 15 curves with multinomial weights and below 20 with
#' Bayesian weights; above, \eqn{L} is `level`. Left at its default, `type`
#' is Bayesian below 15 curves: multinomial resamples of ten curves hold
#' about six distinct ones, and for rough curves the band is then far too
#' wide.
#'
#' **Known limits.** Strongly skewed noise is under-covered (about 0.82 at
#' level 0.90): a new curve's skewed deviations reach farther than the pooled
#' ones. With 10 curves the band is within about 0.03 of its level in the
#' families measured. See the validation vignette
#' (`vignette("validation", package = "kestrova")`).
#'
#' @section Many curves:
#' A band keeps its pooled statistics up to \eqn{2^{24}}{2^24} of them
#' (`B` x `n`; set with `options(kestrova.pool_limit = )`, \eqn{2^{20}}{2^20}
#' with `parallel = TRUE`). Above, when the level is not calibrated, they
#' pass chunk by chunk through counts by value, so that only a chunk's
#' statistics are held at a time: `statistics` is `NULL`, and the critical
#' value, its Monte Carlo error and the p-values are exactly those of the
#' kept statistics. [predict()][predict.kestrova_prediction_band] then draws the
#' replicates again from the band's seed.
#'
#' @section Curves that leave the band:
#' `outside` says whether each curve of the sample leaves the band
#' somewhere: `distance`, its largest standardized distance from the
#' center, exceeds the critical value. It is not an outlier test: a curve
#' is part of the center and scale it is measured by, so below about 19
#' curves no curve can leave a 95% band. `screening = TRUE` (see
#' [band_options()]) screens the curves with [screen_curves()] and fills
#' `deviation`, `p_value`, `p_adjusted` and `outlier`;
#' `exclude_outliers = TRUE` sets flagged curves aside before the band is
#' built.
#'
#' For curves that can only be positive, `transform = "log"` builds the band
#' for the logarithm of the curves and reports it back: it is then positive
#' and its center is the geometric mean curve.
#'
#' @references
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and iteration.
#' *Biometrika*, 75(4), 661--671.
#'
#' @inheritParams confidence_band
#' @param type Bootstrap weights, as for [confidence_band()]. Left at its
#'   default, `"multinomial"` from 15 curves on and `"bayesian"` with fewer
#'   (`verbose = TRUE` says so); given, it is used as it is.
#' @template band-dots
#' @template mc-error
#' @template missing-values
#' @template long-runs
#' @return An object of class `kestrova_prediction_band` (a
#'   `kestrova_band`) with the components listed in [confidence_band()]
#'   (`kind` is `"prediction"`; `statistics` the `B` x `n` matrix, or
#'   `NULL` above the pool limit, see *Many curves*; no `scale_floor` or
#'   `block_correction`), plus
#'   \describe{
#'   \item{factor}{The finite-sample factor of the critical value.}
#'   \item{outside, distance}{Per curve: does it leave the band, and its
#'     largest standardized distance from the center.}
#'   \item{deviation, p_value, p_adjusted, outlier}{Per curve, the
#'     screening's score, p-values and flags (`NA` unless screened).}
#'   \item{adjust, screened, screening}{The multiplicity adjustment,
#'     `"yes"` or `"no"`, and when screened the [screen_curves()] result.}
#'   \item{pool}{Above the pool limit only: what [predict()] needs to count
#'     against the statistics not kept.}
#'   }
#' @seealso [confidence_band()] for a band for the mean curve,
#'   [screen_curves()] for outliers.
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
# closer of the two (validation/archive/coverage-results.md).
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
