#' Check new curves against a prediction band
#'
#' Measures how far each new curve strays from a prediction band's center,
#' in the band's own units, and whether it stays inside the band.
#'
#' For every new curve, `deviation` is \eqn{\max_t |x(t) - center(t)| /
#' scale(t)}{max_t |x(t) - center(t)| / scale(t)} over the grid points where
#' the band and the curve have no missing value, `inside` is
#' `deviation <= critical_value`, and `p_value` is computed against the
#' band's pooled statistics (see [prediction_band()]): \eqn{(1 + \#\{j : c_n T_j \ge deviation\}) /
#' (1 + Bn)}{(1 + #{j : c_n T_j >= deviation}) / (1 + Bn)}: one curve
#' against the band, without multiplicity adjustment, unlike the flags of
#' [screen_curves()], which judge every curve of a sample against the others
#' at a family-wise rate. With `transform = "log"` the new curves are
#' log-transformed too, and must be positive.
#'
#' @param object A prediction band from [prediction_band()].
#' @param newdata New curves on the band's grid: anything [as_curves()]
#'   takes. Their grid must have the band's length; a grid they carry
#'   themselves (other than the default `1, 2, ..., G`) must equal the
#'   band's.
#' @param ... Unused.
#' @return A data frame of class `kestrova_prediction` with one row per new
#'   curve: `curve` (its name), `deviation`, `p_value` and `inside`. Its
#'   `plot()` method draws the new curves over the band.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves[, 1:16], B = 200)
#' new <- curves[, 17:20]
#' new[7, 2] <- new[7, 2] + 15 # a hot July
#' checked <- predict(band, new)
#' checked
#' plot(checked)
predict.kestrova_prediction_band <- function(object, newdata, ...) {
  if (missing(newdata)) {
    abort("newdata is missing: give the new curves to check.",
      argument = "newdata"
    )
  }
  new <- new_curves_for(object, newdata)
  x <- transform_curves(curves_matrix(new), object$transform)
  center <- transform_curves(object$center, object$transform)
  deviation <- new_curve_deviations(x, center, object$scale, !object$missing)
  labels <- colnames(new)
  if (is.null(labels)) {
    labels <- as.character(seq_len(ncol(new)))
  }
  result <- data.frame(
    curve = labels,
    deviation = deviation,
    p_value = pooled_p_value(object, deviation),
    inside = deviation <= object$critical_value
  )
  structure(
    result,
    class = c("kestrova_prediction", "data.frame"),
    band = object,
    curves = curves_matrix(new)
  )
}

#' @rdname predict.kestrova_prediction_band
#' @export
predict.kestrova_band <- function(object, newdata, ...) {
  abort(
    sprintf(
      "object must be a prediction band to check new curves, not a %s band.",
      object$kind
    ),
    argument = "object"
  )
}

# The new curves as kestrova_curves on the band's grid.
new_curves_for <- function(band, newdata) {
  if (is.numeric(newdata) && is.null(dim(newdata)) &&
    length(newdata) == length(band$grid)) {
    # one new curve given as a vector of its values on the band's grid
    newdata <- matrix(
      as.double(newdata), ncol = 1,
      dimnames = list(names(newdata), "1")
    )
  }
  new <- with_curves_arg("newdata", as_curves(newdata, verbose = FALSE))
  G <- length(band$grid)
  if (nrow(new) != G) {
    abort(
      sprintf(
        "newdata must be on the band's grid of %d points, not on %d.",
        G, nrow(new)
      ),
      class = "data", argument = "newdata"
    )
  }
  grid <- curve_grid(new)
  carries_grid <- !identical(grid, as.double(seq_len(G)))
  if (carries_grid && !isTRUE(all.equal(grid, band$grid))) {
    abort(
      "newdata must be on the band's grid, but its grid points differ.",
      class = "data", argument = "newdata"
    )
  }
  if (!in_transform_domain(new, band$transform)) {
    abort(
      sprintf(
        'newdata must be %s for a band built with transform = "%s".',
        if (band$transform == "log") "positive" else "above -1",
        band$transform
      ),
      class = "data", argument = "newdata"
    )
  }
  new
}

# Largest standardized distance of every curve from the center over the
# grid points used by the band where the curve is finite; NA for a curve
# with no such point.
new_curve_deviations <- function(x, center, scale, ok) {
  z <- abs(x[ok, , drop = FALSE] - center[ok]) / scale[ok]
  stats::setNames(largest_deviation(z, skip_missing = TRUE), colnames(x))
}

# P-values against the band's pooled statistics times its factor, as the
# band computes them for its own curves.
pooled_p_value <- function(band, deviation) {
  if (is.null(band$statistics) && !is.null(band$pool)) {
    # not kept (R/pool.R): counted in a pass over the replicates drawn again
    return((1 + pool_counts_again(band$pool, deviation)) / (1 + band$pool$size))
  }
  pooled_p_values(band$factor * as.vector(band$statistics), deviation)
}

#' Plot new curves over a prediction band
#'
#' Draws the band of [predict.kestrova_band()]'s result with the new curves
#' over it: curves inside the band in one colour, curves that leave it in
#' another, with a legend.
#'
#' @param x The result of [predict()][predict.kestrova_prediction_band] on a prediction
#'   band.
#' @param col Colour of the band's center and bounds.
#' @param inside_col,outside_col Colours of new curves inside and outside
#'   the band.
#' @param fill Colour of the shaded band; `NA` for none.
#' @param xlab,ylab,main Axis labels and title: by default the band's own
#'   axis titles (as [plot.kestrova_band()] draws them) and "New curves and
#'   the prediction band".
#' @param ylim Range of the vertical axis; by default it holds the band and
#'   the new curves.
#' @param legend Where the legend goes: `"auto"` (the default) picks a
#'   corner free of curves, raising the top of the plot when none is;
#'   `TRUE` is `"auto"`; a position of [graphics::legend()] such as
#'   `"topleft"`; `FALSE` for no legend, as for [plot.kestrova_band()].
#' @param ... Further graphical parameters passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves[, 1:16], B = 200)
#' new <- curves[, 17:20]
#' new[7, 2] <- new[7, 2] + 15
#' plot(predict(band, new))
plot.kestrova_prediction <- function(x, col = "#1f5fa8",
                                     inside_col = "grey50",
                                     outside_col = "#c0392b",
                                     fill = grDevices::adjustcolor(col, 0.2),
                                     xlab = NULL, ylab = NULL,
                                     main = NULL, ylim = NULL,
                                     legend = "auto", ...) {
  if (is.null(main)) {
    main <- "New curves and the prediction band"
  }
  legend <- check_legend(legend)
  band <- attr(x, "band")
  xlab <- xlab %||% default_xlab(band)
  ylab <- ylab %||% default_ylab(band)
  curves <- attr(x, "curves")
  order <- order(band$grid)
  grid <- band$grid[order]
  lower <- band$lower[order]
  upper <- band$upper[order]
  curves <- curves[order, , drop = FALSE]
  shown <- list(
    grid = grid, center = band$center[order], lower = lower, upper = upper,
    curves = curves, outlier = rep(FALSE, ncol(curves))
  )
  if (is.null(ylim)) {
    values <- c(lower, upper, curves)
    ylim <- range(values[is.finite(values)])
    if (identical(legend, "auto")) {
      # a corner the legend's three entries leave the curves visible in
      place <- legend_place(shown, ylim, 3)
      ylim <- place$ylim
      legend <- place$position
    }
  } else if (identical(legend, "auto")) {
    legend <- "topright"
  }
  # the band's own frame: its grid labels (dates, months) on the axis
  open_band_plot(
    band, shown, xlab = xlab, ylab = ylab, main = main, ylim = ylim, ...
  )
  if (!is.na(fill)) {
    draw_band_area(grid, lower, upper, fill)
  }
  graphics::lines(grid, lower, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, upper, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, band$center[order], col = col, lwd = 2.5)
  outside <- !x$inside & !is.na(x$inside)
  graphics::matlines(grid, curves[, !outside, drop = FALSE],
    col = inside_col, lty = 1, lwd = 1
  )
  graphics::matlines(grid, curves[, outside, drop = FALSE],
    col = outside_col, lty = 1, lwd = 1.5
  )
  if (!isFALSE(legend)) {
    graphics::legend(
      legend,
      legend = c(
        sprintf("inside (%d)", sum(!outside)),
        sprintf("outside (%d)", sum(outside)),
        "band"
      ),
      col = c(inside_col, outside_col, col), lty = c(1, 1, 2), bty = "n"
    )
  }
  invisible(x)
}

