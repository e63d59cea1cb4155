#' Print, summarise, convert and plot the bands of several groups
#'
#' `print()` shows the test of equal mean curves and, for every contrast, its
#' largest studentized value, its adjusted p-value and where its band leaves
#' out zero; `summary()` adds the stretches of the grid where it does and the
#' half-widths. `as.data.frame()` gives the bands in long form. `plot()`
#' draws one panel per contrast (base graphics), `autoplot()` one facet per
#' contrast (ggplot2): the band, the estimate, the zero line, and the
#' stretches where the band leaves out zero.
#'
#' @param x,object A `kestrova_fanova_band` from [fanova_band()] (or its
#'   summary, for the summary's `print()`).
#' @param digits Significant digits shown.
#' @param row.names,optional Passed on to [data.frame()].
#' @param which The contrasts to draw, by number or name; all by default.
#' @param col,fill,mark_col Colours of the estimate and the band's edges,
#'   of the band's area, and of the stretches that leave out zero.
#' @param xlab,ylab,main Axis titles and the title of the figure (`main`
#'   goes above the panels).
#' @param ... Unused, but for `plot()`: graphical parameters of each panel.
#' @return `print()` returns `x` invisibly; `summary()` a
#'   `summary.kestrova_fanova_band` list whose `contrasts` is a data frame
#'   of one row per contrast; `as.data.frame()` a data frame with columns
#'   `contrast` (a factor), `grid`, `estimate`, `lower`, `upper` and
#'   `excludes_zero`; `plot()` `x` invisibly; `autoplot()` a ggplot object.
#' @name kestrova_fanova_band-methods
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' period <- factor(
#'   rep(c("early", "middle", "late"), c(7, 7, 6)),
#'   levels = c("early", "middle", "late")
#' )
#' set.seed(1)
#' band <- fanova_band(curves, period, B = 200)
#' summary(band)
#' head(as.data.frame(band))
#' plot(band)
NULL

#' @rdname kestrova_fanova_band-methods
#' @export
print.kestrova_fanova_band <- function(x, digits = 3, ...) {
  cat("<kestrova_fanova_band> ", fanova_title(x), "\n", sep = "")
  cat("  ", fanova_setting(x), "\n", sep = "")
  cat(sprintf(
    "  critical value %s%s\n",
    format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits)
  ))
  cat(sprintf(
    "  equal %smean curves: max |t| = %s, p-value = %s%s\n",
    if (identical(x$transform, "log")) "geometric " else "",
    format(x$statistic, digits = digits), format(x$p_value, digits = digits),
    monte_carlo_error(x$p_value_se, digits)
  ))
  table <- fanova_table(x)
  shown <- data.frame(
    `max |t|` = format(table$statistic, digits = digits),
    `p-value` = format(table$p_value, digits = digits),
    excludes = sprintf("%d of %d", table$excluded, table$points),
    row.names = paste0("  ", table$contrast), check.names = FALSE
  )
  names(shown)[3] <- sprintf("excludes %s at", format(x$reference))
  print(shown, right = TRUE)
  invisible(x)
}

fanova_title <- function(x) {
  count <- nrow(x$contrasts)
  ratio <- identical(x$transform, "log")
  sprintf(
    "%s%% simultaneous confidence bands for %d %s of %d %s",
    format(100 * x$level), count,
    if (count == 1) "contrast" else "contrasts", length(x$sizes),
    if (ratio) "geometric mean curves (ratios)" else "mean curves"
  )
}

fanova_setting <- function(x) {
  groups <- paste(names(x$sizes), x$sizes, collapse = ", ")
  resampling <- if (identical(x$method, "permutation")) {
    sprintf("permutation method, %d random relabellings", x$B)
  } else {
    sprintf("bootstrap method, %d multinomial bootstrap replicates", x$B)
  }
  sprintf(
    "%d curves in %d groups (%s) on %d grid points; %s",
    x$n, length(x$sizes), groups, length(x$grid), resampling
  )
}

# One row per contrast: its largest studentized value, adjusted p-value,
# the grid points where its band leaves out zero, and its half-widths.
fanova_table <- function(x) {
  half <- (x$upper - x$lower) / 2
  data.frame(
    contrast = colnames(x$center),
    statistic = unname(x$contrast_statistic),
    p_value = unname(x$contrast_p_value),
    excluded = colSums(x$excludes_zero, na.rm = TRUE),
    points = colSums(!is.na(x$excludes_zero)),
    where = apply(x$excludes_zero, 2, function(where) {
      grid_stretches(x$grid, where)
    }),
    half_width_min = apply(half, 2, min, na.rm = TRUE),
    half_width_max = apply(half, 2, max, na.rm = TRUE),
    row.names = NULL, stringsAsFactors = FALSE
  )
}

# The runs of grid points where `where` holds, as "a-b, c, d-e".
grid_stretches <- function(grid, where) {
  where <- where %in% TRUE
  if (!any(where)) {
    return("")
  }
  runs <- rle(where)
  ends <- cumsum(runs$lengths)[runs$values]
  starts <- (ends - runs$lengths[runs$values] + 1)
  paste(
    ifelse(
      starts == ends, format(grid[starts], trim = TRUE),
      paste0(format(grid[starts], trim = TRUE), "-", format(grid[ends], trim = TRUE))
    ),
    collapse = ", "
  )
}

#' @rdname kestrova_fanova_band-methods
#' @export
summary.kestrova_fanova_band <- function(object, ...) {
  structure(
    list(
      title = fanova_title(object), setting = fanova_setting(object),
      critical_value = object$critical_value,
      critical_se = object$critical_se, statistic = object$statistic,
      p_value = object$p_value, p_value_se = object$p_value_se,
      missing = sum(object$missing), reference = object$reference,
      contrasts = fanova_table(object)
    ),
    class = "summary.kestrova_fanova_band"
  )
}

#' @rdname kestrova_fanova_band-methods
#' @export
print.summary.kestrova_fanova_band <- function(x, digits = 3, ...) {
  cat(x$title, "\n  ", x$setting, "\n", sep = "")
  cat(sprintf(
    "  critical value %s%s\n  equal mean curves: max |t| = %s, p-value = %s%s\n",
    format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits),
    format(x$statistic, digits = digits), format(x$p_value, digits = digits),
    monte_carlo_error(x$p_value_se, digits)
  ))
  if (x$missing > 0) {
    cat(sprintf("  %d grid points left out (non-finite values)\n", x$missing))
  }
  for (k in seq_len(nrow(x$contrasts))) {
    row <- x$contrasts[k, ]
    cat(sprintf(
      "\n%s: max |t| = %s, adjusted p-value = %s; half-width %s to %s\n",
      row$contrast, format(row$statistic, digits = digits),
      format(row$p_value, digits = digits),
      format(row$half_width_min, digits = digits),
      format(row$half_width_max, digits = digits)
    ))
    cat(
      if (row$excluded == 0) {
        sprintf("  the band holds %s everywhere\n", format(x$reference))
      } else {
        sprintf(
          "  the band excludes %s at %d of %d grid points: %s\n",
          format(x$reference), row$excluded, row$points, row$where
        )
      }
    )
  }
  invisible(x)
}

#' @rdname kestrova_fanova_band-methods
#' @export
as.data.frame.kestrova_fanova_band <- function(x, row.names = NULL,
                                               optional = FALSE, ...) {
  labels <- colnames(x$center)
  G <- length(x$grid)
  data.frame(
    contrast = factor(rep(labels, each = G), levels = labels),
    grid = rep(x$grid, length(labels)),
    estimate = as.vector(x$center),
    lower = as.vector(x$lower),
    upper = as.vector(x$upper),
    excludes_zero = as.vector(x$excludes_zero),
    row.names = row.names, check.names = !optional
  )
}

#' @rdname kestrova_fanova_band-methods
#' @export
plot.kestrova_fanova_band <- function(x, which = NULL, col = "#1f5fa8",
                                      fill = grDevices::adjustcolor(col, 0.25),
                                      mark_col = "#c0392b", xlab = NULL,
                                      ylab = NULL, main = NULL, ...) {
  which <- chosen_contrasts(x, which)
  old <- graphics::par(
    mfrow = grDevices::n2mfrow(length(which)),
    mar = c(4, 4, 2, 1), oma = c(0, 0, if (is.null(main)) 0 else 2, 0)
  )
  on.exit(graphics::par(old), add = TRUE)
  sorted <- order(x$grid)
  grid <- x$grid[sorted]
  style <- list(outlier_col = mark_col, lwd = 2)
  for (k in which) {
    lower <- x$lower[sorted, k]
    upper <- x$upper[sorted, k]
    center <- x$center[sorted, k]
    graphics::plot(
      grid, center, type = "n",
      ylim = range(lower, upper, x$reference, na.rm = TRUE),
      xlab = xlab %||% band_axis_title(x, "x") %||% "Grid point",
      ylab = ylab %||% band_axis_title(x, "y") %||%
        if (identical(x$transform, "log")) "Ratio" else "Difference",
      main = colnames(x$center)[k], ...
    )
    draw_band_area(grid, lower, upper, fill)
    graphics::abline(h = x$reference, col = "grey40", lty = 3)
    graphics::lines(grid, lower, col = col, lty = 2)
    graphics::lines(grid, upper, col = col, lty = 2)
    graphics::lines(grid, center, col = col, lwd = 2)
    mark_stretches(grid, center, x$excludes_zero[sorted, k] %in% TRUE, style)
  }
  if (!is.null(main)) {
    graphics::mtext(main, outer = TRUE, line = 0.5, font = 2)
  }
  invisible(x)
}

# Contrasts picked by number or name, as column numbers.
chosen_contrasts <- function(x, which) {
  labels <- colnames(x$center)
  if (is.null(which)) {
    return(seq_along(labels))
  }
  picked <- if (is.character(which)) match(which, labels) else which
  if (length(picked) == 0 || anyNA(picked) || !is.numeric(picked) ||
    any(picked < 1 | picked > length(labels) | picked != round(picked))) {
    abort(
      sprintf(
        "which must pick contrasts by number (1 to %d) or by name.",
        length(labels)
      ),
      argument = "which"
    )
  }
  picked
}

#' @rdname kestrova_fanova_band-methods
#' @exportS3Method ggplot2::autoplot
autoplot.kestrova_fanova_band <- function(object, which = NULL,
                                          col = "#1f5fa8",
                                          mark_col = "#c0392b", ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    abort("autoplot() needs the ggplot2 package.", argument = "object")
  }
  which <- chosen_contrasts(object, which)
  bands <- as.data.frame(object)
  bands <- bands[bands$contrast %in% colnames(object$center)[which], ]
  bands$marked <- ifelse(bands$excludes_zero %in% TRUE, bands$estimate, NA)
  ggplot2::ggplot(bands, ggplot2::aes(x = .data$grid)) +
    ggplot2::geom_ribbon(
      ggplot2::aes(ymin = .data$lower, ymax = .data$upper),
      fill = col, alpha = 0.25, na.rm = TRUE
    ) +
    ggplot2::geom_hline(
      yintercept = object$reference, colour = "grey40", linetype = 3
    ) +
    ggplot2::geom_line(ggplot2::aes(y = .data$estimate),
      colour = col, linewidth = 1, na.rm = TRUE
    ) +
    ggplot2::geom_line(ggplot2::aes(y = .data$marked),
      colour = mark_col, linewidth = 1.6, na.rm = TRUE
    ) +
    ggplot2::facet_wrap(~contrast, scales = "free_y") +
    ggplot2::labs(
      x = band_axis_title(object, "x") %||% "Grid point",
      y = band_axis_title(object, "y") %||% "Difference of mean curves"
    )
}
