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

#' @param curves_in For a matrix, a wide data frame or an array: `"columns"`
#'   when each column is a curve and each row a grid point, `"rows"` when
#'   each row is a curve. Left out, the names of a matrix's (or an
#'   array's) dimensions tell, else the columns are the curves; for a data
#'   frame `NULL` (the default) lets the columns tell the layout (see *What
#'   it takes*). Giving it reads the data as said.
#' @rdname as_curves
#' @export
as_curves.matrix <- function(x, curves_in = c("columns", "rows"),
                             grid = NULL, verbose = NULL, ...) {
  check_dots_empty(x, ...)
  told <- !is.null(curves_in) && !identical(curves_in, c("columns", "rows"))
  if (told) {
    curves_in <- check_choice(curves_in, c("columns", "rows"), "curves_in")
  }
  if (!is.numeric(x)) {
    abort(paste(curves_arg(), "must be a numeric matrix."), argument = curves_arg())
  }
  if (!told) {
    curves_in <- matrix_layout(x, check_verbose(verbose))
  }
  if (curves_in == "rows") {
    x <- t(x)
  }
  with_axis_titles(new_curves(x, grid), x = names(dimnames(x))[1])
}

# --- telling the layout of a matrix -------------------------------------------

# How a matrix given without curves_in is read: "columns" (each column a
# curve) unless the names of its dimensions say that the rows are the
# curves. Where neither those names nor grid labels on the rows (numbers,
# dates, month names) settle it, one message says how it was read and how
# to read it the other way.
matrix_layout <- function(x, verbose) {
  dims <- names(dimnames(x))
  by_names <- layout_from_dim_names(dims)
  if (!is.null(by_names)) {
    if (by_names == "rows") {
      say_layout(verbose, sprintf(
        paste(
          "Read the matrix as %d curves, one per row: its dimensions are",
          "named \"%s\" (the curves) and \"%s\" (the grid); give",
          "curves_in = \"columns\" if each column is a curve."
        ),
        nrow(x), dims[1], dims[2]
      ))
    }
    return(by_names)
  }
  if (rows_label_grid(rownames(x), colnames(x))) {
    return("columns")
  }
  say_layout(verbose, sprintf(
    paste(
      "Read the %d x %d matrix as %d curves, one per column, on %d grid",
      "points; give curves_in = \"rows\" if each row is a curve",
      "(verbose = FALSE keeps this quiet)."
    ),
    nrow(x), ncol(x), ncol(x), nrow(x)
  ))
  "columns"
}

# "columns" or "rows" from the names of a matrix's dimensions, or NULL when
# they do not tell: the dimension named like an id ("curve", "subject",
# "station", ...) holds the curves, the one named like an argument ("age",
# "time", "wavelength", ...) the grid; of two units of time the finer is
# the grid ("month" within "year", "hour" within "day").
layout_from_dim_names <- function(dims) {
  if (length(dims) != 2) {
    return(NULL)
  }
  rank <- vapply(dims, grid_rank, numeric(1))
  if (all(is.na(rank))) {
    return(NULL)
  }
  # an unknown name is the grid against a curve name, the curves against a
  # grid name
  rank[is.na(rank)] <- 100
  if (rank[1] == rank[2]) {
    return(NULL)
  }
  if (rank[1] < rank[2]) "columns" else "rows"
}

# How much a dimension's name says "grid": 0 for an argument name, the
# size of the unit for units of time (second 1 to year 7), Inf for a name
# of curves, NA for anything else.
grid_rank <- function(name) {
  if (is.null(name) || is.na(name) || !nzchar(name)) {
    return(NA_real_)
  }
  if (is_id_name(name)) {
    return(Inf)
  }
  stem <- tolower(sub("[._ ].*$", "", name))
  if (stem %in% names(time_unit_ranks)) {
    return(time_unit_ranks[[stem]])
  }
  if (is_grid_name(name)) 0 else NA_real_
}

time_unit_ranks <- c(
  second = 1, seconds = 1, minute = 2, minutes = 2, hour = 3, hours = 3,
  day = 4, days = 4, doy = 4, date = 4, dates = 4, week = 5, weeks = 5,
  month = 6, months = 6, year = 7, years = 7
)

# Do the row names label grid points and the column names not? Dates,
# times and month names on the rows settle it unless the columns carry such
# labels too; numbers on the rows unless the columns are numbers or such
# labels as well.
rows_label_grid <- function(rows, columns) {
  if (is.null(rows)) {
    return(FALSE)
  }
  numbers <- function(names) {
    !is.null(names) && all(is.finite(suppressWarnings(as.numeric(names))))
  }
  # (numbers such as years are numbers here, not times of day)
  labels <- function(names) {
    !is.null(names) && !numbers(names) && looks_like_grid_labels(names)
  }
  if (labels(rows)) {
    return(!labels(columns))
  }
  numbers(rows) && !numbers(columns) && !labels(columns)
}

# The message of how a matrix was read, of class "kestrova_message_layout"
# (so that it can be muffled alone).
say_layout <- function(verbose, text) {
  if (verbose) {
    message(structure(
      class = c("kestrova_message_layout", "kestrova_message", "message", "condition"),
      list(message = paste0(text, "\n"), call = NULL)
    ))
  }
}

#' @param variable For a 3-d array or a multivariate `fd`: the variable (a
#'   slice of the third dimension) to use, by number or name. Needed when
#'   there is more than one.
#' @rdname as_curves
#' @export
as_curves.array <- function(x, variable = NULL,
                            curves_in = c("columns", "rows"), grid = NULL,
                            verbose = NULL, ...) {
  check_dots_empty(x, ...)
  if (length(dim(x)) != 3) {
    abort(
      paste(
        paste(curves_arg(), "as an array must have three dimensions"),
        "(grid points x curves x variables); give a matrix for one variable."
      ),
      argument = curves_arg()
    )
  }
  as_curves.matrix(
    array_slice(x, variable),
    curves_in = curves_in, grid = grid, verbose = verbose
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
#'   For a data frame with several columns of `tf` functions, `value` names
#'   the one to use.
#' @param verbose Say in one message how a data frame, a matrix whose
#'   layout nothing settles (or an irregular `tfd`) was read. `NULL` (the default) takes the option
#'   `kestrova.verbose`, `TRUE` when unset; set
#'   `options(kestrova.verbose = FALSE)` to keep every reading quiet.
#' @rdname as_curves
#' @export
as_curves.data.frame <- function(x, id = NULL, arg = NULL, value = NULL,
                                 curves_in = NULL, grid = NULL,
                                 verbose = NULL, ...) {
  check_dots_empty(x, ...)
  verbose <- check_verbose(verbose)
  functions <- function_columns(x)
  if (length(functions) > 0) {
    return(function_column_curves(x, functions, value, grid, verbose))
  }
  if (!is.null(id) || !is.null(value)) {
    return(long_curves(x, id, arg, value, grid))
  }
  if (!is.null(curves_in)) {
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
    return(column_curves(x, arg, grid))
  }
  if (!is.null(arg)) {
    return(column_curves(x, arg, grid))
  }
  read_layout(x, grid, verbose)
}

# --- telling the layout of a data frame ---------------------------------------

# Column names that name a grid, and column names that name curves (the id
# column of a long or row-wise table), each alone or with a suffix such as
# "age_years" or "subject.id".
grid_name_pattern <- paste0(
  "^(age|ages|time|times|t|arg|args|argvals|x|grid|point|points|day|days|",
  "doy|week|weeks|month|months|hour|hours|minute|minutes|second|seconds|",
  "year|years|date|dates|wavelength|wavelengths|frequency|freq|position|",
  "distance|depth|s)([._ ].*)?$"
)
id_name_pattern <- paste0(
  "^(id|ids|subject|subj|child|patient|person|individual|curve|case|unit|",
  "station|sample|series|name|label|key)([._ ].*)?$|[._]id$"
)

is_grid_name <- function(name) grepl(grid_name_pattern, name, ignore.case = TRUE)
is_id_name <- function(name) grepl(id_name_pattern, name, ignore.case = TRUE)

# A data frame given without id, arg, value or curves_in: read in the layout
# its columns show, saying so, or refused with an error naming the argument
# that settles it.
read_layout <- function(x, grid, verbose) {
  long <- long_roles(x)
  if (!is.null(long)) {
    curves <- long_curves(x, long$id, long$arg, long$value, grid)
    say_reading(verbose, sprintf(
      paste(
        "Read the data frame as a long table: %d curves (column \"%s\",",
        "in sorted order) at %d values of \"%s\", values from \"%s\";",
        "give id, arg and value to read it otherwise."
      ),
      ncol(curves), long$id, nrow(curves), long$arg, long$value
    ))
    return(curves)
  }
  check_irregular_long(x)
  check_numbers_as_text(x)
  check_not_long(x)
  grid_column <- grid_column_of(x)
  if (!is.null(grid_column)) {
    curves <- column_curves(x, grid_column, grid)
    say_reading(verbose, sprintf(
      paste(
        "Read column \"%s\" as the grid (%d points from %s to %s) and the",
        "other %d columns as curves; give curves_in = \"columns\" to read",
        "\"%s\" as a curve."
      ),
      grid_column, nrow(curves), format(min(x[[grid_column]])),
      format(max(x[[grid_column]])), ncol(curves), grid_column
    ))
    return(curves)
  }
  row_id <- row_id_column(x)
  if (!is.null(row_id)) {
    curves <- row_curves(x, grid, row_id)
    say_reading(verbose, sprintf(
      paste(
        "Read the data frame as %d curves, one per row, named by column",
        "\"%s\", on the grid %s to %s from the column names; give",
        "curves_in = \"columns\" if each column is a curve."
      ),
      ncol(curves), row_id, format(min(curve_grid(curves))),
      format(max(curve_grid(curves)))
    ))
    return(curves)
  }
  curves <- column_curves(x, NULL, grid)
  labels <- ncol(x) > 0 && !is_number_column(x[[1]])
  say_reading(verbose, sprintf(
    paste(
      "Read the data frame as %d curves, one per column, on %d grid",
      "points%s; give curves_in = \"rows\" if each row is a curve%s."
    ),
    ncol(curves), nrow(curves),
    if (labels) sprintf(" labelled by column \"%s\"", names(x)[1]) else "",
    if (labels) "" else ", or arg to name a grid column"
  ))
  curves
}

say_reading <- function(verbose, text) {
  if (verbose) {
    message(text)
  }
}

check_verbose <- function(verbose) {
  if (is.null(verbose)) {
    verbose <- package_option("verbose", TRUE)
  }
  check_flag(verbose, "verbose")
}

# The roles of the columns of a three-column long table (id, arg, value), or
# NULL when the data frame is not one. A long table has an id column (text,
# factor, dates or whole numbers) and an argument column (numbers or dates)
# that both repeat their values, one row per id and argument, and a numeric
# value column. When more than one assignment of the roles fits, the column
# names decide; when they do not, it is an error.
long_roles <- function(x) {
  if (ncol(x) != 3 || nrow(x) < 4) {
    return(NULL)
  }
  roles <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2),
                c(3, 2, 1))
  fits <- Filter(function(r) long_roles_fit(x, r), roles)
  if (length(fits) == 0) {
    return(NULL)
  }
  columns <- names(x)
  score <- vapply(fits, function(r) {
    is_id_name(columns[r[1]]) + is_grid_name(columns[r[2]]) +
      !is_number_column(x[[r[1]]])
  }, double(1))
  best <- which(score == max(score))
  if (length(best) == 1 && score[best] > 0) {
    r <- columns[fits[[best]]]
    return(list(id = r[1], arg = r[2], value = r[3]))
  }
  abort(
    sprintf(
      paste(
        "The data frame looks like a long table (one row per curve and",
        "argument), but which of its columns %s holds the curve, the",
        "argument and the value cannot be told; give id, arg and value,",
        "or curves_in = \"columns\" if each column is a curve."
      ),
      paste0('"', columns, '"', collapse = ", ")
    ),
    class = "data", argument = "id"
  )
}

long_roles_fit <- function(x, roles) {
  id <- x[[roles[1]]]
  arg <- x[[roles[2]]]
  value <- x[[roles[3]]]
  id_ok <- (is.character(id) || is.factor(id) ||
    inherits(id, c("Date", "POSIXt")) ||
    (is_number_column(id) && is_whole_number_vector(id)))
  arg_ok <- (is.numeric(arg) && !is.factor(arg)) ||
    inherits(arg, c("Date", "POSIXt"))
  if (!id_ok || !arg_ok || !is.numeric(value) || is.factor(value) ||
    anyNA(id) || anyNA(arg)) {
    return(FALSE)
  }
  ids <- length(unique(id))
  ids >= 2 && ids < length(id) && anyDuplicated(arg) > 0 &&
    anyDuplicated(data.frame(id, arg)) == 0
}

is_whole_number_vector <- function(x) {
  is.numeric(x) && !anyNA(x) && all(is.finite(x)) && all(x == round(x))
}

# A three-column table whose curves are each observed at arguments of their
# own: an id column (each curve's rows together, or three rows or more per
# curve), an argument column increasing within every curve and a numeric
# value column, but no argument shared by the curves, so it is no long
# table on one grid (see long_roles()). Read as columns it would be three
# curves; refused.
check_irregular_long <- function(x) {
  if (ncol(x) != 3 || nrow(x) < 4) {
    return(invisible())
  }
  roles <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2),
                c(3, 2, 1))
  for (r in roles) {
    if (irregular_long_fit(x, r)) {
      columns <- names(x)[r]
      abort(
        sprintf(
          paste(
            "The data frame looks like a long table of %d curves (column",
            "\"%s\") each observed at values of \"%s\" of its own, with",
            "no grid shared by the curves; interpolate the curves to a",
            "common grid first (for instance with stats::approx()), or give",
            "curves_in = \"columns\" if each column is a curve."
          ),
          length(unique(x[[r[1]]])), columns[1], columns[2]
        ),
        class = "data", argument = "arg"
      )
    }
  }
  invisible()
}

irregular_long_fit <- function(x, roles) {
  id <- x[[roles[1]]]
  arg <- x[[roles[2]]]
  value <- x[[roles[3]]]
  id_ok <- is.character(id) || is.factor(id) ||
    (is_number_column(id) && is_whole_number_vector(id))
  if (!id_ok || !is.numeric(arg) || is.factor(arg) || !is.numeric(value) ||
    is.factor(value) || anyNA(id) || anyNA(arg)) {
    return(FALSE)
  }
  key <- as.character(id)
  sizes <- table(key)
  blocked <- length(rle(key)$values) == length(sizes)
  increasing <- all(vapply(
    split(arg, key), function(a) all(diff(a) > 0), logical(1)
  ))
  # each curve's rows together, or at least three rows per curve, their
  # arguments increasing; and no argument shared by two curves
  length(sizes) >= 2 && all(sizes >= 2) && increasing &&
    (blocked || all(sizes >= 3)) && anyDuplicated(arg) == 0
}

# A column of numbers stored as text (after a first column of labels or
# names) is a curve read wrongly from a file: refused with the cause.
check_numbers_as_text <- function(x) {
  for (name in names(x)[-1]) {
    column <- x[[name]]
    if (!is.character(column) && !is.factor(column)) {
      next
    }
    text <- trimws(as.character(column))
    given <- !is.na(text) & nzchar(text)
    # (an id column of a long table repeats few values, a curve's values
    # are mostly different)
    if (any(given) && length(unique(text[given])) > sum(given) / 2 &&
      all(is.finite(suppressWarnings(as.numeric(text[given]))))) {
      abort(
        sprintf(
          paste(
            "Column \"%s\" holds numbers stored as text; convert it",
            "with as.numeric() (a file read with a stray character in that",
            "column does this)."
          ),
          name
        ),
        class = "data", argument = curves_arg()
      )
    }
  }
  invisible()
}

# A column of text repeating some of its values belongs to a long table with
# more than three columns: refused rather than read as grid labels.
check_not_long <- function(x) {
  for (name in names(x)) {
    column <- x[[name]]
    if ((is.character(column) || is.factor(column)) &&
      length(unique(column)) >= 2 && anyDuplicated(column) > 0) {
      abort(
        sprintf(
          paste(
            "Column \"%s\" repeats its values, as the id column of a long",
            "table does; give id, arg and value to read a long table, or",
            "curves_in = \"columns\" if it holds grid labels."
          ),
          name
        ),
        class = "data", argument = "id"
      )
    }
  }
}

# The one numeric column named like a grid whose values strictly increase,
# or NULL. Two such columns are an error.
grid_column_of <- function(x) {
  found <- names(x)[vapply(names(x), function(name) {
    column <- x[[name]]
    is_grid_name(name) && is.numeric(column) && !is.factor(column) &&
      length(column) >= 2 && all(is.finite(column)) &&
      all(diff(column) > 0)
  }, logical(1))]
  if (length(found) > 1) {
    abort(
      sprintf(
        paste(
          "Columns %s could each be the grid; give arg = the name of the",
          "one that is."
        ),
        paste0('"', found, '"', collapse = " and ")
      ),
      class = "data", argument = "arg"
    )
  }
  if (length(found) == 1) found else NULL
}

# The id column of a table with one curve per row, or NULL: the first
# column holds the curve names (text, or whole numbers in a column named
# like an id, all different) and the other column names read as grid values.
# A first column that reads as grid labels (dates, times, months) leaves the
# layout open, and so do numeric columns all named by numbers: both are
# errors.
row_id_column <- function(x) {
  if (ncol(x) < 2 || !names_read_as_numbers(names(x)[-1])) {
    return(NULL)
  }
  first <- x[[1]]
  name <- names(x)[1]
  if (!is_number_column(first)) {
    if (!looks_like_grid_labels(first)) {
      return(name)
    }
    abort(
      sprintf(
        paste(
          "Column \"%s\" reads as grid labels and the other column names",
          "read as grid values, so whether each row or each column is a",
          "curve cannot be told; give curves_in = \"rows\" or \"columns\"."
        ),
        name
      ),
      class = "data", argument = "curves_in"
    )
  }
  if (is_id_name(name) && is_whole_number_vector(first) &&
    !anyDuplicated(first)) {
    return(name)
  }
  if (names_read_as_numbers(names(x)) && ncol(x) >= 2) {
    abort(
      paste(
        "The column names all read as numbers, which may be the grid (one",
        "curve per row) or the names of the curves (one per column); give",
        "curves_in = \"rows\" or \"columns\"."
      ),
      class = "data", argument = "curves_in"
    )
  }
  NULL
}

names_read_as_numbers <- function(columns) {
  length(columns) >= 1 &&
    all(is.finite(suppressWarnings(as.numeric(
      sub("^X(?=[-+.]?[0-9])", "", columns, perl = TRUE)
    ))))
}

# Dates, times of day and month names are the labels of grid points rather
# than the names of curves.
looks_like_grid_labels <- function(values) {
  if (inherits(values, c("Date", "POSIXt"))) {
    return(TRUE)
  }
  text <- trimws(as.character(values))
  months <- paste0(
    "^(", paste(month.abb, collapse = "|"), ")[a-z]*\\.?([ ._-]?[0-9]{1,2})?$"
  )
  all(grepl(months, text, ignore.case = TRUE)) ||
    !is.null(label_times(text))
}

# --- columns of functions ------------------------------------------------------

function_columns <- function(x) {
  names(x)[vapply(x, inherits, logical(1), "tf")]
}

# A data frame with a column of tf functions (as tf keeps them): that
# column's curves, named by a first column of text or factor.
function_column_curves <- function(x, functions, value, grid, verbose) {
  if (!is.null(value)) {
    column <- check_column(x, value, "value")
    if (!column %in% functions) {
      abort(
        sprintf(
          "value must name a column of functions: %s.",
          paste0('"', functions, '"', collapse = ", ")
        ),
        argument = "value"
      )
    }
  } else if (length(functions) > 1) {
    abort(
      sprintf(
        paste(
          "The data frame holds %d columns of functions (%s); give value =",
          "the name of the one to use."
        ),
        length(functions), paste0('"', functions, '"', collapse = ", ")
      ),
      argument = "value"
    )
  } else {
    column <- functions
  }
  f <- x[[column]]
  first <- if (ncol(x) > 1) x[[1]] else NULL
  named_by <- NULL
  if (!is.null(first) && (is.character(first) || is.factor(first)) &&
    !anyNA(first) && !anyDuplicated(first)) {
    names(f) <- as.character(first)
    named_by <- names(x)[1]
  }
  curves <- as_curves.tf(f, grid = grid, verbose = verbose)
  say_reading(verbose, sprintf(
    "Read column \"%s\" of class \"%s\" as %d curves%s.",
    column, if (inherits(f, "tfd")) "tfd" else "tfb", ncol(curves),
    if (is.null(named_by)) "" else sprintf(", named by column \"%s\"",
                                           named_by)
  ))
  curves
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

# A wide data frame with one curve per row, named by the column `id_column`
# or else by a first column that is not numeric.
row_curves <- function(x, grid, id_column = NULL) {
  columns <- names(x)
  curve_names <- if (.row_names_info(x) > 0) rownames(x) else NULL
  if (is.null(id_column) && ncol(x) > 0 && !is_number_column(x[[1]])) {
    id_column <- columns[1]
  }
  if (!is.null(id_column)) {
    curve_names <- as.character(x[[id_column]])
    columns <- setdiff(columns, id_column)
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
          paste(curves_arg(), "must have numeric columns only, besides a first column"),
          "of grid labels; %s %s not numeric."
        ),
        paste0('"', names(x)[bad], '"', collapse = ", "),
        if (sum(bad) == 1) "is" else "are"
      ),
      argument = curves_arg()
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
  curve_ids <- sorted_ids(ids)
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
  curve_index <- match(id_text(ids), curve_ids)
  # the position of each value in the G x n matrix, a number: exact below
  # 2^53 cells, and found twice far faster than rows of a two-column matrix
  cell <- (curve_index - 1) * as.double(length(points)) + point_index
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
  check_aligned(tabulate(curve_index, length(curve_ids)), length(points), arg)
  if (!is.null(found$labels)) {
    rownames(m) <- found$labels[match(points, found$grid)]
  }
  with_axis_titles(
    new_curves(m, if (is.null(grid)) points else grid), x = arg, y = value
  )
}

# The curves of a long table in an order that does not depend on the order
# of its rows: the levels of a factor, else sorted (numbers and dates by
# value, text with the numbers in it compared as numbers: "boy2" before
# "boy10").
sorted_ids <- function(ids) {
  if (is.factor(ids)) {
    return(levels(droplevels(ids)))
  }
  if (is.numeric(ids) || inherits(ids, c("Date", "POSIXt"))) {
    return(id_text(sort(unique(ids))))
  }
  text <- unique(as.character(ids))
  text[order(natural_key(text), text, method = "radix")]
}

id_text <- function(ids) {
  if (inherits(ids, c("Date", "POSIXt"))) format(ids) else as.character(ids)
}

# Text with every run of digits padded to 20 digits, so that sorting the
# keys sorts the numbers in the text by value.
natural_key <- function(text) {
  runs <- gregexpr("[0-9]+", text)
  digits <- regmatches(text, runs)
  regmatches(text, runs) <- lapply(digits, function(d) {
    paste0(strrep("0", pmax(0, 20 - nchar(d))), d)
  })
  text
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
# `counts` holds the number of rows of each curve (each at its own argument),
# `G` the number of arguments.
check_aligned <- function(counts, G, arg) {
  d <- c(G, length(counts))
  sparse <- (G - counts) / G > mostly_missing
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
    abort(paste(curves_arg(), "must be a numeric time series."), argument = curves_arg())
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
    abort(paste(curves_arg(), "must be a numeric time series."), argument = curves_arg())
  }
  if (!is_whole_number(f) || f < 2) {
    abort(
      paste(
        paste(curves_arg(), "as a time series need a whole frequency of at least 2"),
        "(such as 12 for monthly data) to be cut into one curve per cycle;",
        "give a matrix otherwise."
      ),
      argument = curves_arg()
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
  curves <- new_curves(m, if (is.null(grid)) as.double(seq_len(f)) else grid)
  # one curve per cycle: the curves are in time order
  attr(curves, "time_ordered") <- TRUE
  curves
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
as_curves.fd <- function(x, grid = NULL, variable = NULL, ...,
                         derivative = 0) {
  check_dots_empty(x, ...)
  derivative <- check_derivative(derivative)
  need_package("fda", "fd")
  domain <- x$basis$rangeval
  if (!is.numeric(domain) || length(domain) != 2 ||
    any(!is.finite(domain)) || domain[1] >= domain[2]) {
    abort(
      paste(
        paste(curves_arg(), "of class \"fd\" need a usable range: basis$rangeval must be"),
        "two increasing finite numbers."
      ),
      class = "data", argument = curves_arg()
    )
  }
  grid <- if (is.null(grid)) {
    seq(domain[1], domain[2], length.out = 101)
  } else {
    check_evaluation_grid(grid, domain)
  }
  values <- fda::eval.fd(grid, x, Lfdobj = derivative)
  value_title <- fd_title(x$fdnames, 3)
  if (length(dim(values)) == 3) {
    value_title <- variable_title(x$fdnames, variable, dim(values)[3])
    values <- array_slice(values, variable)
  }
  values <- matrix(
    values, length(grid),
    dimnames = list(NULL, colnames(values))
  )
  curves <- with_axis_titles(
    new_curves(values, grid),
    x = unless_filler(fd_title(x$fdnames, 1), "time"),
    y = unless_filler(value_title, c("values", "value"))
  )
  derivative_titles(curves, curve_axis_titles(curves), derivative)
}

# The title of element `k` of an fd object's `fdnames` (1 the argument, 3
# the values): the element itself when it is one text, else its name (an
# element of labels, such as day names, is named by its title).
fd_title <- function(fdnames, k) {
  if (!is.list(fdnames) || length(fdnames) < k) {
    return(NULL)
  }
  element <- fdnames[[k]]
  if (is.character(element) && length(element) == 1) {
    return(element)
  }
  name <- names(fdnames)[k]
  # names fda gives the elements when nobody named them
  if (is.null(name) || name %in% c("", "args", "reps", "funs")) NULL else name
}

# The name of the variable picked from a multivariate fd: its entry in the
# names of the values in `fdnames`, one per variable; NULL for fda's filler
# ("values 1", "values 2", ...).
variable_title <- function(fdnames, variable, count) {
  names <- if (is.list(fdnames) && length(fdnames) >= 3) fdnames[[3]]
  if (is.null(variable) && count == 1) {
    variable <- 1
  }
  if (!is.character(names) || length(names) != count ||
    !is_whole_number(variable) || length(variable) != 1 ||
    variable < 1 || variable > count) {
    return(NULL)
  }
  title <- names[[variable]]
  if (grepl("^values [0-9]+$", title)) NULL else title
}

#' @rdname as_curves
#' @export
as_curves.fdata <- function(x, grid = NULL, ...) {
  check_dots_empty(x, ...)
  data <- x[["data"]]
  if (!is.matrix(data) || !is.numeric(data)) {
    abort(
      paste(curves_arg(), "of class \"fdata\" must hold a numeric matrix `data`."),
      argument = curves_arg()
    )
  }
  m <- t(data)
  rownames(m) <- NULL
  curves <- new_curves(m, if (is.null(grid)) x[["argvals"]] else grid)
  titles <- x[["names"]]
  with_axis_titles(
    curves,
    x = unless_filler(titles[["xlab"]], "t"),
    y = unless_filler(titles[["ylab"]], "X(t)")
  )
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
          paste(curves_arg(), "of class \"funData\" must be one-dimensional;"),
          "these have %d dimensions."
        ),
        length(argvals)
      ),
      argument = curves_arg()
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
as_curves.tf <- function(x, grid = NULL, verbose = NULL, ...) {
  check_dots_empty(x, ...)
  need_package("tf", class(x)[1])
  irregular <- inherits(x, "tfd_irreg")
  if (irregular && is.null(grid)) {
    domain <- tf::tf_domain(x)
    abort(
      sprintf(
        paste(
          paste(curves_arg(), "of class \"tfd\" on irregular grids need grid, the points"),
          "to interpolate them at, such as grid = seq(%s, %s, length.out =",
          "101)."
        ),
        format(domain[1]), format(domain[2])
      ),
      class = "data", argument = "grid"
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
  if (irregular) {
    say_reading(check_verbose(verbose), sprintf(
      paste(
        "Interpolated the %d irregular \"tfd\" curves at the %d points of",
        "grid, as their evaluator does; outside the range of a curve's own",
        "arguments its values are missing."
      ),
      ncol(m), length(grid)
    ))
  }
  new_curves(m, grid)
}

need_package <- function(package, class) {
  if (!requireNamespace(package, quietly = TRUE)) {
    abort(
      sprintf(
        paste(curves_arg(), "of class \"%s\" need the %s package; install it with %s."),
        class, package, sprintf('install.packages("%s")', package)
      ),
      argument = curves_arg()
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

na_actions <- c("interpolate", "drop_curves", "drop_points", "fail")

# A curve missing at more than this share of its grid points is dropped.
mostly_missing <- 0.5

# Missing and non-finite values, handled as `na_action` says. Returns the
# matrix to use (interpolated values filled in, dropped curves removed, NA
# wherever a value is still missing), `ok` (grid points without missing
# values, the ones the band is built on) and a report of what was done;
# warns once when anything was done. Complete curves are returned as they
# are; otherwise the matrix is copied once, the kept curves only, and the
# curves with missing values are filled in that copy one at a time.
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
  counts <- missing_counts(x)
  report$values <- sum(counts)
  if (report$values == 0) {
    return(list(x = x, ok = rep(TRUE, G), report = report))
  }
  if (na_action == "fail") {
    abort(
      sprintf(
        paste(
          paste(curves_arg(), "have %d missing or infinite value%s, in %d of %d curves,"),
          "and na_action is \"fail\"."
        ),
        report$values, if (report$values == 1) "" else "s",
        sum(counts > 0), n
      ),
      class = "data", argument = curves_arg()
    )
  }
  curve_names <- if (is.null(colnames(x))) as.character(seq_len(n)) else
    colnames(x)
  reasons <- rep(NA_character_, n)
  reasons[counts / G > mostly_missing] <- "mostly"
  ok <- rep(TRUE, G)
  keep <- is.na(reasons)
  gapped <- which(keep & counts > 0)
  if (na_action == "drop_curves") {
    reasons[gapped] <- "any"
  } else if (na_action == "drop_points") {
    for (j in gapped) {
      ok[!is.finite(x[, j])] <- FALSE
    }
  } else {
    # what interpolation leaves missing: the values before the first and
    # after the last value of a curve along the grid
    sorted <- order(grid)
    edge_points <- rep(FALSE, G)
    edge_curves <- integer()
    left <- 0
    # a grid point that no kept curve observes has no value to interpolate
    # from: it is left out, not filled from its neighbours
    empty <- rowSums(is.finite(x[, keep, drop = FALSE])) == 0
    for (j in gapped) {
      outside <- edge_gaps(!is.finite(x[sorted, j]))
      if (any(outside)) {
        edge_points[sorted[outside]] <- TRUE
        edge_curves <- c(edge_curves, j)
        left <- left + sum(outside)
      }
      left <- left + sum(empty[sorted] & !outside)
    }
    report$interpolated <- as.integer(sum(counts[gapped]) - left)
    report$points_unobserved <- sum(empty)
    if (length(edge_curves) * G < sum(edge_points) * sum(keep) &&
      sum(keep) - length(edge_curves) >= 2) {
      reasons[edge_curves] <- "edge"
    } else {
      ok <- !edge_points
    }
    ok <- ok & !empty
  }
  dropped <- which(!is.na(reasons))
  report$curves_dropped <- stats::setNames(dropped, curve_names[dropped])
  report$points_dropped <- sum(!ok)
  if (n - length(dropped) < 2) {
    abort(
      sprintf(
        paste(
          paste(curves_arg(), "must hold at least two curves (columns) with enough values;"),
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
      class = "data", argument = curves_arg()
    )
  }
  if (!any(ok)) {
    abort(
      paste(
        "Every grid point has a missing or infinite value in some curve,",
        "so there is nothing to build a band on."
      ),
      class = "data", argument = curves_arg()
    )
  }
  kept <- which(is.na(reasons))
  # the one copy: the kept curves
  out <- x[, kept, drop = FALSE]
  if (length(dropped) > 0 && is.null(colnames(x))) {
    # the curves keep their numbers, so that labels still say which they are
    colnames(out) <- curve_names[kept]
  }
  for (k in which(counts[kept] > 0)) {
    y <- out[, k]
    y[!is.finite(y)] <- NA
    if (na_action == "interpolate") {
      y <- interpolate_gaps(y, grid, sorted)
      y[empty] <- NA
    }
    out[, k] <- y
  }
  do.call(warn, c(list(missing_message(report, reasons, curve_names),
                       class = "missing"), report))
  list(x = out, ok = ok, report = report)
}

# The number of missing or non-finite values of every curve (column), found
# by blocks of columns so that no G x n copy is made.
missing_counts <- function(x, block = 2^16) {
  n <- ncol(x)
  counts <- integer(n)
  per_block <- max(1L, as.integer(block %/% max(1L, nrow(x))))
  for (first in seq.int(1L, n, by = per_block)) {
    columns <- seq.int(first, min(n, first + per_block - 1L))
    counts[columns] <- as.integer(
      colSums(!is.finite(x[, columns, drop = FALSE]))
    )
  }
  counts
}

# Which of the missing values `absent` of a curve (in grid order) lie before
# its first or after its last value, where no value can be interpolated.
edge_gaps <- function(absent) {
  seen <- which(!absent)
  if (length(seen) == 0) {
    return(absent)
  }
  position <- seq_along(absent)
  absent & (position < seen[1] | position > seen[length(seen)])
}

# A curve `y` (missing values NA) with its gaps inside the observed range
# filled by linear interpolation along the grid (`sorted`: the grid's
# order); gaps at the ends stay NA.
interpolate_gaps <- function(y, grid, sorted = order(grid)) {
  g <- grid[sorted]
  y_sorted <- y[sorted]
  seen <- which(!is.na(y_sorted))
  if (length(seen) < 2) {
    return(y)
  }
  gaps <- which(is.na(y_sorted))
  gaps <- gaps[gaps > seen[1] & gaps < seen[length(seen)]]
  if (length(gaps) == 0) {
    return(y)
  }
  y_sorted[gaps] <- stats::approx(g[seen], y_sorted[seen], xout = g[gaps],
                                  ties = mean)$y
  y[sorted] <- y_sorted
  y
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
    unobserved <- report$points_unobserved
    parts <- c(parts, sprintf(
      "%d of %d grid points left out of the band, which is NA there%s",
      report$points_dropped, report$points,
      if (isTRUE(unobserved > 0)) {
        sprintf(
          " (%s missing in every curve)",
          if (unobserved == report$points_dropped) "each" else unobserved
        )
      } else {
        ""
      }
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
