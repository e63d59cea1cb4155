#' Simultaneous confidence band for the mean curve
#'
#' Builds a band that covers the whole mean function, at every grid point at
#' once, with probability `level`, by the bootstrap-t method applied to the
#' largest studentized deviation over the grid.
#'
#' @section Method:
#' With \eqn{\bar x(t)}{xbar(t)} the mean curve and \eqn{s(t)} the standard
#' deviation of the curves at grid point \eqn{t} (divisor \eqn{n - 1}), the
#' band is
#' \deqn{\bar x(t) \pm c \, \max(s(t) / \sqrt{n}, ridge).}{
#' xbar(t) +/- c max(s(t) / sqrt(n), ridge).}
#' Each replicate reweights the curves with one row of
#' [bootstrap_weights()] and records the largest studentized deviation
#' \deqn{T^* = \max_t |\bar x^*(t) - \bar x(t)| / \max(s^*(t)/\sqrt{n},
#' f \, s(t)/\sqrt{n}, ridge),}{T* = max_t |xbar*(t) - xbar(t)| /
#' max(s*(t) / sqrt(n), f s(t) / sqrt(n), ridge),}
#' with \eqn{\bar x^*}{xbar*} and \eqn{s^*}{s*} the replicate's weighted
#' mean and standard deviation and \eqn{f} an optional floor (`scale_floor`
#' in [band_options()], 0 by default). The critical value \eqn{c} is the
#' \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}-th smallest of the `B`
#' statistics (Degras 2011; Cuevas, Febrero and Fraiman 2006). Studentizing
#' at every grid point makes the band wide where the curves vary much and
#' narrow where they agree.
#'
#' The level \eqn{L} of the quantile: with multinomial weights (the
#' default), the plain bootstrap-t at `level` covers too much with few
#' curves, because resamples that repeat curves have a small spread (Hall
#' 1992). The quantile is therefore taken at the small-sample level
#' \deqn{\Phi^{-1}(L) = b(n) \, \Phi^{-1}(level), \quad b(n) = 1 - 1.08
#' e^{-n / 7.2},}{qnorm(L) = b(n) qnorm(level), b(n) = 1 - 1.08 exp(-n /
#' 7.2),}
#' fitted to Gaussian curves from 5 to 30 curves (\eqn{b(n)} is 0.46 with
#' 5 curves, 0.73 with 10, 0.93 with 20); from 50 curves it is taken as 1,
#' the plain bootstrap-t at `level`. Bayesian
#' weights, and any weights with `calibrate = TRUE`, have their level
#' calibrated by the iterated bootstrap (prepivoting: Beran 1987; Hall and
#' Martin 1988): outer multinomial resamples play the part of samples, and
#' \eqn{L} is the nominal level at which their inner bands cover the sample
#' mean with probability `level` (outer resamples in batches of 100, at most
#' `calibration_outer`, until the calibration's share of the Monte Carlo
#' error is small). A floor, block weights, strata, your own weights and
#' `calibrate = FALSE` take the quantile at `level` itself. \eqn{L} is
#' returned as `calibration$level`.
#'
#' **Known limits.** The small-sample level is fitted to Gaussian curves:
#' with heavy tails or strongly skewed noise the band over-covers (by up to
#' 0.07 at level 0.90 with 5 to 10 skewed curves), and with 5 curves it is
#' up to 1.7 times as wide as needed. Fewer than 5
#' curves, or samples in which too many resamples hold copies of one curve
#' only, are an error of class `kestrova_error_data`. Coverage and widths by
#' family are in the validation vignette
#' (`vignette("validation", package = "kestrova")`).
#'
#' @references
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Cuevas, A., Febrero, M. and Fraiman, R. (2006). On the use of the
#' bootstrap for estimating functions with functional data. *Computational
#' Statistics & Data Analysis*, 51(2), 1063--1074.
#'
#' Degras, D. A. (2011). Simultaneous confidence bands for nonparametric
#' regression with functional data. *Statistica Sinica*, 21(4),
#' 1735--1765.
#'
#' Hall, P. (1992). *The Bootstrap and Edgeworth Expansion*. Springer, New
#' York.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and iteration.
#' *Biometrika*, 75(4), 661--671.
#'
#' @template mc-error
#' @template missing-values
#' @template long-runs
#' @param curves The curves: a numeric matrix with one row per grid point and
#'   one column per curve, or anything [as_curves()] takes (data frames, long
#'   tables, `ts`, `fd`, `fdata`, `funData`, `tfd`, 3-d arrays).
#' @param level Coverage probability, strictly between 0 and 1.
#' @param B Number of bootstrap replicates, a whole number of at least 1.
#'   Ignored when `weights` is a matrix (its number of rows is used).
#' @param type Bootstrap weights: `"multinomial"` (resampling curves, the
#'   default), `"bayesian"` (flat Dirichlet weights), see
#'   [bootstrap_weights()], or `"block"` (moving blocks of curves in time
#'   order, see [block_weights()]). With the first two, curves that look
#'   serially dependent in their order get a warning (setting
#'   `dependence_check`).
#' @param weights Your own bootstrap weights instead of `type`: a `B` x `n`
#'   matrix whose rows are nonnegative and sum to one, or a function of
#'   `(n, B)` returning one (called once; see [bootstrap_weights()]).
#' @template band-dots
#' @return An object of class `kestrova_band`: a list with
#'   \describe{
#'   \item{kind}{`"confidence"`.}
#'   \item{grid, center, lower, upper, scale}{One value per grid point.}
#'   \item{critical_value, critical_se}{The multiplier \eqn{c} of the scale
#'     and its Monte Carlo standard error.}
#'   \item{level, type, B, n, ridge, transform}{The settings used; `n` is the
#'     number of curves.}
#'   \item{scale_floor, spread_floor}{The floors of the replicates' scales
#'     and of the pointwise scale (0: none); see [band_options()].}
#'   \item{statistics}{The `B` bootstrap statistics.}
#'   \item{calibration}{A list of `level` (the level \eqn{L} of the
#'     quantile), `nominal` (the `level` asked for), `outer` and `inner`
#'     (outer resamples and inner replicates per resample; 0 when not
#'     calibrated) and `se` (the Monte Carlo standard error of \eqn{L}).}
#'   \item{missing, missing_values}{Logical, one per grid point: left out for
#'     missing values; and what was done about them.}
#'   \item{curves}{The curves the band was built from, grid labels as row
#'     names, curve names as column names.}
#'   \item{block_length, block_correction, strata}{For block weights the
#'     block length and the factor that corrects the critical value, and
#'     the strata of a stratified band (`NULL` otherwise).}
#'   \item{excluded}{The curves set aside by `exclude_outliers = TRUE`.}
#'   \item{axis_titles, call}{Axis titles for plots and the matched call.}
#'   }
#'   It has [print()][print.kestrova_band], [summary()][summary.kestrova_band],
#'   [plot()][plot.kestrova_band] and
#'   [as.data.frame()][as.data.frame.kestrova_band] methods.
#' @seealso [prediction_band()] for a band that a new curve stays inside,
#'   [mean_test()] to test the mean curve, [band_options()] for the settings.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- confidence_band(curves, B = 200)
#' band
#' plot(band)
#' head(as.data.frame(band))
confidence_band <- function(curves, level = 0.95, B = 2000,
                            type = c("multinomial", "bayesian", "block"),
                            weights = NULL, ...) {
  options <- options_from_dots(...)
  fit <- fit_band(
    confidence_kind, list(curves = curves), level, B, type, list(weights),
    options
  )
  band_at_level(fit, call = match.call())
}

# The confidence band of the mean: the largest studentized deviation of
# every replicate's weighted mean from the sample mean, the replicate's
# scale floored at a share of the sample's standard error (the fit's
# scale_floor); calibrated, where it is, by the prepivots of
# R/calibrate.R; the critical value is the quantile of the B statistics at
# the (calibrated) level, times the block correction of moving blocks.
confidence_kind <- list(
  name = "confidence",
  floored = TRUE,
  statistic = function(fit) {
    group <- fit$groups[[1]]
    floored_statistic_of(
      group$x, group$center, standard_error(group), fit$ridge,
      fit$scale_floor, value_extent(group)
    )
  },
  band = function(fit, calibration) {
    group <- fit$groups[[1]]
    correction <- block_factor(fit$plan)
    list(
      center = group$center,
      scale = pmax(standard_error(group), fit$ridge),
      critical = select_order_statistic(fit$statistics, calibration$level) *
        correction,
      quantile_factor = correction,
      block_correction = fit$plan$block_correction,
      scale_floor = fit$scale_floor
    )
  },
  # outer resamples measured from the sample mean (the truth of the
  # bootstrap world), their inner replicates from the resample's own mean
  # and floored at the resample's own standard error
  calibration = function(fit) {
    group <- fit$groups[[1]]
    confidence_calibration_of(
      group$x, group$center, fit$ridge, fit$scale_floor, value_extent(group)
    )
  }
)

# Standard error of the mean at every grid point, s(t) / sqrt(n), from the
# group's variance (divisor n); NA at grid points left out.
standard_error <- function(group) {
  sqrt(group$variance / (group$n - 1))
}

# The confidence band's calibration statistics, in a small environment of
# their own (they travel to future workers). The outer resample's own
# statistic is studentized by its own scale (the band it would make has the
# shape xbar(t) +/- c max(se(t), ridge)); its inner replicates are floored
# at `scale_floor` times its own standard error, as the band's replicates
# are at the sample's.
confidence_calibration_of <- function(x, center, ridge, scale_floor = 0,
                                      extent = NULL) {
  force(x)
  force(center)
  force(ridge)
  force(scale_floor)
  force(extent)
  n <- ncol(x)
  list(
    outer = function(weights) {
      confidence_statistics(x, center, weights[[1]], ridge)
    },
    inner = function(weights, outer, outer_weights) {
      resamples <- nrow(outer_weights[[1]])
      per_resample <- nrow(weights[[1]]) / resamples
      means <- x %*% t(outer_weights[[1]])
      means[is.na(center), ] <- NA
      unlist(lapply(seq_len(resamples), function(b) {
        rows <- (b - 1) * per_resample + seq_len(per_resample)
        inner_weights <- weights[[1]][rows, , drop = FALSE]
        if (scale_floor == 0) {
          return(confidence_statistics(x, means[, b], inner_weights, ridge))
        }
        # the resample's standard error: its weighted spread around its
        # mean, divisor n - 1, as the compiled statistic takes it
        w <- outer_weights[[1]][b, ]
        spread <- ((x - means[, b])^2) %*% w
        se <- sqrt(pmax(as.vector(spread), 0) / (n - 1))
        floored_statistic_of(
          x, means[, b], se, ridge, scale_floor, extent
        )(inner_weights)
      }))
    },
    pooled = FALSE
  )
}

# The factor of the critical value for moving blocks (1 for other weights).
block_factor <- function(plan) {
  if (is.null(plan$block_correction)) 1 else plan$block_correction
}

# Statistic closures, kept in small environments so that only the data they
# need travel to future workers.
confidence_statistic_of <- function(x, mu_hat, ridge) {
  force(x)
  force(mu_hat)
  force(ridge)
  function(weights) confidence_statistics(x, mu_hat, weights, ridge)
}

# The floored statistic of weight rows: for every replicate b,
#   max_t |xbar*_b(t) - mu_hat(t)| / max(se*_b(t), f se(t), ridge),
# f = scale_floor, se the standard error of the sample the replicates are
# drawn from. The compiled statistic floors with one number, so the curves
# and mu_hat are divided at every grid point by d(t) = max(se(t), ridge / f)
# and the floor passed is f: on the curves' own scale that is
# max(f se(t), ridge) (for se(t) >= ridge / f, f se(t) >= ridge; below, the
# ridge), and the statistic, a ratio, is otherwise the same. The division
# makes one copy of the curves, in one pass; the caller's matrix is left
# alone. `extent` bounds |x| at every grid point (see value_extent()).
# Where the floor is the ridge at every grid point (f se(t) <= ridge), the
# plain statistic is the same statistic and is used. So that no value
# overflows on the new scale (a ridge given far below the curves' spread,
# and a grid point where all curves agree), d(t) is at least 2^-996 times
# the size of the values there: the floor of such a grid point is then that
# share of its values, far below their rounding error, instead of a ridge
# below it.
floored_statistic_of <- function(x, mu_hat, se, ridge, scale_floor,
                                 extent) {
  if (scale_floor == 0) {
    return(confidence_statistic_of(x, mu_hat, ridge))
  }
  ok <- !is.na(mu_hat)
  if (!any(scale_floor * se[ok] > ridge, na.rm = TRUE)) {
    return(confidence_statistic_of(x, mu_hat, ridge))
  }
  divisor <- pmax(se, ridge / scale_floor, extent * 2^-996)
  confidence_statistic_of(x / divisor, mu_hat / divisor, scale_floor)
}

# A bound on |x| at every grid point from the group's moments: no value is
# farther from its grid point's mean than sqrt(n) standard deviations
# (divisor n). NA at grid points left out.
value_extent <- function(group) {
  abs(group$center) + sqrt(group$n * group$variance)
}

# The small-sample level of the plain multinomial bootstrap-t: with few
# curves its statistic has too long a tail (resamples repeat curves, their
# spread is often small), so its quantile is taken at the level L with
#   qnorm(L) = b(n) qnorm(level),  b(n) = 1 - a exp(-n / m),
# the level at which the plain bootstrap-t covered `level` for Gaussian
# curves, smooth and rough, at levels 0.8 to 0.99 (one factor on the probit
# scale fitted them all; validation/confidence-prepivots.R). b(n) is 0.46
# with 5 curves, 0.73 with 10, 0.93 with 20 and 0.999 with 50, where it is
# taken as 1: from 50 curves the quantile is at the level itself.
small_sample_factor <- function(n) {
  if (n >= 50) {
    return(1)
  }
  1 - small_sample_fit[["a"]] * exp(-n / small_sample_fit[["m"]])
}

small_sample_fit <- c(a = 1.08, m = 7.2)

small_sample_level <- function(level, factor) {
  if (factor == 1) {
    return(level)
  }
  stats::pnorm(factor * stats::qnorm(level))
}

# p-value of an observed statistic against the statistics of a band at the
# small-sample level, and its Monte Carlo standard error: the band at level
# `level` leaves it out when L <= x = (B - K) / (B + 1) (K statistics at or
# above it), that is when level <= pnorm(qnorm(x) / b):
# p = 1 - pnorm(qnorm(x) / b), with the binomial error of x carried through
# that function's slope. b < 1 brings p below (1 + K) / (B + 1); it is
# kept at least 1 / (B + 1), the finest the bootstrap resolves (where the
# cap binds, the band would be at levels beyond 1 - 1 / (B + 1), for which
# B is far too small).
small_sample_p_value <- function(statistics, observed, factor) {
  B <- sum(!is.na(statistics))
  larger <- sum(statistics >= observed, na.rm = TRUE)
  x <- (B - larger) / (B + 1)
  z <- stats::qnorm(x)
  slope <- if (is.finite(z)) {
    stats::dnorm(z / factor) / (factor * stats::dnorm(z))
  } else {
    0
  }
  list(
    p_value = max(1 / (B + 1), stats::pnorm(z / factor, lower.tail = FALSE)),
    se = slope * sqrt(x * (1 - x) / B)
  )
}
