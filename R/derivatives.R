#' @section Derivatives:
#' `derivative = 1` or `2` gives the first or second derivative of the
#' curves instead of the curves, on the same grid, so that every band and
#' test takes them through `...`: `confidence_band(curves, derivative = 1)`
#' is a band for the derivative of the mean curve. Functions (`fd`, and
#' fda's `fdSmooth` and `fdPar`) are differentiated exactly by
#' [fda::eval.fd()] with `Lfdobj = derivative`. Data are differentiated by
#' finite differences on the grid, which need not be equally spaced: with
#' \eqn{h_-}{h-} and \eqn{h_+}{h+} the steps to the neighbouring grid points,
#' the derivative at an inner point is that of the parabola through the
#' point and its two neighbours,
#' \deqn{f'(t) \approx -\frac{h_+}{h_-(h_- + h_+)} f(t - h_-) +
#'   \frac{h_+ - h_-}{h_- h_+} f(t) + \frac{h_-}{h_+(h_- + h_+)} f(t + h_+),}{
#' f'(t) ~ -h+ / (h- (h- + h+)) f(t - h-) + (h+ - h-) / (h- h+) f(t)
#'         + h- / (h+ (h- + h+)) f(t + h+),}
#' the central difference \eqn{(f(t + h) - f(t - h)) / 2h} on an equally
#' spaced grid, and at the two ends the one-sided difference to the
#' neighbour. The second derivative is that parabola's,
#' \eqn{2 (h_+ f(t - h_-) - (h_- + h_+) f(t) + h_- f(t + h_+)) /
#' (h_- h_+ (h_- + h_+))}{2 (h+ f(t - h-) - (h- + h+) f(t) + h- f(t + h+))
#' / (h- h+ (h- + h+))}, and at each end that of the nearest three grid
#' points. The errors shrink with the square of the step for the first
#' derivative inside the grid and with the step at its ends and for the
#' second derivative on uneven grids. Differences of noisy data are noisier
#' still: smooth the curves first (an `fd` from fda's smoothers, say). A
#' missing value spreads to the derivative at its neighbours, which the
#' band then treats like any missing value. The grid must increase, with
#' at least two points for the first derivative and three for the second.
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
