# Curves from matrices, arrays and time series, and the rules that tell
# which dimension of a matrix holds the curves.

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
