#' Curves as kestrova uses them
#'
#' `as_curves()` is the one way data come into kestrova: every band function
#' calls it first, so everything it takes can be given to [confidence_band()]
#' and [prediction_band()] directly. It returns a numeric matrix with one row
#' per grid point and one column per curve, of class `kestrova_curves`, with
#' the grid as attribute `"grid"`, curve names as column names and grid
#' labels (such as month names) as row names; a band keeps both.
#'
#' @section Matrices and arrays:
#' One column per curve (`curves_in = "columns"`, the default) or one row
#' per curve (`curves_in = "rows"`, as fda.usc, funData and most data files
#' store them). Without `curves_in`, named dimensions decide: the one named
#' like curves (`id`, `curve`, `subject`, ...) holds the curves, the one
#' named like a grid (`time`, `age`, `t`, `x`, ...) the grid points, and of
#' two units of time the finer is the grid (`month` within `year`). Where
#' nothing settles it, the columns are the curves and a message of class
#' `"kestrova_message_layout"` says so. The grid comes from the names of the
#' grid dimension when they read as numbers, else it is `1, ..., G`. A 3-d
#' array is grid points x curves x variables, as fda stores multivariate
#' curves; `variable` picks the slice.
#'
#' @section Data frames:
#' Read in the layout its columns show, with one message saying how (quiet
#' with `verbose = FALSE`), or refused with an error of class
#' `kestrova_error_data` whose field `argument` names the argument that
#' settles the layout. Giving `id`, `arg`, `value` or `curves_in` reads it
#' as said. The layouts, in the order they are looked for:
#' * a long table, one row per curve and grid point: an id column, a
#'   numeric or date argument and a numeric value
#'   (`as_curves(df, id = "child", arg = "age", value = "height")`). The
#'   grid is the sorted set of arguments; curves come sorted by id (factor
#'   levels, values, or text with its numbers compared by value). A curve
#'   without a row at some argument is `NA` there; when that would leave a
#'   curve without values at more than half of the grid, the curves are on
#'   different grids and are refused;
#' * a numeric column named like a grid (`age`, `time`, `t`, `x`, `day`,
#'   `wavelength`, ...) whose values strictly increase: the grid, every
#'   other column a curve;
#' * one curve per row: a first column of curve names and column names
#'   reading as grid values (`"X1.25"`, as [utils::read.csv()] writes 1.25);
#' * otherwise one numeric column per curve, a first non-numeric column
#'   holding grid labels (dates also give the grid).
#'
#' A column of tf functions (`tfd`, `tfb`) gives the curves, named by a
#' first column of text.
#'
#' @section Time series:
#' A `ts` of whole frequency of at least 2 becomes one curve per cycle:
#' `nottem` gives 20 curves `"1920"` to `"1939"` on the months, `NA` before
#' its start and after its end, with the attribute `time_ordered = TRUE`
#' that the dependence check of the bands reads (see [block_weights()]). An
#' `mts` gives one curve per series, or with `series` one series cut into
#' cycles.
#'
#' @section Functional-data objects:
#' `fd` (fda, also `fdSmooth` and `fdPar`) and `tfd`/`tfb` (tf) are
#' evaluated on `grid`: for `fd` by default 101 equally spaced points over
#' its range, for tf on the common arguments of regular curves (irregular
#' ones need `grid` and are interpolated by their own evaluator). `fdata`
#' (fda.usc) and `funData` (one-dimensional only) give their values on
#' their arguments. The axis titles that `fd` and `fdata` objects carry are
#' kept as the attribute `"axis_titles"` and drawn by the plots of a band.
#' Their packages are needed only when such an object is given.
#'
#' @section Missing values:
#' `NA`, `NaN` and infinite values are missing. The bands handle them as
#' the option `na_action` of [band_options()] says, with one warning of
#' class `kestrova_warning_missing` saying what was done (its fields count
#' the values, the interpolated ones and the dropped curves and grid
#' points). A curve missing at more than half of the grid is dropped, then:
#' * `"interpolate"` (the default) fills gaps inside a curve linearly along
#'   the grid; gaps at its ends either drop the curves or leave out the grid
#'   points (the band is `NA` there), whichever loses fewer values;
#' * `"drop_curves"` drops every curve with a missing value;
#' * `"drop_points"` leaves out every grid point with one;
#' * `"fail"` makes any missing value an error.
#'
#' The band's `curves` hold the interpolated values without the dropped
#' curves; its `missing` element marks the grid points left out. How much
#' each choice keeps is measured in `vignette("validation")`.
#'
#' @param x The curves.
#' @param ... Arguments of the methods. Arguments a method does not have are
#'   an error.
#' @return A `kestrova_curves` matrix (grid points x curves).
#' @order 1
#' @export
#' @examples
#' curves <- as_curves(datasets::nottem)
#' dim(curves)
#' rownames(curves)
#' colnames(curves)
#'
#' long <- data.frame(
#'   child = rep(c("a", "b", "c"), each = 4),
#'   age = rep(1:4, 3),
#'   height = c(80, 88, 95, 102, 78, 85, 93, 99, 82, 90, 97, 104)
#' )
#' as_curves(long, id = "child", arg = "age", value = "height")
as_curves <- function(x, ...) {
  arguments <- list(...)
  if ("derivative" %in% names(arguments) &&
    !inherits(x, c("fd", "fdSmooth", "fdPar"))) {
    # data: read, then differenced on their grid (functions are evaluated
    # as derivatives by their method)
    reading <- arguments[names(arguments) != "derivative"]
    curves <- do.call(as_curves, c(list(x), reading), quote = TRUE)
    return(differentiate_curves(curves, arguments$derivative))
  }
  UseMethod("as_curves")
}

#' @rdname as_curves
#' @export
as_curves.default <- function(x, ...) {
  if (inherits(x, c("fdSmooth", "fdPar")) && inherits(x[["fd"]], "fd")) {
    # smoothing results of fda: the functions are their `fd`
    return(as_curves(x[["fd"]], ...))
  }
  if (inherits(x, "multiFunData")) {
    abort(
      sprintf(
        paste(
          paste(curves_arg(), "of class \"multiFunData\" hold %d functions per"),
          "observation; give one of them, such as curves[[1]], for its band."
        ),
        length(x)
      ),
      argument = curves_arg()
    )
  }
  abort(
    sprintf(
      paste(curves_arg(), "of class %s cannot be used; see ?as_curves for what can."),
      paste0('"', class(x)[1], '"')
    ),
    argument = curves_arg()
  )
}

#' @param grid Grid points, one per grid point. For data (matrices, data
#'   frames, arrays, `ts`, `fdata`, `funData`) they replace the grid found;
#'   for functions (`fd`, `tfd`, `tfb`) they are where the functions are
#'   evaluated.
#' @rdname as_curves
#' @export
as_curves.kestrova_curves <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  if (!is.null(grid)) {
    attr(x, "grid") <- check_grid(grid, nrow(x))
  }
  x
}

# Arguments a method does not have are an error rather than ignored.
check_dots_empty <- function(x, ...) {
  dots <- list(...)
  given <- names(dots)
  # `verbose` is for every method: those that have nothing to say ignore it
  if (!is.null(given)) {
    dots <- dots[given != "verbose"]
    given <- names(dots)
  }
  if (length(dots) > 0) {
    given <- if (is.null(given)) rep("", length(dots)) else given
    shown <- ifelse(given == "", "unnamed", paste0("`", given, "`"))
    abort(
      sprintf(
        "Argument%s %s cannot be used with curves of class \"%s\".",
        if (length(shown) > 1) "s" else "",
        paste(shown, collapse = ", "), class(x)[1]
      ),
      argument = if (given[1] == "") "..." else given[1]
    )
  }
}

#' @param n,n_curves For `print()`: how many grid points (rows) and curves
#'   (columns) of the values to show; `Inf` for all.
#' @rdname as_curves
#' @export
print.kestrova_curves <- function(x, n = 10, n_curves = 6, ...) {
  n <- check_print_count(n, "n")
  n_curves <- check_print_count(n_curves, "n_curves")
  cat(curves_summary(x), sep = "\n")
  corner <- curves_corner(x, n, n_curves)
  if (length(corner) > 0) {
    print(corner, ...)
  }
  more <- curves_more(x, nrow(corner), ncol(corner))
  if (!is.null(more)) {
    cat(more, "\n", sep = "")
  }
  invisible(x)
}

check_print_count <- function(count, argument) {
  if (!is.numeric(count) || length(count) != 1 || is.na(count) ||
    count < 0) {
    abort(
      sprintf("%s must be a single nonnegative number (Inf for all).", argument),
      argument = argument
    )
  }
  floor(count)
}

# What a kestrova_curves object holds, in a few lines: its size and grid,
# the grid labels, the axis titles, the curve names and missing values.
curves_summary <- function(x) {
  grid <- curve_grid(x)
  G <- nrow(x)
  n <- ncol(x)
  lines <- sprintf(
    "<kestrova_curves> %d curve%s on %d grid point%s from %s to %s",
    n, if (n == 1) "" else "s", G, if (G == 1) "" else "s",
    format(min(grid)), format(max(grid))
  )
  labels <- rownames(x)
  if (!is.null(labels) && any(!is.finite(suppressWarnings(as.numeric(labels))))) {
    lines <- c(lines, paste("Grid labels:", few(labels, 3)))
  }
  titles <- curve_axis_titles(x)
  if (!is.null(titles)) {
    shown <- !is.na(titles)
    lines <- c(lines, paste(
      "Axis titles:",
      paste0(
        '"', titles[shown], '" (', c(x = "grid", y = "values")[names(titles)[shown]], ")",
        collapse = ", "
      )
    ))
  }
  if (n > 0) {
    lines <- c(lines, paste0(
      "Curves", if (isTRUE(attr(x, "time_ordered"))) " (in time order)",
      ": ", few(colnames(x) %||% as.character(seq_len(n)), 6)
    ))
  }
  missing <- sum(!is.finite(x))
  if (missing > 0) {
    lines <- c(lines, sprintf(
      "Missing values: %d of %d (NA, NaN or infinite)", missing, length(x)
    ))
  }
  lines
}

# The first `count` of some names, then how many more, on one line.
few <- function(names, count) {
  shown <- utils::head(names, count)
  more <- length(names) - length(shown)
  paste0(
    paste(shown, collapse = ", "),
    if (more > 0) sprintf(", ... (%d more)", more) else ""
  )
}

# The top left corner of the values: the first `n` grid points of the first
# `n_curves` curves, rows named by the grid labels or else the grid.
curves_corner <- function(x, n, n_curves) {
  rows <- seq_len(min(n, nrow(x)))
  columns <- seq_len(min(n_curves, ncol(x)))
  corner <- matrix(
    as.vector(x[rows, columns, drop = FALSE]), length(rows), length(columns)
  )
  rownames(corner) <- if (is.null(rownames(x))) {
    sprintf("%g", curve_grid(x)[rows])
  } else {
    rownames(x)[rows]
  }
  colnames(corner) <- if (is.null(colnames(x))) {
    as.character(columns)
  } else {
    colnames(x)[columns]
  }
  corner
}

# The line saying what the corner left out, or NULL when it shows all.
curves_more <- function(x, rows, columns) {
  hidden <- c(nrow(x) - rows, ncol(x) - columns)
  if (all(hidden == 0)) {
    return(NULL)
  }
  parts <- c(
    if (hidden[1] > 0) {
      sprintf("%d more grid point%s", hidden[1], if (hidden[1] == 1) "" else "s")
    },
    if (hidden[2] > 0) {
      sprintf("%d more curve%s", hidden[2], if (hidden[2] == 1) "" else "s")
    }
  )
  sprintf(
    "# ... %s; print(x, n = Inf, n_curves = Inf) shows all",
    paste(parts, collapse = " and ")
  )
}

# Axis titles a data object carries: `x` names the grid, `y` the values.
# Kept as the attribute "axis_titles", c(x = , y = ) with NA for a title
# not given, when there is any; the bands draw them as their axis titles.
with_axis_titles <- function(curves, x = NULL, y = NULL) {
  titles <- c(x = axis_title(x), y = axis_title(y))
  if (any(!is.na(titles))) {
    attr(curves, "axis_titles") <- titles
  }
  curves
}

axis_title <- function(title) {
  if (is.character(title) && length(title) == 1 && !is.na(title) &&
    nzchar(trimws(title))) {
    title
  } else {
    NA_character_
  }
}

# A title, or NULL when it is the filler a package puts when none is given
# ("t" and "X(t)" in fda.usc, "time" and "values" in fda).
unless_filler <- function(title, fillers) {
  if (is.character(title) && length(title) == 1 && title %in% fillers) {
    NULL
  } else {
    title
  }
}

curve_axis_titles <- function(curves) attr(curves, "axis_titles", exact = TRUE)

# A kestrova_curves object from a matrix (grid points x curves) whose
# dimnames carry grid labels and curve names.
new_curves <- function(x, grid = NULL) {
  if (nrow(x) < 1) {
    abort(
      paste(curves_arg(), "must have at least one grid point (row)."),
      class = "data", argument = curves_arg()
    )
  }
  labels <- rownames(x)
  grid <- if (is.null(grid)) grid_from_labels(labels, nrow(x)) else
    check_grid(grid, nrow(x))
  # one copy: the double values with only dim and dimnames
  out <- x
  storage.mode(out) <- "double"
  attributes(out) <- list(dim = dim(x), dimnames = dimnames(x))
  structure(out, grid = grid, class = c("kestrova_curves", "matrix", "array"))
}

grid_from_labels <- function(labels, G) {
  values <- suppressWarnings(as.numeric(labels))
  if (!is.null(labels) && all(is.finite(values))) {
    return(values)
  }
  as.double(seq_len(G))
}

check_grid <- function(grid, G) {
  if (!is.numeric(grid) || length(grid) != G || any(!is.finite(grid))) {
    abort(
      sprintf(
        "grid must be a numeric vector of %d finite values, one per grid point.",
        G
      ),
      argument = "grid"
    )
  }
  as.double(grid)
}

curve_grid <- function(curves) attr(curves, "grid", exact = TRUE)

# The plain double matrix of a kestrova_curves object, names kept.
curves_matrix <- function(curves) {
  matrix(
    as.vector(curves), nrow(curves), ncol(curves),
    dimnames = dimnames(curves)
  )
}

# The name of the argument the curves being read came from ("curves", or
# "curves1", "curves2", "newdata"), for the messages of as_curves(): set by
# the band functions while they read each argument (with_curves_arg()).
curves_arg <- function() {
  reading_state$argument %||% "curves"
}

with_curves_arg <- function(argument, code) {
  old <- reading_state$argument
  reading_state$argument <- argument
  on.exit(reading_state$argument <- old, add = TRUE)
  code
}

reading_state <- new.env(parent = emptyenv())
