#' Curves as kestrova uses them
#'
#' `as_curves()` is the one way data come into kestrova: every band function
#' calls it first, so everything it takes can be given to [confidence_band()]
#' and [prediction_band()] directly. It returns a numeric matrix with one row
#' per grid point and one column per curve, of class `kestrova_curves`, with
#' the grid as attribute `"grid"`, curve names as column names and grid
#' labels (such as month names) as row names. A band keeps both: its
#' `curves` element has the same row and column names.
#'
#' @section What it takes:
#' \describe{
#'   \item{matrix}{A numeric matrix, one column per curve
#'     (`curves_in = "columns"`, the default) or one row per curve
#'     (`curves_in = "rows"`, as fda.usc, funData, tf and most data files
#'     store them). Without `curves_in`, named dimensions decide: the one
#'     named like curves (`id`, `curve`, `subject`, `station`, ...) holds
#'     the curves, the one named like a grid (`time`, `age`, `t`, `x`,
#'     `wavelength`, ...) the grid points, and of two units of time the
#'     finer is the grid (`month` within `year`, `hour` within `day`);
#'     a matrix so named with the curves in its rows is read that way, with
#'     a message. Where neither names nor grid labels on the rows settle it,
#'     the columns are the curves and a message of class
#'     `"kestrova_message_layout"` says so (quiet with `verbose = FALSE`).
#'     The grid comes from the row names (column names with
#'     `curves_in = "rows"`) when they read as numbers, else it is
#'     `1, 2, ..., G`; other names are kept as grid labels.}
#'   \item{data frame}{Read in the layout its columns show, with one
#'     message saying how (quiet with `verbose = FALSE` or
#'     `options(kestrova.verbose = FALSE)`), or refused with an error of
#'     class `kestrova_error_data` whose field `argument` names the argument
#'     that settles the layout. Giving `id`, `arg`, `value` or `curves_in`
#'     reads it as said, without a message. The layouts, in the order they
#'     are looked for:
#'     \itemize{
#'       \item a long table of three columns: an id (text, factor, dates, or
#'         whole numbers), a numeric or date argument, both repeating their
#'         values with one row per id and argument, and a numeric value, as
#'         `data.frame(child, age, height)`; when the roles could be taken
#'         by different columns, names like `id`, `child`, `subject` and
#'         `age`, `time`, `t` decide, or else it is an error naming `id`;
#'       \item a column of text repeating its values, as in a long table of
#'         more columns: an error naming `id`;
#'       \item a numeric column named like a grid (`age`, `time`, `t`, `arg`,
#'         `argvals`, `x`, `grid`, `day`, `week`, `month`, `hour`, `year`,
#'         `wavelength`, ... alone or with a suffix such as `age_years`)
#'         whose values strictly increase: the grid, and every other column
#'         a curve (`data.frame(age = growth$age, growth$hgtm)`); two such
#'         columns are an error naming `arg`;
#'       \item one curve per row: a first column of curve names (text, or
#'         different whole numbers in a column named like an id) and the
#'         other column names reading as grid values (`"1.25"`, or
#'         `"X1.25"` as [utils::read.csv()] writes the number); when the
#'         first column reads as grid labels (dates, times, month names)
#'         or every column name reads as a number, rows and columns cannot
#'         be told apart: an error naming `curves_in`;
#'       \item otherwise one numeric column per curve. A first column that
#'         is not numeric (text, factor, date) holds the grid labels, and
#'         dates also give the grid.
#'     }}
#'   \item{data frame, wide}{With `curves_in = "columns"`: one numeric
#'     column per curve, a first column that is not numeric holding the
#'     grid labels (dates also give the grid); a numeric grid column is used
#'     only when named with `arg = "age"`. With `curves_in = "rows"` each
#'     row is a curve, a first non-numeric column holds the curve names and
#'     the column names give the grid (`"X850"`, as [utils::read.csv()]
#'     writes the number 850, reads as 850).}
#'   \item{data frame, long}{One row per curve and grid point, with the names
#'     of its columns given as `id`, `arg` and `value`:
#'     `as_curves(df, id = "child", arg = "age", value = "height")`. The grid
#'     is the sorted set of all `arg` values (numbers, dates, or a factor
#'     whose levels give the order and the labels). The curves come sorted
#'     by id, whatever the order of the rows: in the order of the levels for
#'     a factor `id`, by value for numbers and dates, and alphabetically for
#'     text, with the numbers in it compared by value (`"boy2"` before
#'     `"boy10"`). Curves with a value at
#'     only some of them get `NA` at the others, which the band then treats
#'     as described under *Missing values*; when that would leave any curve
#'     without a value at more than half of the grid, the curves are observed
#'     on different grids and must be brought to a common one first, say
#'     with [stats::approx()].}
#'   \item{data frame with a `tf` column}{A column of `tfd` or `tfb`
#'     functions (as tf keeps them in data frames) gives the curves, named by
#'     a first column of different texts; with several such columns,
#'     `value` names the one to use.}
#'   \item{`ts`}{A time series with a whole frequency of at least 2 becomes
#'     one curve per cycle: `nottem` (monthly, 1920 to 1939) gives 20 curves
#'     named `"1920"` to `"1939"` on the grid `1, ..., 12` labelled with the
#'     month names (`Q1` to `Q4` for quarterly series). Months before the
#'     start or after the end of the series are `NA`. The curves are in
#'     time order, and the result says so with the attribute
#'     `time_ordered = TRUE`, which the dependence check of the bands reads
#'     (see [block_weights()]).}
#'   \item{`mts`}{Several time series observed at the same times: each series
#'     is one curve over the times of the series. With `series = "name"` (or
#'     a number) that one series is cut into cycles like a `ts`.}
#'   \item{3-d array}{Grid points x curves x variables, as fda stores
#'     multivariate curves (`gait` is 20 times x 39 boys x hip and knee
#'     angle). `variable` picks the slice of the third dimension, by number
#'     or name; `curves_in = "rows"` when the first dimension holds the
#'     curves.}
#'   \item{`fd` (fda)}{Evaluated with [fda::eval.fd()] on `grid`, by default
#'     101 equally spaced points over the range of its basis. Multivariate
#'     `fd` objects need `variable`. The results of fda's smoothers,
#'     `fdSmooth` and `fdPar`, give their `fd`. The names of its argument
#'     and of its values in `fdnames` (for a multivariate `fd`, the name of
#'     the variable) become the axis titles.}
#'   \item{`fdata` (fda.usc)}{Its `data` (one curve per row) on its
#'     `argvals`. Its `names$xlab` and `names$ylab`, such as
#'     `"Wavelength (nm)"`, become the axis titles.}
#'   \item{`funData` (funData)}{One-dimensional only: its `X` (one curve per
#'     row) on its `argvals`. A `multiFunData` holds several functions per
#'     observation and is an error: give one of its elements.}
#'   \item{`tfd`, `tfb` (tf)}{Evaluated on `grid`, by default on the common
#'     arguments of regular `tfd` curves. Curves on irregular grids need
#'     `grid`: they are interpolated there by their own evaluator (linear by
#'     default), `NA` outside the range of each curve's arguments, with a
#'     message saying so.}
#' }
#' The packages behind `fd`, `funData` and `tf` objects are needed only when
#' such an object is given.
#'
#' @section Axis titles:
#' Axis titles that `fd` and `fdata` objects carry are kept as the
#' attribute `"axis_titles"`, `c(x = , y = )` (the grid's title and the
#' values', `NA` for one not given), and the plots of a band draw them as
#' their default axis titles. The fillers these packages put when no title
#' was given (`"t"` and `"X(t)"` in fda.usc, `"time"` and `"values"` in
#' fda) are not kept.
#'
#' @section Missing values:
#' Values that are `NA`, `NaN`, `Inf` or `-Inf` are all treated as missing:
#' an infinite value is no more usable for a mean or a spread than a missing
#' one. The curves given to the band are never changed silently: whenever
#' anything is done, one warning of class `kestrova_warning_missing` says
#' what, and carries the fields `values` (how many values were missing),
#' `interpolated` (how many of them were interpolated), `curves_dropped` (the
#' positions of the dropped curves, named by the curves' names),
#' `points_dropped` (grid points left out of the band), `points`, `curves`
#' (the numbers of grid points and curves given) and `na_action`.
#'
#' First, under every `na_action` but `"fail"`, a curve that is missing at
#' more than half of its grid points is dropped: there is too little of it
#' to fill in, and keeping it would cost more than half of the grid. A curve
#' missing everywhere is dropped in this way. Then the setting `na_action`
#' of [band_options()] decides:
#' \describe{
#'   \item{`"interpolate"` (the default)}{Gaps inside a curve are filled by
#'     linear interpolation along the numeric grid between the nearest values
#'     on either side. Gaps at the start or end of the grid cannot be
#'     interpolated; those values are handled by whichever of two choices
#'     loses fewer values: dropping the curves that have them, or leaving out
#'     the grid points where any curve has them (the band is `NA` there).
#'     With 2% of values missing at random on 31 grid points and 39 curves
#'     (the size of the boys' heights in fda's `growth`), the band covered
#'     on average 98.5% of the grid, and at least 90% in each of 2000
#'     simulated samples, while 0.65 of the 39 curves were dropped on
#'     average (`tools/missing-simulation.R`). Leaving out every grid point
#'     with a missing value, as `"drop_points"` does, kept 45% of the grid;
#'     dropping every curve with one, as `"drop_curves"` does, kept 21 of
#'     the 39 curves.}
#'   \item{`"drop_curves"`}{Every curve with a missing value is dropped.}
#'   \item{`"drop_points"`}{Every grid point where some curve has a missing
#'     value is left out of the band, which is `NA` there.}
#'   \item{`"fail"`}{Any missing value is an error.}
#' }
#' The curves kept in the band (its `curves` element) hold the interpolated
#' values and lack the dropped curves; its `missing` element marks the grid
#' points left out. Fewer than two curves left, or no grid point left, is an
#' error.
#'
#' @param x The curves.
#' @param ... Arguments of the methods. Arguments a method does not have are
#'   an error.
#' @return A `kestrova_curves` matrix (grid points x curves).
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
