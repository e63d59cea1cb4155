#' @section Monte Carlo error:
#' `critical_se` is the Monte Carlo standard error of the critical value
#' (and `p_value_se`, where there is one, that of the p-value): the part of
#' the order statistic, from ten interleaved batches of the replicates, and
#' when the level is calibrated the calibration's part. A larger `B` lowers
#' it. `B` should be at least \eqn{10 / (1 - L)}{10 / (1 - L)} for the
#' level \eqn{L} of the quantile (200 at 0.95, 1000 at 0.99); fewer gives a
#' warning of class `kestrova_warning_calibration`.
