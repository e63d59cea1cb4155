#' Simultaneous confidence band for the mean curve
#'
#' Builds a band that covers the whole mean function, at every grid point at
#' once, with probability `level`, by the bootstrap-t method applied to the
#' largest studentized deviation over the grid.
#'
#' With \eqn{\bar x(t)}{xbar(t)} the mean curve and \eqn{s(t)} the standard
#' deviation of the curves at grid point \eqn{t} (divisor \eqn{n - 1}), the
#' band is
#' \deqn{\bar x(t) \pm c \, \max(s(t) / \sqrt{n}, ridge).}{
#' xbar(t) +/- c max(s(t) / sqrt(n), ridge).}
#' Each replicate reweights the curves with one row of
#' [bootstrap_weights()] and records
#' \deqn{T^* = \max_t |\bar x^*(t) - \bar x(t)| / \max(s^*(t)/\sqrt{n},
#' f \, s(t)/\sqrt{n}, ridge),}{T* = max_t |xbar*(t) - xbar(t)| /
#' max(s*(t) / sqrt(n), f s(t) / sqrt(n), ridge),}
#' where \eqn{\bar x^*}{xbar*} and \eqn{s^*}{s*} are the weighted mean and
#' standard deviation of the replicate and \eqn{f} an optional floor of its
#' scale (`scale_floor` in [band_options()]; 0, no floor, by default).
#' The critical value \eqn{c} is the
#' \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}-th smallest of the `B`
#' statistics (the largest when that rank exceeds `B`), at a level \eqn{L}
#' given below. Studentizing at every grid point lets the band be wide where
#' the curves vary much and narrow where they agree.
#'
#' @section Method:
#' *Multinomial weights (the default): the small-sample level.* Taken at
#' `level` itself, the plain bootstrap-t (\eqn{f = 0}) covers too much with
#' few curves: a resample of ten curves repeats some of them, its spread
#' is often small and the studentized statistic has too long a tail (Hall
#' 1992). The quantile is therefore taken at the level \eqn{L} with
#' \deqn{\Phi^{-1}(L) = b(n) \, \Phi^{-1}(level), \quad b(n) = 1 - 1.08
#' e^{-n / 7.2},}{qnorm(L) = b(n) qnorm(level), b(n) = 1 - 1.08 exp(-n /
#' 7.2),}
#' the level at which the plain bootstrap-t held `level` for Gaussian
#' curves, smooth and rough, from 5 to 30 curves and at levels 0.80 to
#' 0.99 (one factor on the probit scale fitted them all). \eqn{b(n)} is
#' 0.46 with 5 curves, 0.73 with 10, 0.93 with 20; from 50 curves
#' (0.999) it is taken as 1 and the band is the plain bootstrap-t at
#' `level` itself. \eqn{L} is returned
#' as `calibration$level`. Where the data are not Gaussian the plain
#' bootstrap-t keeps what it knows of them: a feature that few curves
#' carry, or a skewed or heavy-tailed law, shows in its statistics (the
#' resamples that leave out the few curves with the feature are the true
#' tail of the statistic). The level was chosen among floors of the
#' replicates' scales, multiplier bootstraps of the studentized process
#' and corrections of the statistic for repeated curves; see the
#' validation vignette (`vignette("validation", package = "kestrova")`).
#'
#' *Known limits.* The small-sample level is fitted to Gaussian curves;
#' elsewhere the band keeps the bootstrap-t's own behaviour. In simulations
#' with 5 to 100 curves (see the validation vignette), by family:
#' * smooth or rough Gaussian curves, curves pinned on a region: at level
#'   (within 0.03); on 500 grid points at level from 10 curves, but 5
#'   curves over-cover (0.97 at level 0.90, the band 2.3 times as wide as
#'   needed);
#' * two-cluster mixtures: at level from 10 curves, about 0.03 short with 5;
#' * a narrow feature at a random location on each curve: at level;
#' * heavy tails (\eqn{t_3} scores): over-covers, by up to 0.045 at level
#'   0.90 (0.03 at 0.95), with a band up to 1.25 times the oracle's width;
#' * strongly skewed (lognormal) noise: over-covers, by up to 0.07 with 5
#'   to 10 curves and 0.03 from 20 at level 0.90 (0.045 and 0.025 at 0.95),
#'   with a band 1.05 to 1.26 times the oracle's width.
#'
#' With 5 curves the band is 1.2 to 1.7 times the oracle's width (the band
#' of the same shape with the true critical value).
#'
#' *Other weights and settings.* `scale_floor = 0.4` gives the floored band
#' of earlier versions (quantile at `level` itself); a floor cuts the
#' resamples of small spread, which shortens the tail with few curves, but
#' it also cuts the true tail of samples whose feature few curves carry.
#' Bayesian weights, and any weights with `calibrate = TRUE`, have their
#' level calibrated by the iterated bootstrap below; `calibrate = FALSE`,
#' block weights, strata and your own weights take the quantile at `level`
#' itself.
#'
#' *The iterated bootstrap (Bayesian weights, and `calibrate = TRUE`).* The
#' level is calibrated by prepivoting (Beran 1987, Hall and Martin 1988):
#' outer multinomial resamples of the curves play the part of samples, each
#' with \eqn{K} inner replicates drawn like the band's weights (\eqn{K =
#' 1 / (1 - level)}, at least 20); the share \eqn{G(x)} of outer resamples
#' whose band at nominal level \eqn{x} covers the sample mean is estimated,
#' and \eqn{L = G^{-1}(level)}{L = G^-1(level)}. The outer resamples come
#' in batches of 100 (at least 400, at most `calibration_outer` in
#' [band_options()]) until the calibration's share of the critical value's
#' Monte Carlo error is below 1% (2% above level 0.975). The calibrated
#' Bayesian band over-covers with few curves and gives a warning of class
#' `kestrova_warning_calibration` below 50 curves.
#'
#' *Monte Carlo error.* The band reports `critical_se`, the Monte Carlo
#' standard error of its critical value: the order statistic's part from
#' ten interleaved batches of its replicates, and, when calibrated, the
#' calibration's part from the standard error of \eqn{L} (`calibration$se`)
#' times the slope of the statistics' quantile function at \eqn{L}. `B`
#' sets that error; a larger `B` lowers it.
#'
#' *Minimum number of replicates.* The quantile rests on the replicates
#' beyond it: `B` should be at least \eqn{10 / (1 - L)}, that is 200 when
#' \eqn{L} is 0.95 and 1,000 when it is 0.99. A smaller `B` gives a warning
#' of class `kestrova_warning_calibration` (see [kestrova-conditions]); a
#' `B` so small that the quantile at `level` itself would be the largest
#' statistic is an error.
#'
#' *Degenerate samples.* With fewer than 5 curves, too many resamples repeat
#' a single curve; their spread is zero and the scale falls to `ridge`.
#' Such samples are an error
#' of class `kestrova_error_data`, and so are copies of one curve only, and
#' curves with so many exact copies that, with multinomial weights, more
#' than \eqn{(1 - level) / 2} of the resamples hold copies of one curve
#' only.
#'
#' @references
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Hall, P. (1992). *The Bootstrap and Edgeworth Expansion*. Springer, New
#' York.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and iteration.
#' *Biometrika*, 75(4), 661--671.
#'
#' @section Missing values:
#' By default interior gaps of a curve are filled by linear interpolation
#' along the grid, curves missing at more than half of the grid are dropped,
#' and grid points that still miss a value are left out (`center`, `lower`,
#' `upper` and `scale` are `NA` there); the setting `na_action` chooses
#' another strategy. One warning of class `kestrova_warning_missing` says
#' what was done, and the band keeps the same report as `missing_values`.
#' See the section *Missing values* of [as_curves()].
#'
#' @section Long runs:
#' Replicates are evaluated in chunks of `chunk_size`. The weights of each
#' chunk are drawn just before the chunk is evaluated, so memory stays
#' bounded; with `type = "multinomial"` or `"bayesian"` every replicate's
#' weights come from one seed taken from R's random stream (see
#' [bootstrap_weights()]), so the result is the same for every chunk size.
#' Between chunks R can be interrupted. In an interactive session a text
#' progress bar appears when the run is expected to take more than about two
#' seconds; turn it off with `progress = FALSE` or
#' `options(kestrova.progress = FALSE)`.
#'
#' With `parallel = TRUE` the replicates are evaluated with futures on
#' whatever [future::plan()] you have set: multisession or cluster workers
#' on this or other machines (`future::plan(future::cluster, workers =
#' c("host1", "host2"))`), a scheduler through future.batchtools, or mirai
#' daemons through future.mirai; kestrova never sets a plan itself, and the
#' workers need kestrova installed. A plan without a limit on its workers
#' gets up to 32 futures at a time. Every future carries the curves (3.8 MB
#' for 10^4 curves on 48 grid points). The first
#' chunks run in the calling process and are timed: when the rest would take
#' less than about 1.7 s, or the cores of this machine are busy with other
#' work (for a multisession or multicore plan), futures would not pay off
#' and the rest runs here too (`verbose = TRUE` says so). Otherwise every
#' worker gets one or more shares of a few seconds of work and draws the
#' weights of its share itself (your own `weights` are sent), so the result
#' is identical, bit for bit, to the sequential one for the same seed. An
#' interrupted parallel run waits for the futures still out, so the plan
#' stays usable. `options(kestrova.future_cost = )` sets the assumed cost of
#' one future in seconds (default 0.25), counted again for every 25 MB of
#' curves; set it to what a future costs on your plan (a scheduler's job
#' takes seconds to minutes to start). The calibration's batches of outer
#' resamples run on the plan too, one batch per worker at a time, once the
#' first batch, timed here, shows that the most batches it may need would
#' pay for the futures; each batch draws from its own random stream, and
#' batches beyond the calibration's stopping point are dropped, so the band
#' is again identical to the sequential one.
#'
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
#' @param ... Further settings shared by every band function: `grid`,
#'   `ridge`, `na_action`, `transform`, `chunk_size`, `progress`,
#'   `parallel`, and more; see [band_options()].
#' @return An object of class `kestrova_band`: a list with
#'   \describe{
#'   \item{kind}{`"confidence"`.}
#'   \item{grid, center, lower, upper, scale}{One value per grid point.}
#'   \item{critical_value}{The multiplier \eqn{c} of the scale.}
#'   \item{critical_se}{Its Monte Carlo standard error (see
#'     *Method*).}
#'   \item{level, type, B, n, ridge}{The settings used; `n` is the number of
#'     curves.}
#'   \item{scale_floor}{The floor of the replicates' scales, as a share of
#'     the sample's standard error (0: none).}
#'   \item{statistics}{The `B` bootstrap statistics.}
#'   \item{calibration}{The level of the quantile: a list of `level`
#'     (the level \eqn{L} of the quantile), `nominal` (the `level` asked for),
#'     `outer` and `inner` (numbers of outer resamples and of inner
#'     replicates per resample; 0 when not calibrated) and `se` (the Monte
#'     Carlo standard error of \eqn{L}).}
#'   \item{missing}{Logical, one per grid point: left out for missing
#'     values.}
#'   \item{missing_values}{What was done about missing values: counts of
#'     values, interpolated values, dropped curves and grid points.}
#'   \item{curves}{The curves the band was built from (after missing values
#'     were handled), grid labels as row names, curve names as column
#'     names.}
#'   \item{call}{The matched call.}
#'   }
#'   It has [print()][print.kestrova_band], [summary()][summary.kestrova_band],
#'   [plot()][plot.kestrova_band] and
#'   [as.data.frame()][as.data.frame.kestrova_band] methods.
#' @seealso [prediction_band()] for a band that a new curve stays inside.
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
