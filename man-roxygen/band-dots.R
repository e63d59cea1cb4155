#' @param ... Settings shared by every band function (`grid`, `ridge`,
#'   `na_action`, `transform`, `chunk_size`, `progress`, `parallel`,
#'   `calibrate`, `exclude_outliers` and more; see [band_options()]) and the
#'   arguments that tell [as_curves()] how to read the curves (`id`, `arg`,
#'   `value`, ...).
