#' Simultaneous confidence band for the mean curve
#'
#' Builds a band that covers the whole mean function, at every grid point at
#' once, with probability `level`, by the bootstrap-t method applied to the
#' largest studentized deviation over the grid.
#'
#' With \eqn{\bar x(t)} the mean curve and \eqn{s(t)} the standard deviation
#' of the curves at grid point \eqn{t} (divisor \eqn{n - 1}), the band is
#' \deqn{\bar x(t) \pm c \, \max(s(t) / \sqrt{n}, ridge).}
#' The critical value \eqn{c} is the \eqn{\lceil L \cdot B \rceil}-th
#' smallest of `B` bootstrap statistics, at a level \eqn{L} calibrated so
#' that the band holds `level` (see *Calibration*). Each replicate reweights
#' the curves with one row of [bootstrap_weights()] and records
#' \eqn{\max_t |\bar x^*(t) - \bar x(t)| / \max(s^*(t)/\sqrt{n}, ridge)},
#' where \eqn{\bar x^*} and \eqn{s^*} are the weighted mean and standard
#' deviation of the replicate. Studentizing at every grid point lets the band
#' be wide where the curves vary much and narrow where they agree.
#'
#' @section Calibration:
#' Taken at `level` itself, the bootstrap-t quantile does not hold `level`
#' with few curves. A resample of ten curves repeats some of them, its spread
#' is often small and the statistic has too long a tail: multinomial weights
#' covered the true mean in 0.94 to 0.99 of the samples at level 0.90 with
#' ten curves. Dirichlet weights never repeat a curve and give too short a
#' tail: 0.73 to 0.80. The band therefore calibrates its level by an
#' iterated bootstrap, in which resamples of the curves play the part of
#' samples. It draws 100 multinomial resamples of the curves (after the
#' band's own replicates, so the result does not depend on `chunk_size`).
#' Each resample gets 50 inner replicates drawn like the band's weights: a
#' resample of the resample for multinomial weights; for Bayesian weights,
#' flat Dirichlet weights over the resample's curves, a curve drawn
#' \eqn{k} times getting a Gamma(\eqn{k}) share. The inner statistics are
#' studentized around the resample's mean. The share of them below the
#' resample's own statistic around the sample mean (ties counted half) is
#' the resample's prepivot: a band at nominal level \eqn{L} made from that
#' resample covers the sample mean, the truth of the bootstrap world,
#' exactly when the prepivot is at most \eqn{L}. The calibrated level
#' \eqn{L} is the \eqn{\lceil level \cdot 100 \rceil}-th smallest
#' prepivot, and the band uses the quantile of its own `B` statistics at
#' \eqn{L}. It is returned as `calibration$level`. A higher `level` never
#' gives a lower \eqn{L} or critical value. Your own `weights` cannot be
#' imitated: with them the level is not calibrated.
#'
#' The calibration costs 5,000 further statistics and 100 calls of the
#' compiled code. With 40 grid points and `B = 1000`, a band took 12, 16,
#' 30 and 55 ms of CPU time for 10, 20, 50 and 100 curves, of which the
#' calibration 8, 13, 21 and 38 ms.
#'
#' *Minimum number of replicates.* The quantile rests on the replicates
#' beyond it: `B` should be at least \eqn{10 / (1 - L)}, that is 200 when
#' \eqn{L} is 0.95 and 1,000 when it is 0.99. A smaller `B` gives a warning
#' of class `kestrova_warning_calibration` (see [kestrova-conditions]).
#' Bayesian weights need a calibrated level closer to one, so a larger `B`
#' with few curves.
#'
#' *Degenerate samples.* With fewer than 5 curves, too many resamples repeat
#' a single curve; their spread is zero, the scale falls to `ridge` and the
#' band would be millions of standard errors wide. Such samples are an error
#' of class `kestrova_error_data`, and so are curves with so many exact
#' copies that, with multinomial weights, more than \eqn{(1 - level) / 2}
#' of the resamples hold copies of one curve only.
#'
#' @section Coverage:
#' COVERAGE_CONFIDENCE
#'
#' @section Missing values:
#' A grid point where any curve is `NA`, `NaN` or infinite is left out of the
#' maxima over the grid. One warning gives the number of such grid points;
#' `center`, `lower`, `upper` and `scale` are `NA` there.
#'
#' @section Long runs:
#' Replicates are evaluated in chunks of `chunk_size`. The weights of each
#' chunk are drawn in the calling R process, replicate after replicate, just
#' before the chunk is evaluated, so memory stays bounded and the result is
#' the same for every chunk size. Between chunks R can be interrupted. In an
#' interactive session a text progress bar appears when the run is expected
#' to take more than about two seconds; turn it off with `progress = FALSE`
#' or `options(kestrova.progress = FALSE)`.
#'
#' With `parallel = TRUE` the chunks are evaluated with
#' [future.apply::future_lapply()] on whatever [future::plan()] you have set
#' (multisession, cluster, future.batchtools, ...); kestrova never sets a
#' plan itself. The weights are still drawn in the calling process, four
#' chunks per worker at a time, so the result is identical, bit for bit, to
#' the sequential one for the same seed. Starting futures has a cost: with
#' small data, a larger `chunk_size` keeps the workers busy for longer.
#'
#' @param curves The curves: a numeric matrix with one row per grid point and
#'   one column per curve, or anything [as_curves()] takes (data frames, long
#'   tables, `ts`, `fd`, `fdata`, `funData`, `tfd`, 3-d arrays).
#' @param level Coverage probability, strictly between 0 and 1.
#' @param B Number of bootstrap replicates, a whole number of at least 1.
#'   Ignored when `weights` is a matrix (its number of rows is used).
#' @param type Bootstrap weights: `"multinomial"` (resampling curves, the
#'   default) or `"bayesian"` (flat Dirichlet weights); see
#'   [bootstrap_weights()].
#' @param weights Your own bootstrap weights instead of `type`: a `B` x `n`
#'   matrix whose rows are nonnegative and sum to one, or a function of
#'   `(n, B)` returning one.
#' @param ... Further settings shared by every band function: `grid`,
#'   `ridge`, `na_action`, `transform`, `chunk_size`, `progress`,
#'   `parallel`, and more; see [band_options()].
#' @return An object of class `kestrova_band`: a list with
#'   \describe{
#'   \item{kind}{`"confidence"`.}
#'   \item{grid, center, lower, upper, scale}{One value per grid point.}
#'   \item{critical_value}{The multiplier \eqn{c} of the scale.}
#'   \item{level, type, B, n, ridge}{The settings used; `n` is the number of
#'     curves.}
#'   \item{statistics}{The `B` bootstrap statistics.}
#'   \item{calibration}{The calibration of the level: a list of `level`
#'     (the calibrated level \eqn{L}), `nominal` (the `level` asked for),
#'     `outer` and `inner` (numbers of resamples and of inner replicates
#'     per resample; 0 when not calibrated).}
#'   \item{missing}{Logical, one per grid point: left out for non-finite
#'     values.}
#'   \item{curves}{The curves, for plotting.}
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
confidence_band <- function(curves, level = 0.95, B = 1000,
                            type = c("multinomial", "bayesian"),
                            weights = NULL, ...) {
  setup <- check_enough_curves(
    band_setup(curves, level, B, type, weights, ...)
  )
  scale <- pmax(sqrt(setup$variance / (setup$n - 1)), setup$ridge)
  statistic <- confidence_statistic_of(setup$x, setup$center, setup$ridge)
  statistics <- band_replicates(setup, statistic)
  calibration <- confidence_calibration(setup)
  check_calibration(setup, calibration, "confidence")
  critical <- confidence_critical(setup, statistics, calibration$level)
  band <- new_band(
    setup, "confidence", scale, critical, statistics, match.call()
  )
  band$calibration <- calibration
  band
}

#' Simultaneous prediction band for a new curve
#'
#' Builds a band that a new curve from the same population stays inside,
#' over the whole grid, with probability `level`.
#'
#' With \eqn{\bar x(t)} the mean curve and \eqn{\sigma(t)} the standard
#' deviation of the curves at grid point \eqn{t} with divisor \eqn{n}, the
#' band is
#' \deqn{\bar x(t) \pm c \, \max(\sigma(t), ridge).}
#' Each bootstrap replicate reweights the curves with one row of
#' [bootstrap_weights()] and records, for every curve \eqn{u}, its largest
#' standardized deviation from the replicate's weighted mean,
#' \eqn{\max_t |x_u(t) - \bar x^*(t)| / \max(\sigma^*(t), ridge)}: a
#' `B` x `n` matrix of statistics.
#'
#' @section Calibration:
#' All `B` x `n` statistics are pooled, and the critical value is their
#' \eqn{\lceil L \cdot Bn \rceil}-th smallest value times
#' \eqn{\sqrt{(n + 1) / (n - 1)}}, at a level \eqn{L} calibrated so that
#' the band holds `level`.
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
#' The factor alone leaves the band off by up to 0.05 with ten curves (too
#' wide with multinomial weights, too narrow with Bayesian ones), so the
#' level is calibrated by the iterated bootstrap of [confidence_band()]:
#' 100 multinomial resamples play the part of samples and the sample's
#' curves that of new curves. Each resample gets 50 inner replicates drawn
#' like the band's weights; their statistics are pooled, each curve counted
#' as often as the resample holds it. For every resample and every curve of
#' the sample, the prepivot is the share of that pool below the curve's
#' statistic for the resample (its largest standardized distance from the
#' resample's mean) over the factor. \eqn{L} is the
#' \eqn{\lceil level \cdot 100 n \rceil}-th smallest of the
#' \eqn{100 n} prepivots, returned as `calibration$level`. The calibration
#' costs \eqn{5000 n} further curve statistics: with 40 grid points and
#' `B = 1000`, a band took 28, 41, 82 and 162 ms of CPU time for 10, 20, 50
#' and 100 curves, of which the calibration 23, 37, 74 and 138 ms. The
#' minimum number of replicates and the degenerate samples are as for
#' [confidence_band()]. The critical value is found by a partial sort of the
#' pool and the p-values by one counting pass: the pool is never sorted.
#'
#' @section Coverage:
#' COVERAGE_PREDICTION
#'
#' @section Curves outside the band:
#' The band also screens the curves it was built from. For every curve it
#' records `deviation`, its largest standardized distance from the center,
#' \eqn{\max_t |x_u(t) - \bar x(t)| / scale(t)}; `outlier`, whether the curve
#' leaves the band anywhere (`deviation > critical_value`); and `p_value`,
#' \eqn{(1 + \#\{j : c_n T_j \ge deviation\}) / (1 + Bn)} over the pooled
#' statistics \eqn{T_j} with the factor \eqn{c_n} above (not calibrated:
#' a tail share of the pool). The pool holds the
#' statistics of every curve, the screened one included, so even a gross
#' outlier has a p-value of about \eqn{1/n} rather than \eqn{1/(1 + Bn)}.
#'
#' @inheritParams confidence_band
#' @inheritSection confidence_band Missing values
#' @inheritSection confidence_band Long runs
#' @return An object of class `kestrova_band` with the components listed in
#'   [confidence_band()] (`kind` is `"prediction"`, `statistics` the `B` x
#'   `n` matrix), plus `factor`, the finite-sample factor of the critical
#'   value, and the per-curve vectors `deviation`, `outlier` and `p_value`.
#' @seealso [confidence_band()] for a band for the mean curve.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves, level = 0.9, B = 200)
#' band
#' summary(band)
#' plot(band)
prediction_band <- function(curves, level = 0.95, B = 1000,
                            type = c("multinomial", "bayesian"),
                            weights = NULL, ...) {
  setup <- check_enough_curves(
    band_setup(curves, level, B, type, weights, ...)
  )
  scale <- pmax(sqrt(setup$variance), setup$ridge)
  statistic <- prediction_statistic_of(setup$x, setup$ridge)
  statistics <- band_replicates(setup, statistic)
  calibration <- prediction_calibration(setup)
  check_calibration(setup, calibration, "prediction")
  critical <- prediction_critical(setup, statistics, calibration$level)
  band <- new_band(
    setup, "prediction", scale, critical$critical, statistics, match.call()
  )
  band$calibration <- calibration
  band$factor <- critical$factor
  band$deviation <- curve_deviations(setup$x, setup$center, scale, setup$ok)
  band$outlier <- band$deviation > band$critical_value
  band$p_value <- critical$p_value(band$deviation)
  names(band$deviation) <- names(band$outlier) <- names(band$p_value) <-
    colnames(setup$x)
  band
}

