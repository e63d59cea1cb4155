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
#' The critical value \eqn{c} is the
#' \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}-th smallest of `B`
#' bootstrap statistics (the largest when that rank exceeds `B`), at
#' \eqn{L} = `level` itself for the default multinomial weights and at a
#' calibrated level for Bayesian weights (see *Calibration*). Each
#' replicate reweights the curves with one row of [bootstrap_weights()] and
#' records
#' \deqn{T^* = \max_t |\bar x^*(t) - \bar x(t)| / \max(s^*(t)/\sqrt{n},
#' f \, s(t)/\sqrt{n}, ridge),}{T* = max_t |xbar*(t) - xbar(t)| /
#' max(s*(t) / sqrt(n), f s(t) / sqrt(n), ridge),}
#' where \eqn{\bar x^*}{xbar*} and \eqn{s^*}{s*} are the weighted mean and
#' standard deviation of the replicate and \eqn{f} the floor of its scale,
#' a share of the sample's own standard error: 0.4 for multinomial weights,
#' 0 (no floor) for Bayesian, block and your own weights (`scale_floor` in
#' [band_options()]). Studentizing at every grid point lets the band be
#' wide where the curves vary much and narrow where they agree.
#'
#' @section Calibration:
#' Taken at `level` itself, the plain bootstrap-t quantile (\eqn{f = 0})
#' does not hold `level` with few curves. A multinomial resample of ten
#' curves repeats some of them, its spread is often small and the
#' studentized statistic has too long a tail: the plain band covered the
#' true mean in 0.936 to 0.970 of the samples at level 0.90 with ten
#' curves. A resample that leaves out an outlying curve has a small spread
#' and a mean far from the sample mean, and its statistic explodes: the
#' bootstrap-t rests on the resampled variance, and is unstable where that
#' can come out small (Hall 1992, on studentized statistics and their
#' bootstrap). Dirichlet weights never repeat a curve and give too short a
#' tail: 0.72 to 0.83 (see *Coverage*).
#'
#' *The floor (multinomial weights).* Every replicate's scale is floored
#' at \eqn{f = 0.4} times the sample's standard error, and the quantile is
#' taken at `level` itself, without the iterated bootstrap below, at every
#' number of curves. The band keeps its shape,
#' \eqn{\bar x(t) \pm c \max(s(t)/\sqrt{n}, ridge)}{xbar(t) +/- c max(s(t)
#' / sqrt(n), ridge)}; only \eqn{c} changes. With many curves
#' \eqn{s^*/s}{s*/s} stays near 1 and the floor seldom binds, so the
#' bootstrap-t is unchanged there; with few it cuts the resamples of small
#' spread that made the tail too long. Earlier versions calibrated the
#' level by the iterated bootstrap instead: that held the level with light
#' tails, but the calibration shares the bootstrap world and cannot see the
#' runaway resamples: with \eqn{t_3} scores 3 to 6% of the samples got a
#' band more than three times the median width, and the mean half-width
#' was 1.3 to 1.6 times the oracle's (the band of the same shape with the
#' true critical value; see *Coverage*). 0.4 is the largest of the floors
#' 0, 0.3, 0.4 and 0.5 that kept ten skewed and ten rough curves within
#' 0.03 of the level (0.5 under-covered there). `scale_floor = 0` gives the
#' plain bootstrap-t (uncalibrated unless `calibrate = TRUE`); the band of
#' earlier versions is `scale_floor = 0, calibrate = TRUE`. The internals
#' divide the curves and the center at every grid point by
#' \eqn{\max(s(t)/\sqrt{n}, ridge / f)}{max(s(t) / sqrt(n), ridge / f)}
#' (one copy of the curves; yours are left alone; the band's `curves` are
#' not scaled) and floor that scale at \eqn{f}: on the curves' own scale the
#' floor is \eqn{\max(f s(t)/\sqrt{n}, ridge)}{max(f s(t) / sqrt(n),
#' ridge)}.
#'
#' *The iterated bootstrap (Bayesian weights, and `calibrate = TRUE`).* The
#' level is calibrated by prepivoting (Beran 1987, Hall and Martin 1988),
#' in which resamples of the curves play the part of samples.
#' Outer multinomial resamples of the curves are drawn (after the band's
#' own replicates, so the result does not depend on `chunk_size`); each gets
#' \eqn{K} inner replicates drawn like the band's weights (a resample of the
#' resample for multinomial weights; for Bayesian weights, flat Dirichlet
#' weights over the resample's curves, a curve drawn \eqn{k} times getting a
#' Gamma(\eqn{k}) share), studentized around the resample's mean, their
#' scales floored at \eqn{f} times the resample's own standard error (the
#' bootstrap world's copy of the band's floor). The
#' resample's prepivot is the position of its own statistic around the
#' sample mean (the truth of the bootstrap world), studentized by its own
#' scale as the band it would make, among its inner
#' statistics: a band at nominal level \eqn{x} made from that resample
#' covers the truth exactly when the prepivot is at most \eqn{x}. The share
#' \eqn{G(x)} of resamples whose band covers is estimated as a continuous,
#' piecewise-linear function of \eqn{x} (each inner count spread evenly over
#' its cell), and the calibrated level is \eqn{L = G^{-1}(level)}{L =
#' G^-1(level)}, returned as `calibration$level`. A higher `level`
#' never gives a lower \eqn{L} or critical value. Your own `weights` and
#' stratified resampling cannot be imitated: with them the level is not
#' calibrated. The floored multinomial band calibrated this way was
#' measured in research runs with \eqn{f = 0.5} only: it over-covered with
#' ten curves in every family (0.93 to 0.96 at level 0.90) and was 1.3 to
#' 1.6 times as wide as the oracle there, which is why the floored band is
#' not calibrated by default.
#'
#' *Size of the calibration and Monte Carlo error.* \eqn{K} is
#' \eqn{1 / (1 - level)}, at least 20 (20 at level 0.95, 100 at 0.99). The
#' outer resamples come in batches of 100, each from a random stream of its
#' own, at least 400 and at most 3000 (`calibration_outer` in
#' [band_options()]); the calibration stops as soon as its share of the
#' critical value's Monte Carlo standard error is below 1% of the critical
#' value (2% above level 0.975). The band reports `critical_se`, the Monte
#' Carlo standard error of its critical value: the order statistic's part
#' from ten interleaved batches of its replicates, the calibration's part
#' (when calibrated) from the standard error of \eqn{L} (`calibration$se`,
#' from the spread of the outer resamples' contributions to \eqn{G}) times
#' the slope of the statistics' quantile function at \eqn{L}. In
#' `tools/seed-spread.R` runs (one sample per setting, 10 seeds, `B =
#' 2000`; results in `tools/coverage-results.md`) the default floored band's
#' critical value moved by 1.3%, 2.0% and 2.2% on nottem at levels 0.90,
#' 0.95 and 0.99 (standard deviation over seeds relative to its mean), by
#' 0.6% to 3.1% at 0.90 and 0.95 and 1.6% to 3.5% at 0.99 in the
#' simulation families with 10 to 100 curves; the reported standard errors
#' matched those spreads (median ratio 1.09; a spread over 10 seeds is
#' itself uncertain by about a quarter). `B` sets that error; a larger `B`
#' lowers it. The calibrated band of earlier versions moved by 1.1% to
#' 4.4% at 0.90 and 0.95 and up to 7.1% at 0.99.
#'
#' The default band costs about 5 ms on nottem (20 curves, 12 grid points,
#' `B = 2000`) and 3 to 11 ms on 40 grid points with 10 to 100 curves. The
#' calibration costs about 0.2 s of CPU time for 10 to 50 curves at
#' level 0.95 (0.3 to 1 s at 0.99, where its inner replicates are five
#' times as many). Bayesian bands are calibrated below 1000 curves:
#' uncalibrated, they covered 0.015 to 0.02 too little with 100 curves
#' (beyond 1000 curves the calibration's inner weights alone would cost
#' seconds, while the shortfall shrinks with the number of curves; it was
#' not measured there).
#' `calibrate` in [band_options()] turns the calibration on or off
#' whatever the number of curves.
#'
#' *Minimum number of replicates.* The quantile rests on the replicates
#' beyond it: `B` should be at least \eqn{10 / (1 - L)}, that is 200 when
#' \eqn{L} is 0.95 and 1,000 when it is 0.99. A smaller `B` gives a warning
#' of class `kestrova_warning_calibration` (see [kestrova-conditions]); a
#' `B` so small that the quantile at `level` itself would be the largest
#' statistic is an error. Bayesian weights need a calibrated level closer to
#' one, so a larger `B` with few curves.
#'
#' *Degenerate samples.* With fewer than 5 curves, too many resamples repeat
#' a single curve; their spread is zero and, without a floor, the scale
#' falls to `ridge` and the band would be millions of standard errors wide.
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
#' @section Coverage:
#' Measured with `tools/floor-simulation.R` (multinomial weights) and
#' `tools/coverage-simulation.R` (Bayesian weights; results, the width
#' distribution and the replaced calibrated band in
#' `tools/coverage-results.md`): curves on 40 grid points of
#' \eqn{[0, 1]} with mean \eqn{\sin(2 \pi t)}{sin(2 pi t)}, from four families. *smooth*:
#' four Fourier components with normal scores plus white noise; *rough*: a
#' stationary Ornstein-Uhlenbeck process; *heavy*: the smooth family with
#' scores and noise from \eqn{t_3}; *skewed*: centred exponential scores, noise
#' growing along the grid. 1000 samples per setting, `B = 1000`. Each cell
#' gives the share of samples whose band covers the whole true mean, its Monte
#' Carlo standard error, and in brackets the band's mean half-width. The
#' multinomial columns are the floored band as built now; the Bayesian
#' columns the calibrated Bayesian band (an earlier run; that band has not
#' changed).
#'
#' | family | n | multinomial 0.90 | multinomial 0.95 | bayesian 0.90 | bayesian 0.95 |
#' |---|---|---|---|---|---|
#' | smooth | 10 | 0.950 ± 0.007 (1.59) | 0.978 ± 0.005 (1.90) | 0.926 ± 0.008 (1.75) | 0.978 ± 0.005 (2.21) |
#' | smooth | 20 | 0.906 ± 0.009 (0.87) | 0.953 ± 0.007 (1.01) | 0.909 ± 0.009 (0.88) | 0.967 ± 0.006 (1.12) |
#' | smooth | 50 | 0.902 ± 0.009 (0.50) | 0.956 ± 0.006 (0.56) | 0.889 ± 0.010 (0.50) | 0.949 ± 0.007 (0.58) |
#' | smooth | 100 | 0.915 ± 0.009 (0.35) | 0.961 ± 0.006 (0.39) | 0.900 ± 0.009 (0.35) | 0.947 ± 0.007 (0.40) |
#' | rough | 10 | 0.951 ± 0.007 (1.33) | 0.978 ± 0.005 (1.55) | 0.964 ± 0.006 (1.59) | 0.991 ± 0.003 (1.76) |
#' | rough | 20 | 0.934 ± 0.008 (0.74) | 0.972 ± 0.005 (0.84) | 0.920 ± 0.009 (0.75) | 0.977 ± 0.005 (0.93) |
#' | rough | 50 | 0.916 ± 0.009 (0.41) | 0.960 ± 0.006 (0.46) | 0.905 ± 0.009 (0.42) | 0.957 ± 0.006 (0.48) |
#' | rough | 100 | 0.908 ± 0.009 (0.28) | 0.955 ± 0.007 (0.31) | 0.895 ± 0.007 (0.29) | 0.945 ± 0.005 (0.32) |
#' | heavy | 10 | 0.958 ± 0.006 (1.45) | 0.987 ± 0.004 (1.71) | 0.965 ± 0.006 (2.00) | 0.986 ± 0.004 (2.29) |
#' | heavy | 20 | 0.950 ± 0.007 (0.86) | 0.986 ± 0.004 (1.00) | 0.937 ± 0.008 (1.02) | 0.984 ± 0.004 (1.24) |
#' | heavy | 50 | 0.924 ± 0.008 (0.52) | 0.970 ± 0.005 (0.59) | 0.913 ± 0.009 (0.52) | 0.964 ± 0.006 (0.61) |
#' | heavy | 100 | 0.912 ± 0.009 (0.34) | 0.961 ± 0.006 (0.39) | 0.926 ± 0.008 (0.36) | 0.974 ± 0.005 (0.41) |
#' | skewed | 10 | 0.899 ± 0.010 (1.72) | 0.941 ± 0.007 (2.01) | 0.945 ± 0.007 (2.35) | 0.967 ± 0.006 (2.57) |
#' | skewed | 20 | 0.907 ± 0.009 (1.01) | 0.954 ± 0.007 (1.19) | 0.910 ± 0.009 (1.11) | 0.972 ± 0.005 (1.40) |
#' | skewed | 50 | 0.902 ± 0.009 (0.55) | 0.951 ± 0.007 (0.63) | 0.881 ± 0.010 (0.56) | 0.944 ± 0.007 (0.68) |
#' | skewed | 100 | 0.902 ± 0.009 (0.38) | 0.949 ± 0.007 (0.42) | 0.899 ± 0.010 (0.38) | 0.958 ± 0.006 (0.44) |
#'
#' With multinomial weights (the default) the band covered at least the
#' level minus 0.015 from 20 curves on, and the level minus 0.03 with 10
#' curves, in every family (lowest: 0.899 and 0.941 at levels 0.90 and 0.95
#' with 10 skewed curves; from 20 curves 0.902 and 0.949). It over-covers
#' with few heavy-tailed or light-tailed curves: 0.958 and 0.987 with 10
#' heavy-tailed curves, 0.950 and 0.986 with 20; 0.950 and 0.978 with 10
#' smooth or rough curves. The runaway widths of the calibrated band it
#' replaces are gone. Half-width of the 95% band with heavy-tailed curves,
#' this band (1000 samples) / the replaced one (no floor, calibrated below
#' 100 curves; 200 of the same samples):
#'
#' | n | median | 99th percentile / median | share above 3 x median | mean / oracle |
#' |---|---|---|---|---|
#' | 10 | 1.60 (0.02) / 1.59 (0.06) | 2.19 (0.10) / 7.80 (2.37) | 0.003 (0.002) / 0.055 (0.016) | 1.23 (0.002) / 1.54 (0.09) |
#' | 20 | 0.94 (0.01) / 0.91 (0.02) | 2.33 (0.15) / 8.24 (2.46) | 0.004 (0.002) / 0.035 (0.013) | 1.16 (0.003) / 1.29 (0.07) |
#' | 50 | 0.54 (0.003) / 0.54 (0.01) | 2.52 (0.22) / 3.50 (1.16) | 0.006 (0.002) / 0.015 (0.009) | 1.09 (0.004) / 1.13 (0.02) |
#' | 100 | 0.37 (0.002) / 0.38 (0.005) | 2.29 (0.12) / 2.39 (0.36) | 0.002 (0.001) / 0 | 1.05 (0.003) / 1.06 (0.008) |
#'
#' (oracle: the band of the same shape with the true critical value, from
#' 20000 simulated samples; Monte Carlo standard errors in brackets.) With
#' light tails the floor costs width with 10 curves: 1.18 and 1.16 times
#' the oracle with smooth and rough curves at level 0.95, against 1.14 and
#' 1.10 for the calibrated band; from 20 curves on the two agree within a
#' few percent (this band 1.00 to 1.07 times the oracle, the replaced one
#' 1.00 to 1.03). With 20 heavy-tailed curves this band is 1.155 (0.003)
#' times the oracle at level 0.95 (1.125 at 0.90). The floor
#' was chosen between 0.4 and 0.5 by `tools/floor-choice.R`: 0.45 brings 20
#' heavy-tailed curves to 1.14 times the oracle at level 0.95 (0.4: 1.155,
#' 0.5: 1.12) but lets 10 skewed curves fall to 0.880 (0.010) and 0.926
#' (0.008) at levels 0.90 and 0.95 (0.5: 0.857 and 0.907); 0.4 keeps them at
#' 0.899 and 0.941.
#'
#' With Bayesian weights the uncalibrated band under-covers (0.72 to 0.83 at
#' level 0.90 with 10 curves). The calibration over-corrects with few curves:
#' 0.926 to 0.965 at level 0.90 and up to 0.991 at 0.95 with 10 curves, up to
#' 0.947 and 0.984 with 20: wider bands than needed. From 50 curves on it was
#' within 0.03 (0.881 to 0.926 at level 0.90, 0.941 to 0.974 at 0.95). A
#' Bayesian band from fewer than 50 curves gives a warning of class
#' `kestrova_warning_calibration`.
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
#'     *Calibration*).}
#'   \item{level, type, B, n, ridge}{The settings used; `n` is the number of
#'     curves.}
#'   \item{scale_floor}{The floor of the replicates' scales, as a share of
#'     the sample's standard error (0: none).}
#'   \item{statistics}{The `B` bootstrap statistics.}
#'   \item{calibration}{The calibration of the level: a list of `level`
#'     (the calibrated level \eqn{L}), `nominal` (the `level` asked for),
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
# plain statistic is the same statistic and is used, and so it is where a
# value could overflow on the new scale (a ridge given far below the
# curves' spread).
floored_statistic_of <- function(x, mu_hat, se, ridge, scale_floor,
                                 extent) {
  if (scale_floor == 0) {
    return(confidence_statistic_of(x, mu_hat, ridge))
  }
  ok <- !is.na(mu_hat)
  if (!any(scale_floor * se[ok] > ridge, na.rm = TRUE)) {
    return(confidence_statistic_of(x, mu_hat, ridge))
  }
  divisor <- pmax(se, ridge / scale_floor)
  reach <- extent[ok] / divisor[ok]
  if (!isTRUE(all(reach <= 1e300))) {
    return(confidence_statistic_of(x, mu_hat, ridge))
  }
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
# scale fitted them all; validation/confidence-prepivots.R). b(n) is 0.45
# with 5 curves, 0.73 with 10, 0.93 with 20 and 0.999 with 50.
small_sample_factor <- function(n) {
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
# that function's slope.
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
    p_value = stats::pnorm(z / factor, lower.tail = FALSE),
    se = slope * sqrt(x * (1 - x) / B)
  )
}
