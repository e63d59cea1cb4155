#' Plot a band
#'
#' `plot()` draws a band as a shaded area between its lower and upper
#' curves, with its center on top, the curves it was built from in the
#' background and a legend that says what is what. Curves that leave a
#' prediction band are drawn in a second colour and the most extreme ones are
#' named where they stray furthest. A band from `difference_band()` is drawn
#' with the zero line, and the stretches of the grid where the band excludes
#' zero are marked. `lines()` adds a band to an existing plot.
#'
#' @section Two bands on one plot:
#' `range()` gives the range of everything `plot()` draws for one or more
#' bands, so the first plot leaves room for the second band:
#' ```
#' plot(girls, ylim = range(girls, boys))
#' lines(boys)
#' ```
#' `lines()` draws in a second colour and leaves the curves out unless
#' `curve_col` is given. `plot(x, add = TRUE)` is the same as `lines(x)`
#' with `plot()`'s colours.
#'
#' @section Grid labels:
#' When the curves have row names that are not numbers (such as month
#' names), they label the ticks of the horizontal axis; otherwise the axis
#' shows the grid values. The default axis titles are those the curves
#' carry (the `xlab` and `ylab` of an fda.usc `fdata`, the `fdnames` of an
#' fda `fd`; see *Axis titles* in [as_curves()]); otherwise the name of the
#' grid dimension (`names(dimnames(curves))`) or the expression passed as
#' `grid`, and the expression passed as `curves`.
#'
#' @param x A `kestrova_band`.
#' @param col Colours of the band's center and of its bounds, recycled to
#'   length two (one colour for both by default); the shading is a lighter
#'   shade of the first.
#' @param lwd,lty Line widths and line types of the center and of the
#'   bounds, recycled to length two.
#' @param fill Colour of the shaded band; `NA` for none.
#' @param curve_col Colour of the curves; `NA` leaves them out.
#' @param outlier_col Colour of the curves that leave a prediction band (or
#'   that its screening flags, see [screen_curves()]), and
#'   of the stretches where a difference band excludes zero.
#' @param xlab,ylab,main Axis titles and plot title; see *Grid labels* for
#'   the defaults. The default title says what the band is.
#' @param ylim Range of the vertical axis; by default `range(x)`, everything
#'   that is drawn.
#' @param legend Where the legend goes: `"auto"` (the default) picks the
#'   corner with the fewest lines in it; a position of
#'   [graphics::legend()] such as `"topleft"` or `"bottom"`; `FALSE` for no
#'   legend.
#' @param label_outliers How many of the curves that leave a prediction band
#'   to name, the largest deviations first; each name goes where its curve
#'   is furthest from the center. `0` for none.
#' @param add Draw on the current plot instead of starting a new one?
#' @param ... For `plot()`, further graphical parameters for the plot region
#'   and its axes, such as `xlim`, `log`, `las`, `cex.axis` or `cex.main`.
#'   For `lines()`, the arguments of `plot()` (without `add`). For `range()`,
#'   bands and numbers.
#' @return `x`, invisibly.
#' @seealso [autoplot.kestrova_band()] for the same figure with ggplot2;
#'   [as.data.frame()][kestrova_band-methods] for the numbers.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12,
#'                  dimnames = list(month = month.abb, year = 1920:1939))
#' set.seed(1)
#' band <- prediction_band(curves, B = 200)
#' plot(band, ylab = "Mean air temperature (F)", lwd = c(3, 1))
#'
#' # two bands on one plot: the 1920s and the 1930s
#' early <- confidence_band(curves[, 1:10], B = 200)
#' late <- confidence_band(curves[, 11:20], B = 200)
#' plot(early, ylim = range(early, late), legend = FALSE)
#' lines(late)
#' legend("topleft", c("1920s", "1930s"), fill = c("#1f5fa8", "#d95f02"))
plot.kestrova_band <- function(x, col = "#1f5fa8", lwd = c(2.5, 1.5),
                               lty = c(1, 2),
                               fill = grDevices::adjustcolor(col, 0.25),
                               curve_col = "grey75", outlier_col = "#c0392b",
                               xlab = NULL, ylab = NULL, main = NULL,
                               ylim = NULL, legend = "auto",
                               label_outliers = 3, add = FALSE, ...) {
  legend <- check_legend(legend)
  label_outliers <- check_label_count(label_outliers)
  style <- band_style(col, lwd, lty, fill, curve_col, outlier_col)
  shown <- band_geometry(x, curves = !is.na(style$curve_col))
  if (!add) {
    room <- identical(legend, "auto") && is.null(ylim) &&
      is.null(list(...)$log)
    if (is.null(ylim)) {
      ylim <- range(x, curves = !is.null(shown$curves))
    }
    if (room) {
      place <- legend_place(
        shown, ylim, legend_size(x, shown),
        outlier_labels(x, shown, label_outliers)
      )
      legend <- place$position
      ylim <- place$ylim
    }
    open_band_plot(
      x, shown,
      xlab = xlab %||% default_xlab(x), ylab = ylab %||% default_ylab(x),
      main = main %||% plot_title(x), ylim = ylim, ...
    )
    note <- excluded_note(x)
    if (!is.null(note)) {
      graphics::mtext(note, side = 3, line = 0.25, cex = 0.75)
    }
  }
  entries <- draw_band(shown, style)
  if (!add && !isFALSE(legend)) {
    draw_legend(legend, entries, x, shown)
  }
  if (label_outliers > 0) {
    name_outliers(x, shown, label_outliers, style$outlier_col)
  }
  invisible(x)
}

#' @rdname plot.kestrova_band
#' @export
lines.kestrova_band <- function(x, col = "#d95f02", curve_col = NA, ...) {
  plot.kestrova_band(x, col = col, curve_col = curve_col, ..., add = TRUE)
}

#' @rdname plot.kestrova_band
#' @param na.rm Unused: grid points without a band are always left out.
#' @param curves Include the curves the bands were built from?
#' @export
range.kestrova_band <- function(..., na.rm = FALSE, curves = TRUE) {
  values <- unlist(lapply(list(...), function(item) {
    if (inherits(item, "kestrova_band")) {
      band_extent(item, curves)
    } else {
      as.double(item)
    }
  }))
  values <- values[is.finite(values)]
  if (length(values) == 0) {
    return(c(NA_real_, NA_real_))
  }
  range(values)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

check_legend <- function(legend) {
  positions <- c(
    "auto", "bottomright", "bottom", "bottomleft", "left", "topleft", "top",
    "topright", "right", "center"
  )
  if (isFALSE(legend) || is.null(legend) || identical(legend, NA)) {
    return(FALSE)
  }
  if (isTRUE(legend)) {
    return("auto")
  }
  if (!is.character(legend) || length(legend) != 1 ||
    !legend %in% positions) {
    abort(
      paste0(
        "legend must be TRUE, FALSE or one of ",
        paste0('"', positions, '"', collapse = ", "), "."
      ),
      argument = "legend"
    )
  }
  legend
}

check_label_count <- function(count) {
  if (!is.numeric(count) || length(count) != 1 || is.na(count) ||
    count < 0) {
    abort(
      "label_outliers must be a single nonnegative number.",
      argument = "label_outliers"
    )
  }
  floor(count)
}

band_style <- function(col, lwd, lty, fill, curve_col, outlier_col) {
  list(
    col = rep_len(col, 2), lwd = rep_len(lwd, 2), lty = rep_len(lty, 2),
    fill = fill[1],
    curve_col = curve_col, outlier_col = outlier_col
  )
}

# What the plot shows, in the order of the grid: the band and, if asked for
# and kept in the band, the curves with their outlier flags.
band_geometry <- function(x, curves) {
  order <- order(x$grid)
  shown <- list(
    grid = x$grid[order],
    center = x$center[order],
    lower = x$lower[order],
    upper = x$upper[order],
    curves = NULL,
    outlier = NULL,
    reference = reference_value(x)
  )
  if (curves && is.null(shown$reference) && !is.null(x$curves)) {
    shown$curves <- x$curves[order, , drop = FALSE]
    # curves not screened (screening = FALSE): those that leave the band
    # are marked instead
    screened <- !is.null(x$outlier) && !all(is.na(x$outlier))
    shown$outlier <- if (screened) {
      unname(x$outlier) %in% TRUE
    } else if (!is.null(x$outside)) {
      unname(x$outside) %in% TRUE
    } else {
      rep(FALSE, ncol(x$curves))
    }
    shown$flag_label <- flag_label(x)
  }
  shown
}

band_extent <- function(x, curves) {
  c(
    x$lower, x$upper, x$center,
    if (curves && is.null(reference_value(x))) x$curves,
    reference_value(x)
  )
}

# The value a band is judged against, drawn as a line: for a difference
# band "no difference", 0, or 1 for the ratio of geometric means of a band
# built with transform = "log"; NULL for bands of one sample, which show
# their curves instead.
reference_value <- function(x) UseMethod("reference_value")

reference_value.kestrova_band <- function(x) NULL

reference_value.kestrova_difference_band <- function(x) {
  if (is.null(x$reference)) 0 else x$reference
}

default_xlab <- function(x) {
  title <- band_axis_title(x, "x")
  if (!is.null(title)) {
    return(title)
  }
  name <- names(dimnames(x$curves))[1]
  if (!is.null(name) && nzchar(name)) {
    return(name)
  }
  call_label(x$call$grid) %||% "Grid point"
}

default_ylab <- function(x) UseMethod("default_ylab")

default_ylab.kestrova_band <- function(x) {
  band_axis_title(x, "y") %||% call_label(x$call$curves) %||% "Value"
}

# The title of the values with what the band compares: "early - late" from
# the call, else what the center is.
default_ylab.kestrova_difference_band <- function(x) {
  first <- call_label(x$call$curves1)
  second <- call_label(x$call$curves2)
  ratio <- identical(x$transform, "log")
  compared <- if (!is.null(first) && !is.null(second)) {
    paste(first, if (ratio) "/" else "-", second)
  }
  title <- band_axis_title(x, "y")
  if (is.null(title)) {
    return(compared %||% center_label(x))
  }
  paste0(title, ": ", compared %||% tolower(center_label(x)))
}

# An axis title ("x" for the grid, "y" for the values) the curves carried
# (see as_curves()), kept by the band as its field `axis_titles`; NULL
# when there is none.
band_axis_title <- function(x, which) {
  titles <- x[["axis_titles"]]
  if (is.null(titles) || !which %in% names(titles) || is.na(titles[[which]])) {
    return(NULL)
  }
  titles[[which]]
}

# The name of a symbol in a call, or NULL for anything else.
call_label <- function(expr) {
  if (is.name(expr)) as.character(expr) else NULL
}

open_band_plot <- function(x, shown, xlab, ylab, main, ylim, ...) {
  settings <- list(...)
  labels <- grid_labels(x)
  if (!is.null(labels)) {
    labels <- labels[order(x$grid)]
  }
  label_axis <- !is.null(labels) && is.null(settings$xaxt)
  args <- c(
    list(
      shown$grid, shown$center,
      type = "n", xlab = xlab, ylab = ylab, main = main, ylim = ylim
    ),
    if (label_axis) list(xaxt = "n"),
    settings
  )
  do.call(graphics::plot, args)
  if (label_axis) {
    axis_settings <- c(
      "cex.axis", "col.axis", "font.axis", "las", "tck", "tcl", "mgp",
      "family"
    )
    axis_args <- settings[names(settings) %in% axis_settings]
    if (is.null(axis_args$cex.axis)) {
      axis_args$cex.axis <- label_size(shown$grid, labels)
    }
    ticks <- label_ticks(length(labels))
    do.call(graphics::axis, c(
      list(1, at = shown$grid[ticks], labels = labels[ticks], gap.axis = 0.25),
      axis_args
    ))
  }
}

# Which of `count` text grid labels get a tick: all of up to 24 (months,
# hours), otherwise a handful of evenly spread ones, first and last
# included, so that 365 day names or dates stay readable.
label_ticks <- function(count, most = 24, shown = 8) {
  if (count <= most) {
    return(seq_len(count))
  }
  unique(round(seq(1, count, length.out = shown)))
}

# Size of the grid labels: the usual one, or smaller so that every label
# fits between its neighbours.
label_size <- function(grid, labels) {
  size <- graphics::par("cex.axis")
  spacing <- if (length(grid) > 1) min(diff(sort(grid))) else Inf
  widest <- max(graphics::strwidth(labels, cex = size))
  needed <- widest * 1.15
  if (needed <= spacing) size else max(0.6, size * spacing / needed)
}

# Draws the band and returns the legend entries for what was drawn.
draw_band <- function(shown, style) {
  if (!is.na(style$fill)) {
    draw_band_area(shown$grid, shown$lower, shown$upper, style$fill)
  }
  entries <- list()
  if (!is.null(shown$curves)) {
    inside <- !shown$outlier
    if (any(inside)) {
      graphics::matlines(shown$grid, shown$curves[, inside, drop = FALSE],
        col = style$curve_col, lty = 1, lwd = 1
      )
      entries$curves <- line_entry("Curves", style$curve_col, 1, 1)
    }
    if (any(!inside)) {
      graphics::matlines(shown$grid, shown$curves[, !inside, drop = FALSE],
        col = style$outlier_col, lty = 1, lwd = 1.5
      )
      entries$outliers <- line_entry(
        shown$flag_label, style$outlier_col, 1, 1.5
      )
    }
  }
  if (!is.null(shown$reference)) {
    graphics::abline(h = shown$reference, col = "grey40", lty = 3)
  }
  graphics::lines(shown$grid, shown$lower,
    col = style$col[2], lwd = style$lwd[2], lty = style$lty[2]
  )
  graphics::lines(shown$grid, shown$upper,
    col = style$col[2], lwd = style$lwd[2], lty = style$lty[2]
  )
  graphics::lines(shown$grid, shown$center,
    col = style$col[1], lwd = style$lwd[1], lty = style$lty[1]
  )
  entries$center <- line_entry(
    "center", style$col[1], style$lty[1], style$lwd[1]
  )
  entries$band <- list(
    label = "band", col = style$col[2], lty = style$lty[2],
    lwd = style$lwd[2], pch = NA, fill = style$fill
  )
  if (!is.null(shown$reference)) {
    what <- if (shown$reference == 0) "zero" else "ratio one"
    entries$zero <- line_entry(
      paste0(toupper(substring(what, 1, 1)), substring(what, 2)),
      "grey40", 3, 1
    )
    excludes <- shown$lower > shown$reference | shown$upper < shown$reference
    excludes[is.na(excludes)] <- FALSE
    if (any(excludes)) {
      mark_stretches(shown$grid, shown$center, excludes, style)
      entries$excludes <- line_entry(
        paste("Band excludes", what), style$outlier_col, 1,
        style$lwd[1] + 1.5
      )
    }
  }
  entries
}

# Line types as names, so that numbers and names can share one vector.
line_type_names <- function(entries) {
  types <- c("blank", "solid", "dashed", "dotted", "dotdash", "longdash",
    "twodash")
  vapply(entries, function(entry) {
    lty <- entry$lty
    if (is.numeric(lty)) types[lty %% 7 + 1] else as.character(lty)
  }, character(1), USE.NAMES = FALSE)
}

line_entry <- function(label, col, lty, lwd) {
  list(label = label, col = col, lty = lty, lwd = lwd, pch = NA, fill = NA)
}

# Redraws the center where `where` holds, a point for a lone grid point.
mark_stretches <- function(grid, center, where, style) {
  marked <- ifelse(where, center, NA)
  graphics::lines(grid, marked,
    col = style$outlier_col, lwd = style$lwd[1] + 1.5
  )
  alone <- where & !c(FALSE, where[-length(where)]) &
    !c(where[-1], FALSE)
  if (any(alone)) {
    graphics::points(grid[alone], center[alone],
      col = style$outlier_col, pch = 19
    )
  }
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

# Names the curves with the largest deviations among those that leave a
# prediction band.
name_outliers <- function(x, shown, count, col) {
  labels <- outlier_labels(x, shown, count)
  for (i in seq_len(nrow(labels))) {
    graphics::text(labels$grid[i], labels$value[i], labels$label[i],
      pos = if (labels$above[i]) 3 else 1, col = col, cex = 0.8, xpd = NA
    )
  }
}

# Where to name the `count` curves with the largest deviations among those
# that leave a prediction band: at the grid point where each is furthest
# from the center, measured on the scale the band was built on.
outlier_labels <- function(x, shown, count) {
  labels <- data.frame(
    grid = numeric(0), value = numeric(0), label = character(0),
    above = logical(0)
  )
  if (is.null(shown$curves) || !any(shown$outlier) || count < 1) {
    return(labels)
  }
  out <- which(shown$outlier)
  distance <- if (is.null(x$distance)) x$deviation else x$distance
  out <- utils::head(out[order(-distance[out])], count)
  on_scale <- function(values) transform_curves(values, x$transform)
  scale <- x$scale[order(x$grid)]
  for (u in out) {
    values <- shown$curves[, u]
    k <- which.max(abs(on_scale(values) - on_scale(shown$center)) / scale)
    labels[nrow(labels) + 1, ] <- list(
      shown$grid[k], values[k], curve_labels(x, u),
      values[k] >= shown$center[k]
    )
  }
  labels
}

center_label <- function(x) UseMethod("center_label")

center_label.kestrova_band <- function(x) {
  if (identical(x$transform, "log")) "Geometric mean curve" else "Mean curve"
}

center_label.kestrova_difference_band <- function(x) {
  if (identical(x$transform, "log")) {
    "Ratio of geometric means"
  } else {
    "Difference of means"
  }
}

band_label <- function(x) {
  sprintf(
    "%s%% simultaneous %s band", format(100 * x$level),
    band_family(x)
  )
}

# A title short enough for one panel of a figure.
plot_title <- function(x) {
  sprintf("%s%% %s", format(100 * x$level), band_what(x, short = TRUE))
}

draw_legend <- function(position, entries, x, shown) {
  entries$center$label <- center_label(x)
  entries$band$label <- band_label(x)
  keys <- c("center", "band", "zero", "excludes", "curves", "outliers")
  entries <- entries[intersect(keys, names(entries))]
  field <- function(name) unname(unlist(lapply(entries, `[[`, name)))
  band_key <- names(entries) == "band"
  if (position == "auto") {
    position <- legend_place(
      shown, graphics::par("usr")[3:4], legend_size(x, shown)
    )$position
  }
  graphics::legend(
    position,
    legend = field("label"),
    col = field("col"),
    lty = ifelse(band_key, "blank", line_type_names(entries)),
    lwd = field("lwd"),
    pch = ifelse(band_key, 22, NA),
    pt.bg = ifelse(band_key, entries$band$fill, NA),
    pt.cex = 2.2,
    bg = grDevices::adjustcolor("white", 0.85), box.col = NA,
    cex = 0.8, inset = 0.01
  )
}

# Number of legend entries plot() draws.
legend_size <- function(x, shown) {
  size <- 2
  if (!is.null(shown$curves)) {
    size <- size + any(!shown$outlier) + any(shown$outlier)
  }
  if (!is.null(shown$reference)) {
    excludes <- shown$lower > shown$reference | shown$upper < shown$reference
    size <- size + 1 + isTRUE(any(excludes))
  }
  size
}

# A corner of the plot region that a legend of `size` entries can cover
# without hiding any drawn point; when every corner holds some, the top of
# the vertical range is raised to leave an empty strip for it.
legend_place <- function(shown, ylim, size, labels = NULL) {
  height <- min(0.6, 0.06 + 0.07 * size)
  ys <- c(shown$center, shown$lower, shown$upper, shown$curves)
  xs <- rep_len(shown$grid, length(ys))
  if (!is.null(labels) && nrow(labels) > 0) {
    # a name sits a line above or below its point
    shift <- ifelse(labels$above, 1, -1) * 0.08 * diff(ylim)
    xs <- c(xs, labels$grid)
    ys <- c(ys, labels$value + shift)
  }
  xr <- range(shown$grid)
  u <- (xs - xr[1]) / max(diff(xr), .Machine$double.eps)
  v <- (ys - ylim[1]) / max(diff(ylim), .Machine$double.eps)
  ok <- is.finite(u) & is.finite(v)
  u <- u[ok]
  v <- v[ok]
  corners <- list(
    topleft = u < 0.5 & v > 1 - height,
    topright = u > 0.5 & v > 1 - height,
    bottomleft = u < 0.5 & v < height,
    bottomright = u > 0.5 & v < height
  )
  counts <- vapply(corners, sum, numeric(1))
  if (min(counts) == 0) {
    return(list(position = names(counts)[which.min(counts)], ylim = ylim))
  }
  top <- ylim[1] + (max(ys[ok], ylim[2]) - ylim[1]) / (1 - height)
  list(position = "topleft", ylim = c(ylim[1], top))
}

#' Plot a band with ggplot2
#'
#' `autoplot()` draws the same figure as [plot()][plot.kestrova_band] as a
#' ggplot, which you can restyle and extend with the usual ggplot2 layers,
#' scales and themes. `fortify()` lets `ggplot(band)` start a plot of your
#' own from the band's data frame (one row per grid point; `curves = TRUE`
#' for the curves in long form, see
#' [as.data.frame()][kestrova_band-methods]).
#'
#' The layers are, in order: the curves (grey, with the curves that leave a
#' prediction band in a second colour), the band (a ribbon), its bounds,
#' the center, for a difference band the zero line and (in `outlier_col`)
#' the stretches where the band excludes zero, and the names of up to
#' `label_outliers` curves that leave a prediction band. Colours and fills
#' are mapped to descriptive labels, so the legend says what each element
#' is. Grid labels that are not numbers (such as month names) become the
#' labels of the horizontal axis.
#'
#' @param object,model A `kestrova_band`.
#' @param data Unused (for the generic).
#' @param curves For `autoplot()`: draw the curves? For `fortify()`: the
#'   curves in long form instead of one row per grid point?
#' @inheritParams plot.kestrova_band
#' @param ... Not used: anything given is an error (add layers, scales and
#'   [ggplot2::labs()] to the plot returned instead).
#' @return `autoplot()`: a ggplot object. `fortify()`: a data frame.
#' @seealso [plot.kestrova_band()] for base graphics.
#' @name autoplot.kestrova_band
#' @examplesIf requireNamespace("ggplot2", quietly = TRUE)
#' library(ggplot2)
#' curves <- matrix(datasets::nottem, nrow = 12,
#'                  dimnames = list(month = month.abb, year = 1920:1939))
#' set.seed(1)
#' band <- prediction_band(curves, B = 200)
#' autoplot(band) + labs(y = "Mean air temperature (F)") + theme_minimal()
#'
#' # a plot of your own from the band's data
#' ggplot(band, aes(grid, center)) +
#'   geom_ribbon(aes(ymin = lower, ymax = upper), fill = "grey85") +
#'   geom_line()
#' head(fortify(band, curves = TRUE))
NULL

#' @rdname autoplot.kestrova_band
#' @exportS3Method ggplot2::autoplot
autoplot.kestrova_band <- function(object, col = "#1f5fa8",
                                   fill = col, curve_col = "grey75",
                                   outlier_col = "#c0392b", curves = TRUE,
                                   label_outliers = 3, ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    abort("autoplot() needs the ggplot2 package.", argument = "object")
  }
  extra <- names(list(...))
  if (length(extra) > 0) {
    abort(
      sprintf(
        paste(
          "autoplot() of a band does not take %s; add layers, scales and",
          "labs() to the plot it returns."
        ),
        paste0("`", if (is.null(extra)) "..." else extra[1], "`")
      ),
      argument = if (is.null(extra)) "..." else extra[1]
    )
  }
  label_outliers <- check_label_count(label_outliers)
  x <- object
  shown <- band_geometry(x, curves = isTRUE(curves) && !is.na(curve_col))
  band <- as.data.frame(x)
  band$band <- band_label(x)
  band$center_label <- center_label(x)
  colours <- stats::setNames(
    c(col, curve_col, outlier_col),
    c(center_label(x), "Curves", flag_label(x))
  )
  plot <- ggplot2::ggplot(band, ggplot2::aes(x = .data$grid))
  if (!is.null(shown$curves)) {
    long <- as.data.frame(x, curves = TRUE)
    long$status <- "Curves"
    long$status[shown$outlier[as.integer(long$curve)]] <- flag_label(x)
    plot <- plot + ggplot2::geom_line(
      ggplot2::aes(
        y = .data$value, group = .data$curve, colour = .data$status
      ),
      data = long, linewidth = 0.4, na.rm = TRUE
    )
  }
  plot <- plot +
    ggplot2::geom_ribbon(
      ggplot2::aes(ymin = .data$lower, ymax = .data$upper, fill = .data$band),
      alpha = 0.25, na.rm = TRUE
    ) +
    ggplot2::geom_line(ggplot2::aes(y = .data$lower),
      colour = col, linetype = 2, na.rm = TRUE
    ) +
    ggplot2::geom_line(ggplot2::aes(y = .data$upper),
      colour = col, linetype = 2, na.rm = TRUE
    ) +
    ggplot2::geom_line(
      ggplot2::aes(y = .data$center, colour = .data$center_label),
      linewidth = 1, na.rm = TRUE
    )
  reference <- reference_value(x)
  if (!is.null(reference)) {
    plot <- plot +
      ggplot2::geom_hline(yintercept = reference, linetype = 3)
    # the stretches where the band excludes the reference, as plot() marks
    # them: the center drawn over them in the outlier colour
    excludes <- band$lower > reference | band$upper < reference
    marked <- band
    marked$center[!excludes | is.na(excludes)] <- NA
    if (any(!is.na(marked$center))) {
      plot <- plot + ggplot2::geom_line(
        ggplot2::aes(y = .data$center), data = marked,
        colour = outlier_col, linewidth = 1.6, na.rm = TRUE
      ) + ggplot2::geom_point(
        ggplot2::aes(y = .data$center), data = marked,
        colour = outlier_col, size = 1.6, na.rm = TRUE
      )
    }
  }
  labels <- outlier_labels(x, shown, label_outliers)
  if (nrow(labels) > 0) {
    labels$vjust <- ifelse(labels$above, -0.5, 1.5)
    plot <- plot + ggplot2::geom_text(
      ggplot2::aes(
        x = .data$grid, y = .data$value, label = .data$label,
        vjust = .data$vjust
      ),
      data = labels, colour = outlier_col, size = 3, inherit.aes = FALSE
    )
  }
  grid_names <- grid_labels(x)
  if (!is.null(grid_names)) {
    ordered <- order(x$grid)
    ticks <- ordered[label_ticks(length(ordered))]
    plot <- plot + ggplot2::scale_x_continuous(
      breaks = x$grid[ticks], labels = grid_names[ticks]
    )
  }
  plot +
    ggplot2::scale_colour_manual(
      values = colours, breaks = intersect(names(colours), c(
        center_label(x), if (!is.null(shown$curves)) unique(long$status)
      ))
    ) +
    ggplot2::scale_fill_manual(values = stats::setNames(fill, band$band[1])) +
    ggplot2::labs(
      x = default_xlab(x), y = default_ylab(x), title = plot_title(x),
      subtitle = excluded_note(x),
      colour = NULL, fill = NULL
    )
}

#' @rdname autoplot.kestrova_band
#' @exportS3Method ggplot2::fortify
fortify.kestrova_band <- function(model, data, curves = FALSE, ...) {
  as.data.frame(model, curves = curves)
}

utils::globalVariables(".data")

# How a figure names the marked curves: flagged by the screening, or
# (not screened) leaving the band.
flag_label <- function(x) {
  if (!is.null(x$outlier) && all(is.na(x$outlier)) && !is.null(x$outside)) {
    "Curves leaving the band"
  } else {
    "Curves flagged as outliers"
  }
}

# The line a figure adds when curves were set aside as outliers, or NULL.
excluded_note <- function(x) {
  names <- unlist(x$excluded)
  if (length(names) == 0) {
    return(NULL)
  }
  shown <- utils::head(names, 5)
  sprintf(
    "Set aside as outlier%s: %s%s", if (length(names) == 1) "" else "s",
    paste(shown, collapse = ", "), if (length(names) > 5) ", ..." else ""
  )
}
