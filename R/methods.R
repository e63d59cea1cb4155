band_title <- function(x) {
  what <- if (x$kind == "confidence") {
    "confidence band for the mean curve"
  } else if (x$kind == "difference") {
    "confidence band for the difference of two mean curves"
  } else {
    "prediction band for a new curve"
  }
  sprintf("%s%% simultaneous %s", format(100 * x$level), what)
}

band_setting <- function(x) {
  curves <- if (x$kind == "difference") {
    sprintf("%d and %d curves", x$n1, x$n2)
  } else {
    sprintf("%d curves", x$n)
  }
  sprintf(
    "%s on %d grid points; %d %s bootstrap replicates",
    curves, length(x$grid), x$B, x$type
  )
}

curve_labels <- function(x, which) {
  labels <- colnames(x$curves)
  if (is.null(labels)) as.character(which) else labels[which]
}

#' Print, summarise and convert a band
#'
#' `print()` shows what the band is and its critical value; `summary()` adds
#' the distribution of the bootstrap statistics, the band's half-width and,
#' for a prediction band, the curves that leave it. `as.data.frame()` gives
#' one row per grid point.
#'
#' @param x,object A `kestrova_band` from [confidence_band()] or
#'   [prediction_band()] (or its summary, for the summary's `print()`).
#' @param digits Significant digits shown.
#' @param row.names,optional Passed on to [data.frame()].
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.kestrova_band` list. `as.data.frame()` returns a data frame
#'   with columns `grid`, `center`, `lower`, `upper` and `scale`.
#' @name kestrova_band-methods
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves, B = 100)
#' print(band)
#' summary(band)
#' as.data.frame(band)
NULL

#' @rdname kestrova_band-methods
#' @export
print.kestrova_band <- function(x, digits = 3, ...) {
  cat("<kestrova_band> ", band_title(x), "\n", sep = "")
  cat("  ", band_setting(x), "\n", sep = "")
  half <- (x$upper - x$lower) / 2
  cat(sprintf(
    "  critical value %s; half-width from %s to %s\n",
    format(x$critical_value, digits = digits),
    format(min(half, na.rm = TRUE), digits = digits),
    format(max(half, na.rm = TRUE), digits = digits)
  ))
  if (any(x$missing)) {
    count <- sum(x$missing)
    cat(sprintf(
      "  %d grid point%s left out (non-finite values)\n",
      count, if (count == 1) "" else "s"
    ))
  }
  if (x$kind == "prediction") {
    out <- which(x$outlier)
    cat(sprintf("  %d of %d curves leave the band", length(out), x$n))
    if (length(out) > 0) {
      cat(":", paste(utils::head(curve_labels(x, out), 10), collapse = ", "))
      if (length(out) > 10) cat(", ...")
    }
    cat("\n")
  }
  if (x$kind == "difference") {
    print_difference_test(x, digits)
  }
  invisible(x)
}

#' @rdname kestrova_band-methods
#' @export
summary.kestrova_band <- function(object, ...) {
  half <- (object$upper - object$lower) / 2
  out <- list(
    title = band_title(object),
    setting = band_setting(object),
    kind = object$kind,
    level = object$level,
    critical_value = object$critical_value,
    statistics = stats::quantile(
      object$statistics, c(0, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 1)
    ),
    half_width = summary(half[!object$missing]),
    missing = sum(object$missing),
    ridge = object$ridge
  )
  if (object$kind == "prediction") {
    out$factor <- object$factor
    order <- order(-object$deviation)
    curves <- data.frame(
      curve = curve_labels(object, seq_len(object$n)),
      deviation = unname(object$deviation),
      p_value = unname(object$p_value),
      outlier = unname(object$outlier)
    )[order, ]
    rownames(curves) <- NULL
    out$curves <- curves
  }
  if (object$kind == "difference") {
    fields <- c("statistic", "p_value", "excludes_zero", "reference")
    out[fields] <- object[fields]
  }
  class(out) <- "summary.kestrova_band"
  out
}

#' @rdname kestrova_band-methods
#' @export
print.summary.kestrova_band <- function(x, digits = 3, ...) {
  cat(x$title, "\n", x$setting, "\n\n", sep = "")
  cat("Critical value: ", format(x$critical_value, digits = digits), sep = "")
  if (x$kind == "prediction") {
    cat(" (pooled quantile times ", format(x$factor, digits = digits), ")",
      sep = ""
    )
  }
  cat("\nRidge: ", format(x$ridge, digits = digits), "\n", sep = "")
  if (x$missing > 0) {
    cat("Grid points left out (non-finite values):", x$missing, "\n")
  }
  cat("\nBootstrap statistics:\n")
  print(x$statistics, digits = digits)
  cat("\nHalf-width of the band:\n")
  print(x$half_width, digits = digits)
  if (x$kind == "prediction") {
    outliers <- x$curves[x$curves$outlier, , drop = FALSE]
    cat(sprintf(
      "\nCurves leaving the band: %d of %d\n", nrow(outliers), nrow(x$curves)
    ))
    cat("Largest standardized deviations:\n")
    print(utils::head(x$curves, 5), digits = digits, row.names = FALSE)
  }
  if (x$kind == "difference") {
    cat("\n")
    print_difference_test(x, digits)
  }
  invisible(x)
}

#' @rdname kestrova_band-methods
#' @export
as.data.frame.kestrova_band <- function(x, row.names = NULL, optional = FALSE,
                                        ...) {
  data.frame(
    grid = x$grid, center = x$center, lower = x$lower, upper = x$upper,
    scale = x$scale, row.names = row.names
  )
}

#' Plot a band
#'
#' Draws the curves in light grey, then the band as a shaded area bounded by
#' its lower and upper curves, and the center on top. For a prediction band,
#' curves that leave the band are drawn in a darker colour.
#'
#' @param x A `kestrova_band`.
#' @param col Colour of the center and the band's bounds.
#' @param curve_col Colour of the curves; `NA` leaves them out.
#' @param outlier_col Colour of curves that leave a prediction band.
#' @param fill Colour of the shaded band; `NA` for none.
#' @param xlab,ylab,main Axis labels and title.
#' @param ylim Range of the vertical axis; by default it holds the curves
#'   and the band.
#' @param ... Further graphical parameters passed to [graphics::matplot()],
#'   such as `xlim`, `log` or `cex.main`.
#' @return `x`, invisibly.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' plot(confidence_band(curves, B = 100), xlab = "Month", ylab = "Fahrenheit")
plot.kestrova_band <- function(x, col = "#1f5fa8", curve_col = "grey80",
                               outlier_col = "#c0392b",
                               fill = grDevices::adjustcolor(col, 0.2),
                               xlab = "Grid", ylab = "Value", main = NULL,
                               ylim = NULL, ...) {
  if (is.null(main)) {
    main <- band_title(x)
  }
  if (x$kind == "difference") {
    return(plot_difference_band(x, col, fill, xlab, ylab, main, ylim, ...))
  }
  order <- order(x$grid)
  grid <- x$grid[order]
  curves <- x$curves[order, , drop = FALSE]
  lower <- x$lower[order]
  upper <- x$upper[order]
  show_curves <- !is.na(curve_col)
  if (is.null(main)) {
    main <- band_title(x)
  }
  if (is.null(ylim)) {
    values <- c(lower, upper, if (show_curves) curves)
    ylim <- range(values[is.finite(values)])
  }
  graphics::matplot(
    grid, curves,
    type = "n", xlab = xlab, ylab = ylab, main = main, ylim = ylim, ...
  )
  if (!is.na(fill)) {
    draw_band_area(grid, lower, upper, fill)
  }
  if (show_curves) {
    back <- if (x$kind == "prediction") !x$outlier else rep(TRUE, x$n)
    graphics::matlines(grid, curves[, back, drop = FALSE],
      col = curve_col, lty = 1, lwd = 1
    )
    graphics::matlines(grid, curves[, !back, drop = FALSE],
      col = outlier_col, lty = 1, lwd = 1.2
    )
  }
  graphics::lines(grid, lower, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, upper, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, x$center[order], col = col, lwd = 2.5)
  invisible(x)
}

# Shades the band, one polygon per run of grid points without NA.
draw_band_area <- function(grid, lower, upper, fill) {
  ok <- !is.na(lower) & !is.na(upper)
  runs <- rle(ok)
  ends <- cumsum(runs$lengths)
  starts <- ends - runs$lengths + 1
  for (r in which(runs$values)) {
    idx <- seq.int(starts[r], ends[r])
    graphics::polygon(
      c(grid[idx], rev(grid[idx])), c(lower[idx], rev(upper[idx])),
      col = fill, border = NA
    )
  }
}
