# Curves from the objects of the functional-data packages: fd (fda),
# fdata (fda.usc), funData (funData) and tfd/tfb (tf), evaluated or read on
# a grid; the packages are needed only when such an object is given.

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
