#' kestrova: simultaneous bootstrap bands for functional data
#'
#' Curves observed on one common grid are stored as a numeric matrix with one
#' row per grid point and one column per curve. Bootstrap replicates are rows
#' of a weight matrix whose rows sum to one. The compiled core computes, per
#' replicate, the largest studentized deviation of the weighted mean curve
#' from a reference curve (for confidence bands) and, per replicate and curve,
#' the largest weighted-standardized deviation of every curve from the
#' weighted mean (for prediction bands).
#'
#' @keywords internal
#' @useDynLib kestrova, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom grDevices adjustcolor
"_PACKAGE"
