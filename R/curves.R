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
#'     store them). The grid comes from the row names (column names with
#'     `curves_in = "rows"`) when they read as numbers, else it is
#'     `1, 2, ..., G`; other names are kept as grid labels.}
#'   \item{data frame, wide}{One numeric column per curve. A first column that
#'     is not numeric (text, factor, date) holds the grid labels, and dates
#'     also give the grid. A numeric grid column is never guessed: name it
#'     with `arg = "age"`. With `curves_in = "rows"` each row is a curve, a
#'     first non-numeric column holds the curve names and the column names
#'     give the grid (`"X850"`, as [utils::read.csv()] writes the number
#'     850, reads as 850).}
#'   \item{data frame, long}{One row per curve and grid point, with the names
#'     of its columns given as `id`, `arg` and `value`:
#'     `as_curves(df, id = "child", arg = "age", value = "height")`. The grid
#'     is the sorted set of all `arg` values (numbers, dates, or a factor
#'     whose levels give the order and the labels). The curves come in the
#'     order in which their ids first appear (the order of the levels for a
#'     factor `id`). Curves with a value at
#'     only some of them get `NA` at the others, which the band then treats
#'     as described under *Missing values*; when that would leave any curve
#'     without a value at more than half of the grid, the curves are observed
#'     on different grids and must be brought to a common one first, say
#'     with [stats::approx()].}
#'   \item{`ts`}{A time series with a whole frequency of at least 2 becomes
#'     one curve per cycle: `nottem` (monthly, 1920 to 1939) gives 20 curves
#'     named `"1920"` to `"1939"` on the grid `1, ..., 12` labelled with the
#'     month names (`Q1` to `Q4` for quarterly series). Months before the
#'     start or after the end of the series are `NA`.}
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
#'     `fd` objects need `variable`.}
#'   \item{`fdata` (fda.usc)}{Its `data` (one curve per row) on its
#'     `argvals`.}
#'   \item{`funData` (funData)}{One-dimensional only: its `X` (one curve per
#'     row) on its `argvals`.}
#'   \item{`tfd`, `tfb` (tf)}{Evaluated on `grid`, by default on the common
#'     arguments of regular `tfd` curves. Curves on irregular grids must be
#'     evaluated on a common grid first.}
#' }
#' The packages behind `fd`, `funData` and `tf` objects are needed only when
#' such an object is given.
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
  UseMethod("as_curves")
}

#' @rdname as_curves
#' @export
as_curves.default <- function(x, ...) {
  abort(
    sprintf(
      "curves of class %s cannot be used; see ?as_curves for what can.",
      paste0('"', class(x)[1], '"')
    ),
    argument = "curves"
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

#' @param curves_in For a matrix, a wide data frame or an array: `"columns"`
#'   (the default) when each column is a curve and each row a grid point,
#'   `"rows"` when each row is a curve.
#' @rdname as_curves
#' @export
as_curves.matrix <- function(x, curves_in = c("columns", "rows"),
                             grid = NULL, ...) {
  check_dots_empty(x, ...)
  curves_in <- check_choice(curves_in, c("columns", "rows"), "curves_in")
  if (!is.numeric(x)) {
    abort("curves must be a numeric matrix.", argument = "curves")
  }
  if (curves_in == "rows") {
    x <- t(x)
  }
  new_curves(x, grid)
}

#' @param variable For a 3-d array or a multivariate `fd`: the variable (a
#'   slice of the third dimension) to use, by number or name. Needed when
#'   there is more than one.
#' @rdname as_curves
#' @export
as_curves.array <- function(x, variable = NULL,
                            curves_in = c("columns", "rows"), grid = NULL,
                            ...) {
  check_dots_empty(x, ...)
  if (length(dim(x)) != 3) {
    abort(
      paste(
        "curves as an array must have three dimensions",
        "(grid points x curves x variables); give a matrix for one variable."
      ),
      argument = "curves"
    )
  }
  as_curves.matrix(
    array_slice(x, variable),
    curves_in = curves_in, grid = grid
  )
}

# The matrix x[, , variable] of a 3-d array, dimnames kept.
array_slice <- function(x, variable) {
  d <- dim(x)
  slices <- dimnames(x)[[3]]
  if (is.null(variable)) {
    if (d[3] != 1) {
      abort(
        sprintf(
          paste(
            "variable must be given: the curves hold %d variables",
            "(the third dimension)%s; choose one by number or name."
          ),
          d[3],
          if (is.null(slices)) "" else {
            paste0(", ", paste(slices, collapse = ", "))
          }
        ),
        argument = "variable"
      )
    }
    variable <- 1
  }
  k <- if (is.character(variable) && length(variable) == 1) {
    match(variable, slices)
  } else if (is_whole_number(variable) && variable >= 1 && variable <= d[3]) {
    variable
  } else {
    NA
  }
  if (is.na(k)) {
    abort(
      sprintf(
        "variable must be one number from 1 to %d%s.", d[3],
        if (is.null(slices)) "" else {
          paste0(" or one of ", paste0('"', slices, '"', collapse = ", "))
        }
      ),
      argument = "variable"
    )
  }
  matrix(x[, , k], d[1], d[2], dimnames = dimnames(x)[1:2])
}

#' @param id,arg,value For a long data frame: the names of its columns
#'   holding the curve of each row, the argument (grid point) and the value.
#'   For a wide data frame, `arg` alone names the column holding the grid.
#' @rdname as_curves
#' @export
as_curves.data.frame <- function(x, id = NULL, arg = NULL, value = NULL,
                                 curves_in = c("columns", "rows"),
                                 grid = NULL, ...) {
  check_dots_empty(x, ...)
  if (!is.null(id) || !is.null(value)) {
    return(long_curves(x, id, arg, value, grid))
  }
  curves_in <- check_choice(curves_in, c("columns", "rows"), "curves_in")
  if (curves_in == "rows") {
    if (!is.null(arg)) {
      abort(
        paste(
          "arg cannot be used with curves_in = \"rows\",",
          "where the column names give the grid."
        ),
        argument = "arg"
      )
    }
    return(row_curves(x, grid))
  }
  column_curves(x, arg, grid)
}

# A wide data frame with one curve per column.
column_curves <- function(x, arg, grid) {
  point_labels <- if (.row_names_info(x) > 0) rownames(x) else NULL
  grid_values <- NULL
  columns <- names(x)
  if (!is.null(arg)) {
    grid_column <- match(check_column(x, arg, "arg"), names(x))
    found <- axis_values(x[[grid_column]], "arg", allow_text = TRUE)
  } else if (ncol(x) > 0 && !is_number_column(x[[1]])) {
    grid_column <- 1
    found <- axis_values(x[[1]], "curves", allow_text = TRUE, what = "first")
  } else {
    grid_column <- NULL
    found <- NULL
  }
  if (!is.null(found)) {
    point_labels <- found$labels
    grid_values <- found$grid
    columns <- columns[-grid_column]
  }
  m <- number_columns(x[columns])
  rownames(m) <- point_labels
  if (!is.null(grid_values) && is.null(grid)) {
    grid <- grid_values
  }
  new_curves(m, grid)
}

# A wide data frame with one curve per row.
row_curves <- function(x, grid) {
  columns <- names(x)
  curve_names <- if (.row_names_info(x) > 0) rownames(x) else NULL
  if (ncol(x) > 0 && !is_number_column(x[[1]])) {
    curve_names <- as.character(x[[1]])
    columns <- columns[-1]
  }
  m <- t(number_columns(x[columns]))
  colnames(m) <- curve_names
  rownames(m) <- column_labels(columns)
  new_curves(m, grid)
}

# Numeric columns (and columns of NA only, as read from an empty column of a
# file) as a matrix; anything else is an error naming the columns.
number_columns <- function(x) {
  bad <- !vapply(x, is_number_column, logical(1))
  if (any(bad)) {
    abort(
      sprintf(
        paste(
          "curves must have numeric columns only, besides a first column",
          "of grid labels; %s %s not numeric."
        ),
        paste0('"', names(x)[bad], '"', collapse = ", "),
        if (sum(bad) == 1) "is" else "are"
      ),
      argument = "curves"
    )
  }
  m <- matrix(
    as.double(unlist(x, use.names = FALSE)), nrow(x), ncol(x),
    dimnames = list(NULL, names(x))
  )
  if (ncol(m) == 0) dimnames(m) <- NULL
  m
}

is_number_column <- function(column) {
  (is.numeric(column) && !is.factor(column) &&
    !inherits(column, c("Date", "POSIXt", "difftime"))) ||
    (is.logical(column) && all(is.na(column)))
}

# Column names as grid labels, read as read.csv() writes numbers: "X850"
# for 850.
column_labels <- function(columns) {
  plain <- sub("^X(?=[-+.]?[0-9])", "", columns, perl = TRUE)
  if (all(is.finite(suppressWarnings(as.numeric(plain))))) plain else columns
}

# The grid and labels of a column of arguments: numbers give the grid, dates
# the grid and labels, text and factors labels (factor levels in their
# order).
axis_values <- function(values, argument, allow_text = FALSE,
                        what = argument) {
  if (anyNA(values)) {
    abort(
      sprintf("The %s column must not have missing values.", what),
      argument = argument
    )
  }
  if (inherits(values, c("Date", "POSIXt"))) {
    return(list(grid = as.double(values), labels = format(values)))
  }
  if (is.numeric(values) && !is.factor(values)) {
    return(list(grid = as.double(values), labels = NULL))
  }
  if (allow_text && (is.character(values) || is.factor(values))) {
    text <- as.character(values)
    return(list(grid = grid_from_labels(text, length(text)),
                labels = text))
  }
  abort(
    sprintf(
      "The %s column must hold numbers or dates%s.", argument,
      if (allow_text) ", text or a factor" else " or a factor"
    ),
    argument = argument
  )
}

check_column <- function(x, name, argument) {
  if (!is.character(name) || length(name) != 1 || !name %in% names(x)) {
    abort(
      sprintf(
        "%s must be the name of one column of the data frame of curves.",
        argument
      ),
      argument = argument
    )
  }
  name
}

# A long data frame: one row per curve and grid point.
long_curves <- function(x, id, arg, value, grid) {
  given <- list(id = id, arg = arg, value = value)
  for (name in names(given)) {
    if (is.null(given[[name]])) {
      abort(
        paste(
          "A long data frame of curves needs id, arg and value, the names",
          "of its curve, argument and value columns;", name, "is missing."
        ),
        argument = name
      )
    }
  }
  ids <- x[[check_column(x, id, "id")]]
  args <- x[[check_column(x, arg, "arg")]]
  values <- x[[check_column(x, value, "value")]]
  if (!is_number_column(values)) {
    abort(
      sprintf(
        "The value column \"%s\" must be numeric, not %s.",
        value, class(values)[1]
      ),
      argument = "value"
    )
  }
  if (anyNA(ids)) {
    abort("The id column must not have missing values.", argument = "id")
  }
  curve_ids <- if (is.factor(ids)) levels(droplevels(ids)) else
    unique(as.character(ids))
  if (length(curve_ids) < 2) {
    abort(
      sprintf(
        paste(
          "The id column \"%s\" has a single value, so the data hold one",
          "curve; a band needs at least two."
        ),
        id
      ),
      class = "data", argument = "id"
    )
  }
  found <- long_axis(args)
  points <- sort(unique(found$grid))
  point_index <- match(found$grid, points)
  curve_index <- match(as.character(ids), curve_ids)
  cell <- cbind(point_index, curve_index)
  twice <- duplicated(cell)
  if (any(twice)) {
    first <- which(twice)[1]
    abort(
      sprintf(
        paste(
          "Curve \"%s\" has more than one value at %s = %s;",
          "keep one value per curve and argument."
        ),
        curve_ids[curve_index[first]], arg, format(args[first])
      ),
      class = "data", argument = "arg"
    )
  }
  m <- matrix(NA_real_, length(points), length(curve_ids),
    dimnames = list(NULL, curve_ids)
  )
  m[cell] <- as.double(values)
  check_aligned(cell, dim(m), arg)
  if (!is.null(found$labels)) {
    rownames(m) <- found$labels[match(points, found$grid)]
  }
  new_curves(m, if (is.null(grid)) points else grid)
}

long_axis <- function(args) {
  if (is.factor(args)) {
    if (anyNA(args)) {
      abort("The arg column must not have missing values.", argument = "arg")
    }
    levels_grid <- grid_from_labels(levels(args), nlevels(args))
    return(list(
      grid = levels_grid[as.integer(args)], labels = as.character(args)
    ))
  }
  axis_values(args, "arg")
}

# Curves of a long table observed at different arguments are aligned on all
# of them, unless some curve would then lack more than half of the grid.
check_aligned <- function(cell, d, arg) {
  present <- matrix(FALSE, d[1], d[2])
  present[cell] <- TRUE
  sparse <- colMeans(!present) > mostly_missing
  if (any(sparse)) {
    abort(
      sprintf(
        paste(
          "The curves are observed at different values of %s: aligned on",
          "all %d of them, %d of %d curves would lack more than half;",
          "interpolate the curves to a common grid first",
          "(for instance with stats::approx())."
        ),
        arg, d[1], sum(sparse), d[2]
      ),
      class = "data", argument = "arg"
    )
  }
}

#' @rdname as_curves
#' @export
as_curves.ts <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  if (is.matrix(x)) {
    if (ncol(x) > 1) {
      return(as_curves.mts(x, grid = grid))
    }
    x <- stats::ts(as.vector(x), start = stats::start(x),
                   frequency = stats::frequency(x))
  }
  cycle_curves(x, grid)
}

#' @param series For a multiple time series (`mts`): `NULL` (the default)
#'   to take each series as one curve over the times of the series, or one
#'   series, by name or number, to cut into one curve per cycle.
#' @rdname as_curves
#' @export
as_curves.mts <- function(x, series = NULL, grid = NULL, ...) {
  check_dots_empty(x, ...)
  if (!is.numeric(x)) {
    abort("curves must be a numeric time series.", argument = "curves")
  }
  if (is.null(series)) {
    m <- matrix(
      as.double(x), nrow(x), ncol(x),
      dimnames = list(NULL, colnames(x))
    )
    if (is.null(grid)) {
      grid <- as.double(stats::time(x))
    }
    return(new_curves(m, grid))
  }
  k <- if (is.character(series) && length(series) == 1) {
    match(series, colnames(x))
  } else if (is_whole_number(series) && series >= 1 && series <= ncol(x)) {
    series
  } else {
    NA
  }
  if (is.na(k)) {
    abort(
      sprintf(
        "series must be the name or number of one of the %d series.",
        ncol(x)
      ),
      argument = "series"
    )
  }
  cycle_curves(x[, k], grid)
}

# One curve per cycle of a time series, padded with NA before its start and
# after its end.
cycle_curves <- function(x, grid) {
  f <- stats::frequency(x)
  if (!is.numeric(x)) {
    abort("curves must be a numeric time series.", argument = "curves")
  }
  if (!is_whole_number(f) || f < 2) {
    abort(
      paste(
        "curves as a time series need a whole frequency of at least 2",
        "(such as 12 for monthly data) to be cut into one curve per cycle;",
        "give a matrix otherwise."
      ),
      argument = "curves"
    )
  }
  first_index <- stats::start(x)
  position <- first_index[1] * f + first_index[2] - 1 + seq_along(x) - 1
  cycles <- position %/% f
  first <- min(cycles)
  years <- seq(first, max(cycles))
  m <- matrix(NA_real_, f, length(years),
    dimnames = list(cycle_labels(f), format(years))
  )
  m[cbind(position %% f + 1, cycles - first + 1)] <- as.double(x)
  new_curves(m, if (is.null(grid)) as.double(seq_len(f)) else grid)
}

cycle_labels <- function(f) {
  if (f == 12) {
    return(month.abb)
  }
  if (f == 4) {
    return(paste0("Q", 1:4))
  }
  NULL
}

#' @rdname as_curves
#' @export
as_curves.fd <- function(x, grid = NULL, variable = NULL, ...) {
  check_dots_empty(x, ...)
  need_package("fda", "fd")
  domain <- x$basis$rangeval
  if (!is.numeric(domain) || length(domain) != 2 ||
    any(!is.finite(domain)) || domain[1] >= domain[2]) {
    abort(
      paste(
        "curves of class \"fd\" need a usable range: basis$rangeval must be",
        "two increasing finite numbers."
      ),
      class = "data", argument = "curves"
    )
  }
  grid <- if (is.null(grid)) {
    seq(domain[1], domain[2], length.out = 101)
  } else {
    check_evaluation_grid(grid, domain)
  }
  values <- fda::eval.fd(grid, x)
  if (length(dim(values)) == 3) {
    values <- array_slice(values, variable)
  }
  values <- matrix(
    values, length(grid),
    dimnames = list(NULL, colnames(values))
  )
  new_curves(values, grid)
}

#' @rdname as_curves
#' @export
as_curves.fdata <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  data <- x[["data"]]
  if (!is.matrix(data) || !is.numeric(data)) {
    abort(
      "curves of class \"fdata\" must hold a numeric matrix `data`.",
      argument = "curves"
    )
  }
  m <- t(data)
  rownames(m) <- NULL
  new_curves(m, if (is.null(grid)) x[["argvals"]] else grid)
}

#' @rdname as_curves
#' @export
as_curves.funData <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  need_package("funData", "funData")
  argvals <- funData::argvals(x)
  if (length(argvals) != 1) {
    abort(
      sprintf(
        paste(
          "curves of class \"funData\" must be one-dimensional;",
          "these have %d dimensions."
        ),
        length(argvals)
      ),
      argument = "curves"
    )
  }
  values <- funData::X(x)
  m <- matrix(
    as.double(t(values)), ncol(values), nrow(values),
    dimnames = list(NULL, rownames(values))
  )
  new_curves(m, if (is.null(grid)) argvals[[1]] else grid)
}

#' @rdname as_curves
#' @export
as_curves.tf <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  need_package("tf", class(x)[1])
  if (inherits(x, "tfd_irreg")) {
    abort(
      paste(
        "curves of class \"tfd\" on irregular grids cannot be used as they",
        "are; evaluate them on a common grid first, for instance with",
        "tf::tfd(curves, arg = grid), or give grid."
      ),
      class = "data", argument = "curves"
    )
  }
  grid <- if (is.null(grid)) {
    as.double(tf::tf_arg(x))
  } else {
    check_evaluation_grid(grid, tf::tf_domain(x))
  }
  values <- tf::tf_evaluate(x, arg = grid)
  m <- matrix(
    as.double(unlist(values, use.names = FALSE)), length(grid), length(values),
    dimnames = list(NULL, names(x))
  )
  new_curves(m, grid)
}

need_package <- function(package, class) {
  if (!requireNamespace(package, quietly = TRUE)) {
    abort(
      sprintf(
        "curves of class \"%s\" need the %s package; install it with %s.",
        class, package, sprintf('install.packages("%s")', package)
      ),
      argument = "curves"
    )
  }
}

check_evaluation_grid <- function(grid, domain) {
  if (!is.numeric(grid) || length(grid) < 1 || any(!is.finite(grid)) ||
    any(grid < domain[1] | grid > domain[2])) {
    abort(
      sprintf(
        "grid must be finite numbers from %s to %s, the range of the curves.",
        format(domain[1]), format(domain[2])
      ),
      argument = "grid"
    )
  }
  as.double(grid)
}

# Arguments a method does not have are an error rather than ignored.
check_dots_empty <- function(x, ...) {
  given <- names(list(...))
  if (...length() > 0) {
    given <- if (is.null(given)) rep("", ...length()) else given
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

#' @rdname as_curves
#' @export
print.kestrova_curves <- function(x, ...) {
  grid <- curve_grid(x)
  cat(sprintf(
    "<kestrova_curves> %d curve%s on %d grid point%s from %s to %s\n",
    ncol(x), if (ncol(x) == 1) "" else "s",
    nrow(x), if (nrow(x) == 1) "" else "s",
    format(min(grid)), format(max(grid))
  ))
  print(curves_matrix(x), ...)
  invisible(x)
}

# A kestrova_curves object from a matrix (grid points x curves) whose
# dimnames carry grid labels and curve names.
new_curves <- function(x, grid = NULL) {
  if (nrow(x) < 1) {
    abort(
      "curves must have at least one grid point (row).",
      class = "data", argument = "curves"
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

na_actions <- c("interpolate", "drop_curves", "drop_points", "fail")

# A curve missing at more than this share of its grid points is dropped.
mostly_missing <- 0.5

# Missing and non-finite values, handled as `na_action` says. Returns the
# matrix to use (interpolated values filled in, dropped curves removed, NA
# wherever a value is still missing), `ok` (grid points without missing
# values, the ones the band is built on) and a report of what was done;
# warns once when anything was done.
apply_na_action <- function(x, grid, na_action) {
  G <- nrow(x)
  n <- ncol(x)
  report <- list(
    values = 0L, interpolated = 0L,
    curves_dropped = stats::setNames(integer(), character()),
    points_dropped = 0L, points = G, curves = n, na_action = na_action
  )
  # one pass without allocating for the usual case of complete curves (a
  # sum that overflows sends finite data the long way, with the same result)
  if (is.finite(sum(x))) {
    return(list(x = x, ok = rep(TRUE, G), report = report))
  }
  absent <- !is.finite(x)
  report$values <- sum(absent)
  if (!any(absent)) {
    return(list(x = x, ok = rep(TRUE, G), report = report))
  }
  if (na_action == "fail") {
    abort(
      sprintf(
        paste(
          "curves have %d missing or infinite value%s, in %d of %d curves,",
          "and na_action is \"fail\"."
        ),
        sum(absent), if (sum(absent) == 1) "" else "s",
        sum(colSums(absent) > 0), n
      ),
      class = "data", argument = "curves"
    )
  }
  x[absent] <- NA
  curve_names <- if (is.null(colnames(x))) as.character(seq_len(n)) else
    colnames(x)
  reasons <- rep(NA_character_, n)
  reasons[colMeans(absent) > mostly_missing] <- "mostly"
  ok <- rep(TRUE, G)
  keep <- is.na(reasons)
  if (na_action == "drop_curves") {
    reasons[keep & colSums(absent) > 0] <- "any"
  } else if (na_action == "drop_points") {
    ok <- rowSums(absent[, keep, drop = FALSE]) == 0
  } else {
    filled <- interpolate_gaps(x[, keep, drop = FALSE], grid)
    x[, keep] <- filled
    report$interpolated <- sum(absent[, keep]) - sum(is.na(filled))
    left <- is.na(filled)
    edge_curves <- which(keep)[colSums(left) > 0]
    edge_points <- rowSums(left) > 0
    if (length(edge_curves) * G < sum(edge_points) * sum(keep) &&
      sum(keep) - length(edge_curves) >= 2) {
      reasons[edge_curves] <- "edge"
    } else {
      ok <- !edge_points
    }
  }
  dropped <- which(!is.na(reasons))
  report$curves_dropped <- stats::setNames(dropped, curve_names[dropped])
  report$points_dropped <- sum(!ok)
  if (n - length(dropped) < 2) {
    abort(
      sprintf(
        paste(
          "curves must hold at least two curves (columns) with enough values;",
          "%d of %d are missing at more than half of the grid points%s."
        ),
        sum(reasons == "mostly", na.rm = TRUE), n,
        if (na_action == "drop_curves") {
          sprintf(" and %d more have missing values", sum(reasons == "any",
                                                          na.rm = TRUE))
        } else {
          ""
        }
      ),
      class = "data", argument = "curves"
    )
  }
  if (!any(ok)) {
    abort(
      paste(
        "Every grid point has a missing or infinite value in some curve,",
        "so there is nothing to build a band on."
      ),
      class = "data", argument = "curves"
    )
  }
  if (length(dropped) > 0 && is.null(colnames(x))) {
    # the curves keep their numbers, so that labels still say which they are
    colnames(x) <- curve_names
  }
  x <- x[, is.na(reasons), drop = FALSE]
  do.call(warn, c(list(missing_message(report, reasons, curve_names),
                       class = "missing"), report))
  list(x = x, ok = ok, report = report)
}

# Every curve (column) with its gaps inside the observed range filled by
# linear interpolation along the grid; gaps at the ends stay NA.
interpolate_gaps <- function(x, grid) {
  sorted <- order(grid)
  g <- grid[sorted]
  for (j in which(colSums(is.na(x)) > 0)) {
    y <- x[sorted, j]
    seen <- which(!is.na(y))
    if (length(seen) < 2) {
      next
    }
    gaps <- which(is.na(y))
    gaps <- gaps[gaps > seen[1] & gaps < seen[length(seen)]]
    if (length(gaps) == 0) {
      next
    }
    y[gaps] <- stats::approx(g[seen], y[seen], xout = g[gaps],
                             ties = mean)$y
    x[sorted, j] <- y
  }
  x
}

# One sentence saying what was done about missing values.
missing_message <- function(report, reasons, curve_names) {
  parts <- sprintf(
    "Missing or infinite values in the curves: %d of %d",
    report$values, report$points * report$curves
  )
  if (report$interpolated > 0) {
    parts <- c(parts, sprintf(
      "%d interpolated linearly along the grid", report$interpolated
    ))
  }
  why <- c(
    mostly = "missing at more than half of the grid points",
    any = "with missing values",
    edge = paste(
      "missing at the start or end of the grid,",
      "where no value can be interpolated"
    )
  )
  for (reason in names(why)) {
    hit <- which(reasons == reason)
    if (length(hit) > 0) {
      parts <- c(
        parts, paste(curve_list(curve_names[hit]), "dropped,", why[[reason]])
      )
    }
  }
  if (report$points_dropped > 0) {
    parts <- c(parts, sprintf(
      "%d of %d grid points left out of the band, which is NA there",
      report$points_dropped, report$points
    ))
  }
  paste0(paste(parts, collapse = "; "), ".")
}

curve_list <- function(curve_names) {
  if (length(curve_names) == 1) {
    return(paste("curve", curve_names))
  }
  shown <- utils::head(curve_names, 10)
  more <- length(curve_names) - length(shown)
  sprintf(
    "%d curves (%s%s)", length(curve_names), paste(shown, collapse = ", "),
    if (more > 0) sprintf(", and %d more", more) else ""
  )
}
