# plot(), lines(), range() and autoplot() for kestrova_band objects. What
# a plot draws is read back from the display list of a null PDF device.

# The display list entries drawn by `code`: the name of the graphics
# routine and its arguments.
drawn <- function(code) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  force(code)
  lapply(grDevices::recordPlot()[[1]], function(entry) {
    call <- entry[[2]]
    list(name = call[[1]]$name, args = as.list(call)[-1])
  })
}

calls_to <- function(entries, name) {
  Filter(function(entry) identical(entry$name, name), entries)
}

# What plot.xy() drew (not the empty frame of plot()): y values, colour,
# width and type.
drawn_lines <- function(entries) {
  drawing <- Filter(
    function(entry) !identical(entry$args[[2]], "n"),
    calls_to(entries, "C_plotXY")
  )
  lapply(drawing, function(entry) {
    list(
      y = unname(entry$args[[1]]$y), type = entry$args[[2]],
      lty = entry$args[[4]],
      col = entry$args[[5]], lwd = entry$args[[8]]
    )
  })
}

# The horizontal axis drawn with labels of its own.
labelled_axis <- function(entries) {
  axes <- Filter(
    function(entry) identical(entry$args[[1]], 1) && !is.null(entry$args[[3]]),
    calls_to(entries, "C_axis")
  )
  if (length(axes) == 0) NULL else axes[[1]]$args
}

drawn_text <- function(entries) {
  unlist(lapply(calls_to(entries, "C_text"), function(entry) entry$args[[2]]))
}

month_curves <- function() {
  matrix(datasets::nottem,
    nrow = 12,
    dimnames = list(month = month.abb, year = 1920:1939)
  )
}

# A prediction band in which the curve of 1922 leaves the band.
band_with_outlier <- function() {
  x <- month_curves()
  x[, 3] <- x[, 3] + 40
  with_seed(1, prediction_band(x, B = 50, type = "bayesian", screening = TRUE))
}

test_that("plot() draws the band with the graphical parameters it is given", {
  band <- band_with_outlier()
  entries <- drawn(plot(band,
    col = "darkgreen", lwd = 4, lty = 3, xlab = "Month", ylab = "F",
    main = "Nottingham", ylim = c(-10, 120), legend = FALSE
  ))
  lines <- drawn_lines(entries)
  center <- Filter(function(l) identical(l$y, unname(band$center)), lines)
  expect_length(center, 1)
  expect_identical(center[[1]][c("col", "lwd", "lty")],
    list(col = "darkgreen", lwd = 4, lty = 3)
  )
  bounds <- Filter(
    function(l) {
      identical(l$y, unname(band$lower)) || identical(l$y, unname(band$upper))
    },
    lines
  )
  expect_length(bounds, 2)
  for (bound in bounds) expect_identical(bound$lwd, 4)
  window <- calls_to(entries, "C_plot_window")[[1]]$args
  expect_identical(window[[2]], c(-10, 120))
  title <- calls_to(entries, "C_title")[[1]]$args
  expect_identical(unname(title[c(1, 3, 4)]), list("Nottingham", "Month", "F"))
  polygon <- calls_to(entries, "C_polygon")[[1]]$args
  expect_identical(polygon[[3]], grDevices::adjustcolor("darkgreen", 0.25))

  entries <- drawn(plot(band, lwd = c(5, 1), lty = c("solid", "dotted")))
  lines <- drawn_lines(entries)
  center <- Filter(function(l) identical(l$y, unname(band$center)), lines)[[1]]
  lower <- Filter(function(l) identical(l$y, unname(band$lower)), lines)[[1]]
  expect_identical(c(center$lwd, lower$lwd), c(5, 1))
  expect_identical(c(center$lty, lower$lty), c("solid", "dotted"))
})

test_that("plot() labels the axes from the grid and the call", {
  curves <- month_curves()
  band <- with_seed(2, confidence_band(curves, B = 30))
  entries <- drawn(plot(band))
  axis <- labelled_axis(entries)
  expect_identical(axis[[2]], as.double(1:12))
  expect_identical(axis[[3]], month.abb)
  title <- calls_to(entries, "C_title")[[1]]$args
  expect_identical(title[[3]], "month")
  expect_identical(title[[4]], "curves")

  # a decreasing grid: labels follow the grid, lines are drawn in its order
  reversed <- with_seed(2, confidence_band(curves, B = 30, grid = 12:1))
  entries <- drawn(plot(reversed, las = 2))
  axis <- labelled_axis(entries)
  expect_identical(axis[[3]], rev(month.abb))
  center <- Filter(
    function(l) identical(l$y, unname(rev(reversed$center))),
    drawn_lines(entries)
  )
  expect_length(center, 1)

  # numeric row names are the grid itself: no labels of their own
  numeric <- curves
  rownames(numeric) <- seq(0.5, 12, length.out = 12)
  band <- with_seed(2, confidence_band(numeric, B = 30))
  entries <- drawn(plot(band, xaxt = "s"))
  expect_null(labelled_axis(entries))
})

test_that("plot() explains itself in a legend that can be moved or left out", {
  band <- band_with_outlier()
  legend_text <- c(
    "Mean curve", "95% simultaneous prediction band", "Curves",
    "Curves flagged as outliers"
  )
  text <- drawn_text(drawn(plot(band)))
  expect_true(all(legend_text %in% text))
  text <- drawn_text(drawn(plot(band, legend = FALSE)))
  expect_false(any(legend_text %in% text))
  text <- drawn_text(drawn(plot(band, curve_col = NA, legend = "bottom")))
  expect_true(all(legend_text[1:2] %in% text))
  expect_false(any(legend_text[3:4] %in% text))
  expect_error(plot(band, legend = "middle"), class = "kestrova_error_argument")

  # the legend gets room of its own: nothing drawn reaches its corner
  entries <- drawn(plot(band))
  window <- calls_to(entries, "C_plot_window")[[1]]$args
  expect_gt(window[[2]][2], max(band$upper, band$curves))

  logged <- with_seed(1, confidence_band(month_curves(), B = 30,
    transform = "log"
  ))
  expect_true("Geometric mean curve" %in% drawn_text(drawn(plot(logged))))
})

test_that("plot() names the curves that leave a prediction band", {
  band <- band_with_outlier()
  expect_identical(names(which(band$outlier)), "1922")
  entries <- drawn(plot(band))
  labels <- Filter(
    function(entry) identical(entry$args[[2]], "1922"),
    calls_to(entries, "C_text")
  )
  expect_length(labels, 1)
  z <- abs(band$curves[, 3] - band$center) / band$scale
  expect_identical(labels[[1]]$args[[1]]$x, band$grid[which.max(z)])
  expect_identical(labels[[1]]$args[[1]]$y, band$curves[which.max(z), 3])
  expect_false("1922" %in% drawn_text(drawn(plot(band, label_outliers = 0))))
  red <- Filter(
    function(l) identical(l$col, "#c0392b"), drawn_lines(entries)
  )
  expect_length(red, 1)
  expect_identical(unname(red[[1]]$y), unname(band$curves[, 3]))
})

test_that("two bands share one plot without clipping", {
  curves <- month_curves()
  early <- with_seed(3, confidence_band(curves[, 1:10], B = 30))
  late <- with_seed(3, confidence_band(curves[, 11:20] + 15, B = 30))
  values <- c(
    early$lower, early$upper, early$curves, late$lower, late$upper,
    late$curves
  )
  expect_identical(range(early, late), range(values))
  expect_identical(
    range(early, late, curves = FALSE),
    range(early$lower, early$upper, late$lower, late$upper)
  )
  expect_identical(range(early, 1000), c(min(values), 1000))

  entries <- drawn({
    plot(early, ylim = range(early, late))
    lines(late, col = "orange", lwd = 3)
  })
  window <- calls_to(entries, "C_plot_window")
  expect_length(window, 1)
  ylim <- window[[1]]$args[[2]]
  expect_true(ylim[1] <= min(values) && ylim[2] >= max(values))
  expect_length(calls_to(entries, "C_polygon"), 2)
  center <- Filter(
    function(l) identical(l$y, unname(late$center)), drawn_lines(entries)
  )
  expect_identical(center[[1]][c("col", "lwd")],
    list(col = "orange", lwd = 3)
  )
  # lines() adds no curves unless asked to
  expect_false(any(vapply(drawn_lines(entries), function(l) {
    identical(l$y, unname(late$curves[, 1]))
  }, logical(1))))

  # a band with missing grid points: range() skips them
  x <- curves
  x[5, 2] <- NA
  gappy <- suppressWarnings(with_seed(3, confidence_band(x, B = 30)))
  expect_false(anyNA(range(gappy)))
})

# A band of kind "difference", with the fields that plot() reads.
difference_fixture <- function() {
  band <- with_seed(4, confidence_band(month_curves(), B = 30))
  shift <- c(0, 0, 0, 0, 3, 3, 3, 0, 0, -4, 0, 0)
  band$kind <- "difference"
  band$center <- shift
  band$lower <- shift - 1
  band$upper <- shift + 1
  band$curves <- NULL
  band$n1 <- band$n2 <- 10L
  band$n <- 20L
  band$call <- quote(difference_band(curves1 = girls, curves2 = boys))
  class(band) <- c("kestrova_difference_band", "kestrova_band")
  band
}

test_that("a difference band is drawn against zero", {
  band <- difference_fixture()
  entries <- drawn(plot(band, outlier_col = "purple"))
  expect_length(calls_to(entries, "C_abline"), 1)
  ylim <- calls_to(entries, "C_plot_window")[[1]]$args[[2]]
  expect_true(ylim[1] <= -5 && ylim[2] >= 4)
  marked <- Filter(
    function(l) identical(l$col, "purple"), drawn_lines(entries)
  )
  expect_identical(
    which(!is.na(marked[[1]]$y)), c(5:7, 10L)
  )
  points <- Filter(
    function(l) identical(l$type, "p"), drawn_lines(entries)
  )
  expect_identical(points[[1]]$y, -4)
  text <- drawn_text(entries)
  expect_true(all(c("Difference of means", "Zero", "Band excludes zero")
  %in% text))
  title <- calls_to(entries, "C_title")[[1]]$args
  expect_identical(title[[4]], "girls - boys")
  expect_identical(range(band), c(-5, 4))
})

test_that("plot() returns the band invisibly and leaves out what it is told", {
  x <- month_curves()
  x[, 5] <- x[, 5] + 30
  pred <- with_seed(4, prediction_band(x, B = 30, grid = 12:1))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(pred))
  expect_identical(withVisible(plot(pred))$value, pred)
  entries <- drawn(plot(pred, curve_col = NA, fill = NA, main = "Nottingham"))
  expect_length(calls_to(entries, "C_polygon"), 0)
  lines <- Filter(function(l) identical(l$type, "l"), drawn_lines(entries))
  expect_length(lines, 3)
  x[6, 2] <- NA
  conf <- suppressWarnings(
    with_seed(4, confidence_band(x, B = 30, na_action = "drop_points"))
  )
  entries <- drawn(plot(conf, xlim = c(0, 13)))
  window <- calls_to(entries, "C_plot_window")[[1]]$args
  expect_identical(window[[1]], c(0, 13))
  # the shading stops at the missing grid point
  expect_length(calls_to(entries, "C_polygon"), 2)
})

test_that("autoplot() builds a ggplot with the band's layers", {
  skip_if_not_installed("ggplot2")
  geoms <- function(plot) {
    vapply(plot$layers, function(l) class(l$geom)[1], character(1))
  }
  band <- band_with_outlier()
  plot <- ggplot2::autoplot(band)
  expect_s3_class(plot, "ggplot")
  expect_identical(
    geoms(plot),
    c(
      "GeomLine", "GeomRibbon", "GeomLine", "GeomLine", "GeomLine",
      "GeomText"
    )
  )
  expect_identical(plot$layers[[6]]$data$label, "1922")
  expect_identical(nrow(plot$layers[[1]]$data), 240L)
  built <- ggplot2::ggplot_build(plot)
  expect_identical(
    built$layout$panel_params[[1]]$x$get_labels(), month.abb
  )
  expect_identical(plot$labels$x, "month")

  conf <- with_seed(5, confidence_band(month_curves(), B = 30))
  expect_identical(
    geoms(ggplot2::autoplot(conf, curves = FALSE)),
    c("GeomRibbon", "GeomLine", "GeomLine", "GeomLine")
  )
  expect_true("GeomHline" %in% geoms(ggplot2::autoplot(difference_fixture())))

  expect_identical(ggplot2::fortify(conf), as.data.frame(conf))
  expect_identical(
    ggplot2::fortify(conf, curves = TRUE), as.data.frame(conf, curves = TRUE)
  )
  expect_s3_class(ggplot2::ggplot(conf), "ggplot")
})

test_that("a ratio band from transform = \"log\" is drawn against one", {
  g1 <- exp(with_seed(70, smooth_curves(10, 12)) / 4)
  g2 <- exp(with_seed(71, smooth_curves(10, 12)) / 4)
  band <- suppressWarnings(
    with_seed(72, difference_band(1.02 * g1, g2, B = 100, transform = "log")),
    classes = "kestrova_warning_calibration"
  )
  expect_identical(band$reference, 1)
  entries <- drawn(plot(band))
  expect_identical(calls_to(entries, "C_abline")[[1]]$args[[3]], 1)
  expect_true(range(band)[1] > 0)
  text <- drawn_text(entries)
  expect_true("Ratio one" %in% text)
  # marked exactly where the band leaves out a ratio of one
  marked <- any(band$lower > 1 | band$upper < 1, na.rm = TRUE)
  expect_identical("Band excludes ratio one" %in% text, marked)
  expect_identical(marked, any(band$excludes_zero, na.rm = TRUE))
})

test_that("long text grids get a handful of labelled ticks in both systems", {
  days <- format(as.Date("2021-01-01") + 0:364, "%d %b")
  x <- with_seed(1, smooth_curves(12, G = 365))
  rownames(x) <- days
  band <- with_seed(2, confidence_band(x, B = 40))
  entries <- drawn(plot(band))
  axis <- calls_to(entries, "C_axis")
  labels <- unlist(lapply(axis, function(call) call$args[[3]]))
  expect_lte(length(labels), 10)
  expect_true(all(c("01 Jan", "31 Dec") %in% labels))
  skip_if_not_installed("ggplot2")
  built <- ggplot2::ggplot_build(ggplot2::autoplot(band))
  breaks <- built$layout$panel_params[[1]]$x$get_labels()
  expect_lte(length(breaks[!is.na(breaks)]), 10)
  # twelve months keep every label
  months <- with_seed(3, confidence_band(month_curves(), B = 40))
  axis <- calls_to(drawn(plot(months)), "C_axis")
  expect_identical(length(unlist(lapply(axis, function(c) c$args[[3]]))), 12L)
})

test_that("autoplot() of a difference band marks where zero is excluded; unknown arguments are errors", {
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(difference_fixture(), outlier_col = "purple")
  colours <- unlist(lapply(plot$layers, function(l) l$aes_params$colour))
  expect_true("purple" %in% colours)
  expect_error(
    ggplot2::autoplot(difference_fixture(), linewidth = 2),
    "does not take `linewidth`", class = "kestrova_error_argument"
  )
})

# A band whose curves carried axis titles, as the band keeps them in its
# field `axis_titles` (c(x = , y = ), NA for a title not given).
titled <- function(band, x = NA_character_, y = NA_character_) {
  band$axis_titles <- c(x = x, y = y)
  band
}

axis_titles_drawn <- function(code) {
  title <- calls_to(drawn(code), "C_title")[[1]]$args
  c(title[[3]], title[[4]])
}

test_that("the axis titles the curves carried are the default axis titles", {
  curves <- month_curves()
  band <- with_seed(2, confidence_band(curves, B = 30))
  cases <- list(
    list(band, c("month", "curves")),
    list(titled(band, "Month of the year", "Temperature (F)"), c("Month of the year", "Temperature (F)")),
    # a title not given falls back to the grid's name or the call
    list(titled(band, y = "Temperature (F)"), c("month", "Temperature (F)")),
    list(titled(band, x = "Month of the year"), c("Month of the year", "curves"))
  )
  for (case in cases) {
    expect_identical(axis_titles_drawn(plot(case[[1]])), case[[2]])
  }
  # the titles given to plot() come first
  expect_identical(
    axis_titles_drawn(plot(cases[[2]][[1]], xlab = "x", ylab = "y")),
    c("x", "y")
  )

  # the new curves over a prediction band
  pred <- titled(
    with_seed(2, prediction_band(month_curves()[, 1:15], B = 30)),
    "Month of the year", "Temperature (F)"
  )
  checked <- predict(pred, month_curves()[, 16:20])
  expect_identical(
    axis_titles_drawn(plot(checked)),
    c("Month of the year", "Temperature (F)")
  )

  # a difference band says what it compares after the title of the values
  difference <- titled(difference_fixture(), "Month", "Height (cm)")
  expect_identical(
    axis_titles_drawn(plot(difference)), c("Month", "Height (cm): girls - boys")
  )
  difference$call <- quote(difference_band(curves1 = x[, 1:10], curves2 = x[, 11:20]))
  expect_identical(
    axis_titles_drawn(plot(difference)),
    c("Month", "Height (cm): difference of means")
  )
  difference$transform <- "log"
  expect_identical(
    axis_titles_drawn(plot(difference))[2],
    "Height (cm): ratio of geometric means"
  )
  expect_identical(
    axis_titles_drawn(plot(titled(difference_fixture(), "Month"))),
    c("Month", "girls - boys")
  )
})

test_that("autoplot() takes the axis titles the curves carried", {
  skip_if_not_installed("ggplot2")
  curves <- month_curves()
  band <- with_seed(2, confidence_band(curves, B = 30))
  plain <- ggplot2::autoplot(band)
  expect_identical(c(plain$labels$x, plain$labels$y), c("month", "curves"))
  plot <- ggplot2::autoplot(titled(band, "Month of the year", "Temperature (F)"))
  expect_identical(
    c(plot$labels$x, plot$labels$y), c("Month of the year", "Temperature (F)")
  )
  # labs() still replaces them
  relabelled <- plot + ggplot2::labs(y = "F")
  expect_identical(relabelled$labels$y, "F")
})

test_that("a band keeps the axis titles its curves carried", {
  skip_if_not_installed("fda.usc")
  values <- matrix(c(1, 2, 3, 4, 5, 7, 2, 2, 4, 3, 6, 6), 4, 3, byrow = TRUE)
  values <- rbind(values, values + 0.5, values - 0.3)
  titled <- fda.usc::fdata(values, argvals = c(850, 852, 854),
    names = list(main = "", xlab = "Wavelength (nm)", ylab = "Absorbances"))
  band <- with_seed(1, confidence_band(titled, B = 30))
  expect_identical(band$axis_titles, c(x = "Wavelength (nm)", y = "Absorbances"))
  expect_null(attr(band$curves, "axis_titles"))
  expect_null(with_seed(1, confidence_band(t(values), B = 30))$axis_titles)
})

test_that("predict()'s plot labels its axis as the band's plot does", {
  curves <- month_curves()
  band <- with_seed(2, prediction_band(curves[, 1:15], B = 30))
  checked <- predict(band, curves[, 16:20])
  from_band <- labelled_axis(drawn(plot(band)))
  from_predict <- labelled_axis(drawn(plot(checked)))
  expect_identical(from_predict[[3]], month.abb)
  expect_identical(from_predict[2:3], from_band[2:3])
})

test_that("an unscreened band marks the curves that leave it", {
  x <- month_curves()
  x[, 3] <- x[, 3] + 40
  band <- with_seed(1, prediction_band(x, B = 50, type = "bayesian"))
  expect_identical(band$screened, "no")
  entries <- drawn(plot(band))
  expect_true(all(c("1922", "Curves leaving the band") %in% drawn_text(entries)))
  skip_if_not_installed("ggplot2")
  plot <- ggplot2::autoplot(band)
  expect_s3_class(ggplot2::ggplot_build(plot), "ggplot_built")
  status <- plot$layers[[1]]$data$status
  expect_identical(unique(status[plot$layers[[1]]$data$curve == "1922"]), "Curves leaving the band")
})
