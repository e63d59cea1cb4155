#' Curves as kestrova uses them
#'
#' `as_curves()` is the one way data come into kestrova: every band function
#' calls it first. It returns a numeric matrix with one row per grid point and
#' one column per curve, of class `kestrova_curves`, with the grid as
#' attribute `"grid"`, curve names as column names and grid labels as row
#' names.
#'
#' @param x The curves.
#' @param ... Arguments of the methods.
#' @return A `kestrova_curves` matrix (grid points x curves).
#' @export
#' @examples
#' curves <- as_curves(matrix(datasets::nottem, nrow = 12))
#' dim(curves)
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

#' @rdname as_curves
#' @export
as_curves.kestrova_curves <- function(x, ...) {
  x
}

#' @param curves_in For a matrix: `"columns"` (the default) when each column
#'   is a curve and each row a grid point, `"rows"` when each row is a curve.
#' @param grid Grid points, one per grid point; by default row names (column
#'   names with `curves_in = "rows"`) that read as numbers, else
#'   `1, 2, ..., G`.
#' @rdname as_curves
#' @export
as_curves.matrix <- function(x, curves_in = c("columns", "rows"),
                             grid = NULL, ...) {
  curves_in <- check_choice(curves_in, c("columns", "rows"), "curves_in")
  if (!is.numeric(x)) {
    abort("curves must be a numeric matrix.", argument = "curves")
  }
  if (curves_in == "rows") {
    x <- t(x)
  }
  new_curves(x, grid)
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
  out <- matrix(as.double(x), nrow(x), ncol(x), dimnames = dimnames(x))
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

na_actions <- c("drop_points")

# Missing and non-finite values. Returns the matrix to use, `ok` (grid
# points without missing values, the ones the band is built on) and a report
# of what was done; warns once when anything was done.
apply_na_action <- function(x, na_action) {
  ok <- rowSums(!is.finite(x)) == 0
  if (!any(ok)) {
    abort(
      paste(
        "Every grid point has a missing or infinite value in some curve,",
        "so there is nothing to build a band on."
      ),
      class = "data", argument = "curves"
    )
  }
  report <- list(points_dropped = sum(!ok), points = length(ok))
  if (!all(ok)) {
    warn(
      sprintf(
        paste(
          "Grid points with a missing or infinite value in some curve:",
          "%d of %d; they are left out of the band, which is NA there."
        ),
        sum(!ok), length(ok)
      ),
      class = "missing",
      points_dropped = sum(!ok), points = length(ok)
    )
  }
  list(x = x, ok = ok, report = report)
}
