#' @section Missing values:
#' By default interior gaps of a curve are filled by linear interpolation
#' along the grid, curves missing at more than half of the grid are dropped,
#' and grid points that still miss a value are left out (`NA` in the band
#' there); the setting `na_action` chooses another strategy. One warning of
#' class `kestrova_warning_missing` says what was done, and the result keeps
#' that report as `missing_values`. See *Missing values* in [as_curves()].
