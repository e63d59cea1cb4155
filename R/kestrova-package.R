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
#' @keywords internal
#' @useDynLib kestrova, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices adjustcolor
"_PACKAGE"
