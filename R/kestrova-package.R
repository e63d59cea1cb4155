#' kestrova: simultaneous bootstrap bands for functional data
#'
#' Curves observed on one common grid are stored as a numeric matrix with one
#' row per grid point and one column per curve; [as_curves()] reads every
#' other layout (data frames, long tables, time series, arrays and the
#' objects of fda, fda.usc, funData and tf).
#'
#' * [confidence_band()]: a band that covers the whole mean curve with a
#'   given probability (bootstrap-t on the largest studentized deviation).
#' * [prediction_band()]: a band that a new curve stays inside, and the
#'   curves of the sample that leave it.
#' * [difference_band()]: a band for the difference of two groups' mean
#'   curves, with a permutation test of equal means.
#' * [fanova_band()]: a test that several groups' mean curves are equal,
#'   with simultaneous bands for their pairwise differences or contrasts.
#' * [flm_band()]: a functional linear model with covariates: coefficient
#'   functions with simultaneous bands, tests of terms, predicted means.
#' * [mean_test()]: a test that the mean curve is a given curve.
#' * [screen_curves()]: outlier screening, each flag with its kind and place.
#' * [as_curves()]: the curves from whatever layout they come in.
#' * [bootstrap_weights()]: multinomial or Bayesian bootstrap weights.
#' * [block_weights()]: moving-block weights for curves in time order.
#' * [stratified_weights()]: weights that resample within strata.
#' * [band_options()]: the settings every band function takes.
#' * [predict()][predict.kestrova_prediction_band()]: new curves checked
#'   against a prediction band.
#'
#' Bands print, summarise, plot and convert to data frames
#' ([kestrova_band-methods], [plot.kestrova_band()], and
#' [autoplot.kestrova_band()] for ggplot2). Positive data such as
#' concentrations can be banded on the log scale (`transform = "log"` in
#' [band_options()]). Errors and warnings are classed conditions that code
#' can catch by kind; see [kestrova-conditions]. The vignette
#' (`vignette("kestrova")`) walks through one analysis from start to end;
#' the evidence behind the defaults is in `vignette("validation")`.
#'
#' Options: `kestrova.progress` (`FALSE` turns progress bars off),
#' `kestrova.progress_delay` (seconds a run must be expected to take before
#' a bar appears, default 2), `kestrova.calibration_outer` (the most outer
#' resamples of the calibration, default 3000; see [band_options()]),
#' `kestrova.screening_replicates` (the Gaussian screening's reference
#' replicates,
#' by default falling with the number of curves from 1000; see
#' [band_options()]), `kestrova.pool_limit` (the most pooled statistics a
#' prediction band keeps, default 2^24; see [prediction_band()]),
#' `kestrova.verbose` (`FALSE` silences the line [as_curves()] writes about
#' how it read a table) and `kestrova.future_cost` (see *Long runs* in
#' [band_options()]).
#'
#' @section Data layout:
#' Curves are stored as a numeric matrix with one row per grid point and one
#' column per curve. Bootstrap replicates are the rows of a weight matrix
#' (replicates x curves) whose rows are nonnegative and sum to one, so the
#' multinomial bootstrap, the Bayesian bootstrap and any other weighting scheme
#' use the same compiled core; the core itself draws no random numbers.
#'
#' @section The compiled statistics:
#' For every replicate with weights \eqn{w_u}{w[u]}, the core forms at every
#' grid point \eqn{k} the weighted mean
#' \eqn{m_k = \sum_u w_u x_{ku}}{m[k] = sum_u w[u] x[k, u]} and the weighted
#' spread \eqn{V_k = \sum_u w_u (x_{ku} - m_k)^2}{V[k] = sum_u w[u]
#' (x[k, u] - m[k])^2}, and floors every scale at a positive `ridge`. It
#' then returns
#' * for confidence bands, one number per replicate: the largest studentized
#'   deviation \eqn{\max_k |m_k - \hat\mu_k| / \max(\sqrt{V_k/(n-1)},
#'   \mathrm{ridge})}{max_k |m[k] - mu[k]| / max(sqrt(V[k] / (n - 1)),
#'   ridge)} of the weighted mean curve from a reference curve
#'   \eqn{\hat\mu}{mu} (the mean curve of the sample);
#' * for prediction bands, a replicates x curves matrix: for every curve
#'   \eqn{u}, \eqn{\max_k |x_{ku} - m_k| / \max(\sqrt{V_k},
#'   \mathrm{ridge})}{max_k |x[k, u] - m[k]| / max(sqrt(V[k]), ridge)}.
#'
#' Grid points at which any curve is not finite drop out of the maxima. Every
#' product and sum is a separate IEEE double operation in a fixed order (the
#' library is compiled without fused multiply-add), so results are
#' reproducible bit for bit.
#'
#' @section Errors and warnings:
#' Invalid arguments and unusable data are reported as errors of class
#' `kestrova_error`, and doubts about a result (too few replicates for the
#' level, missing values handled) as warnings of class `kestrova_warning`,
#' each with a subclass that names the kind of problem and data fields for
#' programs to read: see [kestrova-conditions]. The caller's objects are
#' never modified.
#'
#' @section Screening and multiplicity:
#' [screen_curves()] flags curves after a multiplicity adjustment (Holm by
#' default, `adjust` in [band_options()]); [prediction_band()] with
#' `screening = TRUE` screens the curves it is built from, and
#' `exclude_outliers = TRUE` builds any band without the flagged curves.
#' See [screen_curves()] for what the flags can and cannot find.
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
#' Efron, B. and Tibshirani, R. J. (1993). *An Introduction to the
#' Bootstrap*. Chapman & Hall, New York.
#'
#' Hall, P. (1986). On the bootstrap and confidence intervals. *The Annals
#' of Statistics*, 14(4), 1431--1452.
#'
#' Hall, P. and Martin, M. A. (1988). On bootstrap resampling and iteration.
#' *Biometrika*, 75(4), 661--671.
#'
#' Hall, P. (1992). *The Bootstrap and Edgeworth Expansion*. Springer, New
#' York.
#'
#' \enc{Künsch}{Kunsch}, H. R. (1989). The jackknife and the bootstrap for
#' general stationary observations. *The Annals of Statistics*, 17(3),
#' 1217--1241.
#'
#' Politis, D. N. and Romano, J. P. (1994). The stationary bootstrap.
#' *Journal of the American Statistical Association*, 89(428), 1303--1313.
#'
#' Ramsay, J. O. and Silverman, B. W. (2005). *Functional Data Analysis*,
#' 2nd edition. Springer, New York.
#'
#' Rubin, D. B. (1981). The Bayesian bootstrap. *The Annals of Statistics*,
#' 9(1), 130--134.
#'
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12,
#'                  dimnames = list(month = month.abb, year = 1920:1939))
#' set.seed(1)
#' confidence <- confidence_band(curves, B = 200)
#' prediction <- prediction_band(curves, B = 200)
#' prediction
#' plot(prediction, ylab = "Mean air temperature (F)")
#' lines(confidence)
#'
#' # the weights both bands draw, and a band from weights of your own
#' weights <- bootstrap_weights(n = 20, B = 200, type = "bayesian")
#' rowSums(weights)[1:3]
#' confidence_band(curves, weights = weights)
#'
#' # errors are classed conditions
#' tryCatch(confidence_band(curves, level = 95),
#'          kestrova_error_argument = function(e) e$argument)
#' @useDynLib kestrova, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices adjustcolor
"_PACKAGE"
