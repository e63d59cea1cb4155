#' @section Derivatives:
#' `derivative = 1` or `2` gives the first or second derivative of the
#' curves on the same grid, so every band takes it through `...`
#' (`confidence_band(curves, derivative = 1)`). `fd` objects (and fda's
#' `fdSmooth` and `fdPar`) are differentiated exactly by [fda::eval.fd()]
#' with `Lfdobj = derivative`; data by finite differences on the grid,
#' which may be unevenly spaced: at an inner point the derivative of the
#' parabola through the point and its two neighbours (the central
#' difference on an even grid), at the ends the one-sided difference for
#' the first derivative and the nearest inner point's value for the
#' second. Differences of noisy data are noisier still: smooth the curves
#' first. A missing value spreads to its neighbours' derivatives. The grid
#' must increase, with at least two points (three for `derivative = 2`).
#'
#' @param derivative `0` (the curves themselves, the default), `1` or `2`:
#'   the derivative of the curves to return.
#' @rdname as_curves
#' @name as_curves
NULL

# The order of a derivative: 0, 1 or 2.
check_derivative <- function(derivative) {
  if (!is_whole_number(derivative) || !derivative %in% 0:2) {
    abort(
      "derivative must be 0 (the curves), 1 or 2.",
      argument = "derivative"
    )
  }
  as.integer(derivative)
}

# The derivative of a kestrova_curves object of the given order, by finite
# differences on its grid, with its names, time order and axis titles.
differentiate_curves <- function(curves, derivative) {
  derivative <- check_derivative(derivative)
  if (derivative == 0) {
    return(curves)
  }
  grid <- curve_grid(curves)
  check_derivative_grid(grid, derivative)
  values <- finite_difference(curves_matrix(curves), grid, derivative)
  result <- new_curves(values, grid)
  attr(result, "time_ordered") <- attr(curves, "time_ordered", exact = TRUE)
  derivative_titles(result, curve_axis_titles(curves), derivative)
}

check_derivative_grid <- function(grid, derivative) {
  if (length(grid) < derivative + 1 || any(diff(grid) <= 0)) {
    abort(
      sprintf(
        paste(
          "derivative = %d needs curves on an increasing grid of at least",
          "%d points."
        ),
        derivative, derivative + 1
      ),
      class = "data", argument = "derivative"
    )
  }
  invisible(grid)
}

# Finite differences of order 1 or 2 of the curves `x` (G x n) on an
# increasing `grid`: the weights of each inner grid point and its two
# neighbours (difference_weights()), applied row by row as
# previous * x[t - 1] + here * x[t] + following * x[t + 1]; one-sided
# differences at the ends for the first derivative, the nearest inner
# point's value for the second.
finite_difference <- function(x, grid, derivative) {
  G <- nrow(x)
  result <- matrix(NA_real_, G, ncol(x), dimnames = dimnames(x))
  if (G > 2) {
    inner <- seq.int(2, G - 1)
    w <- difference_weights(grid, derivative)
    result[inner, ] <- w$previous * x[inner - 1, , drop = FALSE] +
      w$here * x[inner, , drop = FALSE] +
      w$following * x[inner + 1, , drop = FALSE]
  }
  if (derivative == 1) {
    result[1, ] <- (x[2, ] - x[1, ]) / (grid[2] - grid[1])
    result[G, ] <- (x[G, ] - x[G - 1, ]) / (grid[G] - grid[G - 1])
  } else {
    result[1, ] <- result[2, ]
    result[G, ] <- result[G - 1, ]
  }
  result
}

# The three-point weights of the derivative of the parabola through each
# inner grid point and its neighbours, from the steps before (h_l) and
# after (h_r) the point.
difference_weights <- function(grid, derivative) {
  G <- length(grid)
  left <- grid[2:(G - 1)] - grid[1:(G - 2)]
  right <- grid[3:G] - grid[2:(G - 1)]
  span <- left + right
  if (derivative == 1) {
    list(
      previous = -right / (left * span),
      here = (right - left) / (left * right),
      following = left / (right * span)
    )
  } else {
    list(
      previous = 2 / (left * span),
      here = -2 / (left * right),
      following = 2 / (right * span)
    )
  }
}

# The axis titles of a derivative: the values' title, when there is one,
# as the derivative of it.
derivative_titles <- function(curves, titles, derivative) {
  if (derivative == 0 || is.null(titles) || is.na(titles[["y"]])) {
    return(curves)
  }
  what <- if (derivative == 1) "derivative" else "second derivative"
  titles[["y"]] <- sprintf("%s of %s", what, titles[["y"]])
  attr(curves, "axis_titles") <- titles
  curves
}
