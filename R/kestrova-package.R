#' kestrova: simultaneous bootstrap bands for functional data
#'
#' Curves observed on one common grid are stored as a numeric matrix with one
#' row per grid point and one column per curve.
#'
#' * [confidence_band()]: a band that covers the whole mean function with a
#'   given probability (bootstrap-t on the largest studentized deviation).
#' * [prediction_band()]: a band that a new curve stays inside, over the
#'   whole grid, with a given probability; it also flags the curves of the
#'   sample that leave it.
#' * [bootstrap_weights()]: the multinomial or Bayesian bootstrap weights
#'   that both bands draw for you.
#'
#' Bands print, summarise, plot and convert to data frames
#' ([kestrova_band-methods], [plot.kestrova_band()]). Bootstrap replicates
#' are rows of a weight matrix whose rows sum to one; a compiled core
#' computes, per replicate, the largest studentized deviation of the weighted
#' mean curve from a reference curve (for confidence bands) and, per
#' replicate and curve, the largest weighted-standardized deviation of every
#' curve from the weighted mean (for prediction bands).
#'
#' Options: `kestrova.progress` (`FALSE` turns progress bars off) and
#' `kestrova.progress_delay` (seconds a run must be expected to take before
#' a bar appears, default 2).
#'
#' @section Data layout:
#' Curves are stored as a numeric matrix with one row per grid point and one
#' column per curve. Bootstrap replicates are the rows of a weight matrix
#' (replicates x curves) whose rows are nonnegative and sum to one, so the
#' multinomial bootstrap, the Bayesian bootstrap and any other weighting scheme
#' use the same compiled core; the core itself draws no random numbers.
#'
#' @section The compiled statistics:
#' For every replicate with weights \eqn{w_u}, the core forms at every grid
#' point \eqn{k} the weighted mean \eqn{m_k = \sum_u w_u x_{ku}} and the
#' weighted spread \eqn{V_k = \sum_u w_u (x_{ku} - m_k)^2}, and floors every
#' scale at a positive `ridge`. It then returns
#' * for confidence bands, one number per replicate: the largest studentized
#'   deviation \eqn{\max_k |m_k - \hat\mu_k| / \max(\sqrt{V_k/(n-1)},
#'   \mathrm{ridge})} of the weighted mean curve from a reference curve
#'   \eqn{\hat\mu};
#' * for prediction bands, a replicates x curves matrix: for every curve
#'   \eqn{u}, \eqn{\max_k |x_{ku} - m_k| / \max(\sqrt{V_k}, \mathrm{ridge})}.
#'
#' Grid points at which any curve is not finite drop out of the maxima. Every
#' product and sum is a separate IEEE double operation in a fixed order (the
#' library is compiled without fused multiply-add), so results are
#' reproducible bit for bit.
#'
#' @section Errors:
#' Invalid arguments are reported as R errors. Errors raised by the compiled
#' core carry the classes `"C++Error"`, `"error"` and `"condition"` after the
#' name of the C++ exception class (such as `"Rcpp::exception"`), so
#' `tryCatch(..., error = )` catches them; the caller's objects are never
#' modified.
#'
#' @examples
#' curves  <- rbind(c(4, 0, 0), c(1, 1, 1))          # 2 grid points x 3 curves
#' weights <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))  # 2 replicates x 3 curves
#'
#' # one studentized maximum deviation per replicate: 1.414214 1
#' kestrova:::confidence_statistics(curves, mu_hat = c(0, 1.5), weights,
#'                                  ridge = 0.5)
#'
#' # replicates x curves maximum standardized deviations
#' kestrova:::prediction_statistics(curves, weights, ridge = 0.5)
#'
#' # a weight row that does not sum to one is an error
#' tryCatch(
#'   kestrova:::prediction_statistics(curves, rbind(c(1, 1, 1)), ridge = 0.5),
#'   error = conditionMessage
#' )
#' @useDynLib kestrova, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices adjustcolor
"_PACKAGE"
