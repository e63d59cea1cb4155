#' Settings shared by every band function
#'
#' [confidence_band()], [prediction_band()], [difference_band()],
#' [fanova_band()], [mean_test()] and [screen_curves()] take these settings
#' through their `...`, so that `confidence_band(x, grid = t,
#' parallel = TRUE)` works the same way everywhere. `band_options()` checks
#' them and returns them as a list; you rarely need to call it yourself.
#'
#' The same `...` also takes the arguments that tell [as_curves()] how to
#' read the curves (`id`, `arg`, `value`, `curves_in`, `variable`,
#' `series`, `derivative`), so that
#' `confidence_band(long, id = "child", arg = "age", value = "height")`
#' reads a long table as `as_curves()` would.
#'
#' @section Long runs:
#' Replicates are evaluated in chunks of `chunk_size`; the weights of each
#' chunk are drawn just before it runs, so memory stays bounded, and R can
#' be interrupted between chunks. With the built-in weight types every
#' replicate's weights come from one seed taken from R's random stream (see
#' [bootstrap_weights()]), so the result is the same for every chunk size.
#' In an interactive session a progress bar appears when a run is expected
#' to take more than about two seconds (`progress = FALSE` or
#' `options(kestrova.progress = FALSE)` turn it off).
#'
#' With `parallel = TRUE` the replicates are evaluated with futures on
#' whatever [future::plan()] you have set (multisession, cluster, a
#' scheduler through future.batchtools, mirai daemons through
#' future.mirai); kestrova never sets a plan itself, and the workers need
#' kestrova installed. The first chunks run here and are timed: when the
#' rest would be short, or this machine's cores are busy, it runs here too
#' (`verbose = TRUE` says so). Otherwise every worker gets shares of a few
#' seconds of work and draws their weights itself, so the result is
#' identical, bit for bit, to the sequential one for the same seed.
#' `options(kestrova.future_cost = )` sets the assumed cost of one future in
#' seconds (0.25 by default); set it to what a future costs on your plan.
#' The calibration's batches of outer resamples run on the plan too, with
#' the same result as sequentially.
#'
#' @param grid Grid points, one per grid point of the curves. By default the
#'   grid that [as_curves()] finds (row names that read as numbers, the
#'   argument values of a functional-data object), otherwise
#'   `1, 2, ..., G`. Curves given as functions (`fd`, `tfd`, `tfb`) are
#'   evaluated at `grid`.
#' @param ridge Positive floor for every pointwise scale, so that grid points
#'   where all curves (nearly) coincide do not divide by zero. The default is
#'   `sqrt(.Machine$double.eps)` times the standard deviation of all values
#'   at the grid points the band is built on.
#' @param na_action What to do with missing values: `"interpolate"` (the
#'   default), `"drop_curves"`, `"drop_points"` or `"fail"`; see the section
#'   *Missing values* of [as_curves()].
#' @param transform `"identity"` (the default), `"log"` or `"log1p"`: build
#'   the band for \eqn{\log(x)}{log(x)} or \eqn{\log(1 + x)}{log(1 + x)} and
#'   report it back on the original scale, for positive data (with zeros,
#'   for `"log1p"`). The band then never goes below zero, and with `"log"`
#'   its center is the geometric mean curve.
#' @param chunk_size Number of replicates evaluated per compiled call. By
#'   default sized from the work per replicate and the number of workers.
#' @param progress Show a progress bar on long runs? By default in
#'   interactive sessions, unless `options(kestrova.progress = FALSE)`.
#'   Where progressr is installed, the replicates are also reported to its
#'   handlers (`progressr::with_progress()`), on every future plan.
#' @param parallel Evaluate the replicates on the current [future::plan()]?
#'   Needs the future package; see *Long runs*.
#' @param verbose Report choices made on the way (such as running
#'   sequentially when a parallel run cannot pay off)?
#' @param block_length Length of the blocks with `type = "block"`; by
#'   default chosen from the data, see [block_weights()].
#' @param strata The stratum (group) of every curve, one value per curve:
#'   resample within each stratum; see [stratified_weights()]. The level of
#'   a stratified band is not calibrated. Curves dropped for missing values
#'   leave their strata out.
#' @param time_ordered Are the curves in time order (one per day, week or
#'   year)? `NULL` (the default) lets the band tell: curves from a `ts`, or
#'   named by dates, times or consecutive years, are taken to be in time
#'   order and checked for serial dependence; others are not. `TRUE` checks
#'   the curves in their order, `FALSE` never.
#' @param dependence_check Warn (class `"dependence"`) when curves resampled
#'   as independent look serially dependent in their order? The check tests
#'   the lag-1 autocorrelation of the scores on the leading principal
#'   components (p below 0.001); see [block_weights()].
#' @param calibrate Calibrate the level by the iterated bootstrap (see
#'   *Method* in [confidence_band()])? `NULL` (the default) calibrates where
#'   it is needed: prediction bands with few curves, Bayesian confidence and
#'   difference bands, bootstrap difference bands below 100 curves a group;
#'   the multinomial confidence band takes its quantile at the small-sample
#'   level instead. `TRUE` calibrates whenever the weights can be imitated
#'   (not your own weights, not strata); `FALSE` never does, and the band
#'   takes the quantile at `level` itself.
#' @param scale_floor Floor of every bootstrap replicate's scale in
#'   [confidence_band()] and [mean_test()], as a share \eqn{f} of the
#'   sample's own standard error (see *Method* in [confidence_band()]): a
#'   single number, at least 0 and below 1; 0 (the plain bootstrap-t) by
#'   default. A floored band takes its quantile at `level` itself;
#'   `scale_floor = 0.4` is the multinomial band of earlier versions. Other
#'   bands take no floor (a positive value there is an error).
#' @param spread_floor Floor of every pointwise scale of [confidence_band()],
#'   [mean_test()] and [prediction_band()] as a share \eqn{f} of its median
#'   over the grid, a single number from 0 to 1; 0 (the default) gives no
#'   floor. Where the curves barely vary over a stretch of the grid, the
#'   largest standardized deviation falls there and widens the band
#'   everywhere; a floor at 0.5 keeps such stretches from driving it. The
#'   scale is then \eqn{\max(s(t), f \, \mathrm{median}_t s(t),
#'   ridge)}{max(s(t), f median(s), ridge)}.
#' @param calibration_outer The most outer resamples the calibration draws
#'   (in batches of 100, at least 400); it stops earlier once its share of
#'   the critical value's Monte Carlo error is small. 0 turns the
#'   calibration off. The default comes from
#'   `options(kestrova.calibration_outer = )`, else 3000.
#' @param adjust How screening p-values are adjusted for multiplicity before
#'   curves are flagged: one of [stats::p.adjust()]'s methods, `"holm"` by
#'   default; `"none"` flags by the unadjusted p-values.
#' @param screening Screen the curves of a prediction band for outliers
#'   with [screen_curves()]? `FALSE` by default: the band then reports only
#'   which curves leave it (`outside`).
#' @param screening_method The method of [screen_curves()] that
#'   `screening = TRUE` and `exclude_outliers = TRUE` use: `"robust"` (the
#'   default) or `"gaussian"`.
#' @param screening_replicates Replicates of the Gaussian screening's
#'   reference law; each gives one draw per curve. The default comes from
#'   `options(kestrova.screening_replicates = )`, else
#'   `min(1000, max(ceiling(10 / (1 - level)), ceiling(2e5 / n)))` for `n`
#'   curves.
#' @param exclude_outliers Set aside the curves that [screen_curves()]
#'   flags (the most outlying first, screening the rest again until none is
#'   flagged) and build the band from the rest? The band's `excluded` names
#'   them. A band keeps at least 5 curves; a flagged curve kept for that
#'   reason gets a warning of class `kestrova_warning_exclusion`. `FALSE` by
#'   default: data are never dropped silently.
#' @return A list of class `kestrova_options` holding the checked settings.
#' @seealso [confidence_band()], [prediction_band()].
#' @export
#' @examples
#' str(band_options(transform = "log"))
band_options <- function(grid = NULL, ridge = NULL,
                         na_action = c(
                           "interpolate", "drop_curves", "drop_points", "fail"
                         ),
                         transform = c("identity", "log", "log1p"),
                         chunk_size = NULL,
                         progress = NULL, parallel = FALSE, verbose = FALSE,
                         block_length = NULL, strata = NULL,
                         time_ordered = NULL, dependence_check = TRUE,
                         calibrate = NULL, adjust = "holm",
                         screening = FALSE, screening_method = "robust",
                         screening_replicates = package_option(
                           "screening_replicates", NULL
                         ),
                         exclude_outliers = FALSE,
                         calibration_outer = package_option(
                           "calibration_outer", 3000
                         ),
                         scale_floor = NULL, spread_floor = 0) {
  if (!is.null(ridge)) {
    ridge <- check_ridge(ridge)
  }
  if (!is.null(chunk_size)) {
    chunk_size <- check_count(chunk_size, "chunk_size")
  }
  if (!is.null(block_length)) {
    block_length <- check_count(block_length, "block_length")
  }
  structure(
    list(
      grid = grid,
      ridge = ridge,
      na_action = check_choice(na_action, na_actions, "na_action"),
      transform = check_choice(transform, names(transforms), "transform"),
      chunk_size = chunk_size,
      progress = check_progress(progress),
      parallel = check_parallel(parallel),
      verbose = check_flag(verbose, "verbose"),
      block_length = block_length, strata = strata,
      time_ordered = if (!is.null(time_ordered)) {
        check_flag(time_ordered, "time_ordered")
      },
      dependence_check = check_flag(dependence_check, "dependence_check"),
      calibrate = if (!is.null(calibrate)) check_flag(calibrate, "calibrate"),
      adjust = check_choice(adjust, stats::p.adjust.methods, "adjust"),
      screening = check_flag(screening, "screening"),
      screening_method = check_choice(
        screening_method, screening_methods, "screening_method"
      ),
      screening_replicates = if (!is.null(screening_replicates)) {
        check_count(screening_replicates, "screening_replicates")
      },
      exclude_outliers = check_flag(exclude_outliers, "exclude_outliers"),
      calibration_outer = check_count(
        calibration_outer, "calibration_outer", min = 0
      ),
      scale_floor = if (!is.null(scale_floor)) check_scale_floor(scale_floor),
      spread_floor = check_spread_floor(spread_floor)
    ),
    class = "kestrova_options"
  )
}

# band_options() from the `...` of a band function, with a kestrova_error
# for a setting that does not exist.
options_from_dots <- function(...) {
  settings <- list(...)
  if (length(settings) == 1 && inherits(settings[[1]], "kestrova_options")) {
    return(settings[[1]])
  }
  given <- names(settings)
  if (length(settings) > 0 && (is.null(given) || any(given == ""))) {
    abort(
      "Settings passed through ... must be named; see ?band_options.",
      argument = "..."
    )
  }
  unknown <- setdiff(given, c(names(formals(band_options)), reading_arguments))
  if (length(unknown) > 0) {
    abort(
      sprintf(
        "Unknown setting%s %s; see ?band_options.",
        if (length(unknown) > 1) "s" else "",
        paste0("`", unknown, "`", collapse = ", ")
      ),
      argument = unknown[1]
    )
  }
  reading <- settings[intersect(given, reading_arguments)]
  if ("verbose" %in% given) {
    # as_curves() says how it read a table unless told otherwise
    reading$verbose <- settings$verbose
  }
  options <- do.call(
    band_options, settings[setdiff(given, reading_arguments)], quote = TRUE
  )
  options$reading <- reading
  options
}

# Arguments of as_curves() (besides `grid`, a setting of its own) that the
# band functions pass on to it.
reading_arguments <- c(
  "id", "arg", "value", "curves_in", "variable", "series", "derivative"
)


# The value of options(kestrova.<name> = ), `default` when it is unset, or
# a kestrova_error naming the option when it is not what the package can
# use (so that a typo is not compared as text or turned into a silent
# default).
package_option <- function(name, default) {
  option <- paste0("kestrova.", name)
  value <- getOption(option)
  if (is.null(value)) {
    return(default)
  }
  rule <- option_rules[[name]]
  if (!isTRUE(rule$valid(value))) {
    shown <- paste(utils::head(deparse(value, width.cutoff = 40L), 1), collapse = "")
    abort(
      sprintf("options(%s = ) must be %s, not %s.", option, rule$what, shown),
      argument = option
    )
  }
  value
}

is_single_number <- function(x) {
  is.numeric(x) && !is.factor(x) && length(x) == 1 && !is.na(x)
}

# What each option read by the package may be.
option_rules <- local({
  flag <- list(
    what = "TRUE or FALSE",
    valid = function(x) is.logical(x) && length(x) == 1 && !is.na(x)
  )
  whole <- function(min) {
    list(
      what = sprintf("a single whole number of at least %d", min),
      valid = function(x) is_single_number(x) && is.finite(x) && x >= min &&
        x == round(x)
    )
  }
  list(
    progress = flag,
    verbose = flag,
    progress_delay = list(
      what = "a single number of seconds, at least 0",
      valid = function(x) is_single_number(x) && x >= 0
    ),
    future_cost = list(
      what = "a single finite number of seconds, at least 0",
      valid = function(x) is_single_number(x) && is.finite(x) && x >= 0
    ),
    screening_replicates = whole(1),
    calibration_outer = whole(0),
    pool_limit = whole(1),
    pool_probe = whole(1),
    pool_chunk = whole(1),
    pool_window = list(
      what = "a single finite number (negative: no window)",
      valid = function(x) is_single_number(x) && is.finite(x)
    )
  )
})
