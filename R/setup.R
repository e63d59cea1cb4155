#' Settings shared by every band function
#'
#' [confidence_band()], [prediction_band()] and the other band functions take
#' these settings through their `...`, so that `confidence_band(x, grid = t,
#' parallel = TRUE)` works the same way everywhere. `band_options()` checks
#' them and returns them as a list; you rarely need to call it yourself.
#'
#' @param grid Grid points, one per grid point of the curves. By default the
#'   grid that [as_curves()] finds (row names that read as numbers, the
#'   argument values of a functional-data object), otherwise
#'   `1, 2, ..., G`. Curves given as functions (`fd`, `tfd`, `tfb`) are
#'   evaluated at `grid`.
#' @param ridge Positive floor for every pointwise scale, so that grid points
#'   where all curves (nearly) coincide do not divide by zero. The default is
#'   `sqrt(.Machine$double.eps)` times the standard deviation of all values
#'   at the grid points the band is built on (those without missing values).
#' @param na_action What to do with missing values; see the section
#'   *Missing values* of [as_curves()].
#' @param transform `"identity"` (the default) or `"log"`: build the band for
#'   the logarithm of the curves and report it back on the original scale
#'   (for positive data such as concentrations; the band then never goes
#'   below zero, and its center is the geometric mean curve).
#' @param chunk_size Number of replicates evaluated per compiled call. By
#'   default sized from the work per replicate and the number of workers.
#' @param progress Show a progress bar on long runs? By default in
#'   interactive sessions, unless `options(kestrova.progress = FALSE)`.
#' @param parallel Evaluate the replicates on the current [future::plan()]?
#'   Needs the future package.
#' @param verbose Report choices made on the way (such as running
#'   sequentially when a parallel run cannot pay off)?
#' @param block_length Length of the blocks with `type = "block"`; by
#'   default chosen from the data, see [block_weights()].
#' @param strata The stratum (group) of every curve, one value per curve:
#'   resample within each stratum; see [stratified_weights()]. The level of
#'   a stratified band is not calibrated (the calibration's resamples do not
#'   imitate strata). Curves dropped for missing values leave their strata
#'   out.
#' @param dependence_check Warn (class `"dependence"`) when curves resampled
#'   as independent look serially dependent in their order? The check tests
#'   the lag-1 autocorrelation of the scores on the leading principal
#'   components (p below 0.001); see [block_weights()].
#' @return A list of class `kestrova_options` holding the checked settings.
#' @seealso [confidence_band()], [prediction_band()].
#' @export
#' @examples
#' str(band_options(transform = "log"))
band_options <- function(grid = NULL, ridge = NULL, na_action = na_actions,
                         transform = c("identity", "log"), chunk_size = NULL,
                         progress = NULL, parallel = FALSE, verbose = FALSE,
                         block_length = NULL, strata = NULL,
                         dependence_check = TRUE) {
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
      transform = check_choice(transform, c("identity", "log"), "transform"),
      chunk_size = chunk_size,
      progress = check_progress(progress),
      parallel = check_parallel(parallel),
      verbose = check_flag(verbose, "verbose"),
      block_length = block_length, strata = strata,
      dependence_check = check_flag(dependence_check, "dependence_check")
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
  unknown <- setdiff(given, names(formals(band_options)))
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
  do.call(band_options, settings, quote = TRUE)
}

# Everything a band needs before its replicates run: the curves as a plain
# double matrix (missing values handled, transformed), the checked settings,
# the equal-weight moments the band is centred and scaled by, and the plan
# that draws the bootstrap weights.
band_setup <- function(curves, level, B, type, weights, ...,
                       default_type = NULL) {
  options <- options_from_dots(...)
  level <- check_level(level)
  data <- prepare_curves(curves, options)
  options <- follow_dropped_curves(options, weights, data$report)
  x <- data$x
  n <- ncol(x)
  if (!is.null(default_type) && is.null(weights)) {
    # `type` left at its default: the band's choice for n curves
    type <- default_type(n)
    if (type != "multinomial") {
      say(options$verbose, sprintf(
        "With %d curves the band uses %s weights (the default for so few).",
        n, type
      ))
    }
  }
  plan <- resampling_plan(
    if (all(data$ok)) x else x[data$ok, , drop = FALSE],
    B, type, weights, options
  )
  moments <- curve_moments(x)
  center <- moments$center
  variance <- moments$variance
  ridge <- if (is.null(options$ridge)) {
    default_ridge(x, center, variance, data$ok)
  } else {
    options$ridge
  }
  center[!data$ok] <- NA
  variance[!data$ok] <- NA
  list(
    x = x, grid = data$grid, ok = data$ok, n = n, level = level,
    B = plan$B, type = plan$type, plan = plan, ridge = ridge,
    chunk_size = replicate_chunk_size(
      options$chunk_size, n, nrow(x), plan$B, plan$block
    ),
    progress = options$progress, parallel = options$parallel,
    verbose = options$verbose, transform = options$transform,
    center = center, variance = variance, missing_report = data$report
  )
}

# Settings given per curve refer to the curves as given: when curves were
# dropped for missing values, the strata of the dropped ones go too, and a
# weight matrix (whose rows would no longer sum to one) is refused.
follow_dropped_curves <- function(options, weights, report) {
  dropped <- report$curves_dropped
  if (length(dropped) == 0) {
    return(options)
  }
  if (is.matrix(weights) && ncol(weights) == report$curves) {
    abort(
      sprintf(
        paste(
          "weights has a column for each of the %d curves, but %d were",
          "dropped for missing values (%s); give weights for the %d curves",
          "kept, or use another na_action."
        ),
        report$curves, length(dropped), paste(names(dropped), collapse = ", "),
        report$curves - length(dropped)
      ),
      class = "weights", argument = "weights"
    )
  }
  if (length(options$strata) == report$curves) {
    options$strata <- options$strata[-dropped]
  }
  options
}

# The curves of a band: as_curves() (given the grid setting, where
# functional-data objects are evaluated), missing values, the transform.
# Returns the G x n double matrix `x` (curve names as column names, grid
# labels as row names), the numeric grid, `ok` (grid points without missing
# values) and the report of what was done about missing values.
prepare_curves <- function(curves, options) {
  if (is.null(options$grid) && is_plain_matrix(curves) && nrow(curves) > 0) {
    # already what as_curves() would make of it: used as it is, uncopied
    x <- curves
    grid <- grid_from_labels(rownames(curves), nrow(curves))
  } else {
    curves <- if (is.null(options$grid)) {
      as_curves(curves)
    } else {
      as_curves(curves, grid = options$grid)
    }
    grid <- curve_grid(curves)
    x <- plain_matrix(curves)
  }
  handled <- apply_na_action(x, grid, options$na_action)
  x <- transform_curves(handled$x, options$transform)
  if (ncol(x) < 2) {
    abort(
      "curves must hold at least two curves (columns).",
      class = "data", argument = "curves"
    )
  }
  list(x = x, grid = grid, ok = handled$ok, report = handled$report)
}

transform_curves <- function(x, transform) {
  if (transform == "identity") {
    return(x)
  }
  if (any(x <= 0, na.rm = TRUE)) {
    abort(
      'transform = "log" needs curves with positive values only.',
      class = "data", argument = "transform"
    )
  }
  log(x)
}

untransform <- function(values, transform) {
  if (transform == "identity") values else exp(values)
}

# A double matrix with no attributes but its dimensions and their names.
is_plain_matrix <- function(x) {
  is.double(x) && is.matrix(x) &&
    all(names(attributes(x)) %in% c("dim", "dimnames"))
}

# The curves as a plain matrix with their dimnames: the attributes of the
# curves object are dropped in place when nobody else holds it.
plain_matrix <- function(curves) {
  attr(curves, "grid") <- NULL
  oldClass(curves) <- NULL
  curves
}

# Mean and variance (divisor n) of the curves at every grid point. The
# variance comes from the mean of the squares, in one pass over the data;
# where that loses more than four digits to cancellation (a mean far from
# zero against the spread) it is recomputed from the deviations.
curve_moments <- function(x) {
  center <- rowMeans(x)
  variance <- rowMeans(x * x) - center * center
  loose <- which(!(variance >= 1e-4 * center * center))
  if (length(loose) > 0) {
    rows <- x[loose, , drop = FALSE]
    variance[loose] <- rowMeans((rows - center[loose])^2)
  }
  list(center = center, variance = variance)
}

# Default floor of the scales: a tiny multiple of the spread of the values
# at the grid points the band is built on (the standard deviation of all
# of them, from the moments at every grid point by the law of total
# variance), so that it only matters where the curves (nearly) coincide.
default_ridge <- function(x, center, variance, ok) {
  n <- ncol(x)
  values <- n * sum(ok)
  spread <- 0
  if (values > 1) {
    grand <- mean(center[ok])
    squares <- n * (sum(variance[ok]) + sum((center[ok] - grand)^2))
    spread <- sqrt(squares / (values - 1))
  }
  if (!is.finite(spread) || spread == 0) {
    used <- if (all(ok)) x else x[ok, , drop = FALSE]
    spread <- max(abs(range(used)))
  }
  if (!is.finite(spread) || spread == 0) {
    spread <- 1
  }
  # for data near the bottom of the double range the product underflows
  max(sqrt(.Machine$double.eps) * spread, .Machine$double.xmin)
}

# Replicates per compiled call: the user's choice, or whole blocks of
# weights (see weight_plan()), as many as give the call about `steps`
# element steps (grid points x curves x replicates, a million by default)
# to amortise its fixed costs. A chunk's weights are then at most a block
# or about `steps / G` numbers.
replicate_chunk_size <- function(chunk_size, n, G, B, block = 1L,
                                 steps = 2^20) {
  if (is.null(block)) {
    block <- 1L
  }
  if (is.null(chunk_size)) {
    chunk_size <- block * ceiling(steps / (as.double(G) * n * block))
  }
  as.integer(max(1, min(chunk_size, B)))
}

# Statistic closures, kept in small environments so that only the data they
# need travel to future workers.
confidence_statistic_of <- function(x, mu_hat, ridge) {
  force(x)
  force(mu_hat)
  force(ridge)
  function(weights) confidence_statistics(x, mu_hat, weights, ridge)
}

prediction_statistic_of <- function(x, ridge) {
  force(x)
  force(ridge)
  function(weights) prediction_statistics(x, weights, ridge)
}

band_replicates <- function(setup, statistic) {
  run_replicates(
    setup$plan,
    chunk_size = setup$chunk_size, statistic = statistic,
    progress = setup$progress, parallel = setup$parallel,
    verbose = setup$verbose, data_size = 8 * length(setup$x)
  )
}

# Largest standardized distance of every curve from the center over the grid
# points without missing values: the first largest entry of every row of
# the transposed distances (max.col() compares exactly with ties "first"),
# for blocks of curves of about 2^17 values, whose distances and their
# transpose stay in cache.
curve_deviations <- function(x, center, scale, ok) {
  if (!all(ok)) {
    x <- x[ok, , drop = FALSE]
    center <- center[ok]
    scale <- scale[ok]
  }
  largest <- function(z) {
    z[cbind(max.col(t(z), ties.method = "first"), seq_len(ncol(z)))]
  }
  n <- ncol(x)
  per_block <- as.integer(max(1, 2^17 %/% nrow(x)))
  if (per_block >= n) {
    return(largest(abs(x - center) / scale))
  }
  unlist(lapply(seq.int(1L, n, by = per_block), function(first) {
    columns <- seq.int(first, min(n, first + per_block - 1L))
    largest(abs(x[, columns, drop = FALSE] - center) / scale)
  }))
}

new_band <- function(setup, kind, scale, critical, statistics, call) {
  scale[!setup$ok] <- NA
  lower <- setup$center - critical * scale
  upper <- setup$center + critical * scale
  structure(
    list(
      kind = kind,
      grid = setup$grid,
      center = untransform(setup$center, setup$transform),
      lower = untransform(lower, setup$transform),
      upper = untransform(upper, setup$transform),
      scale = scale,
      critical_value = critical,
      level = setup$level,
      type = setup$type,
      B = setup$B,
      n = setup$n,
      ridge = setup$ridge,
      transform = setup$transform,
      statistics = statistics,
      missing = !setup$ok,
      missing_values = setup$missing_report,
      curves = untransform(setup$x, setup$transform),
      call = call
    ),
    class = "kestrova_band"
  )
}
