# Curves from data frames: the as_curves() method, the rules that tell the
# layout of a data frame from its columns, and wide tables (one curve per
# column or per row). Long tables are read in R/curves-long.R.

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
