band_title <- function(x) {
  sprintf("%s%% simultaneous %s", format(100 * x$level), band_what(x))
}

# What a band of this kind is for, in words; `short` for a figure's title.
band_what <- function(x, short = FALSE) UseMethod("band_what")

band_what.kestrova_band <- function(x, short = FALSE) {
  paste(x$kind, "band")
}

band_what.kestrova_confidence_band <- function(x, short = FALSE) {
  "confidence band for the mean curve"
}

band_what.kestrova_prediction_band <- function(x, short = FALSE) {
  "prediction band for a new curve"
}

band_what.kestrova_difference_band <- function(x, short = FALSE) {
  if (identical(x$transform, "log")) {
    return(if (short) {
      "confidence band for a ratio of geometric means"
    } else {
      "confidence band for the ratio of two geometric mean curves"
    })
  }
  if (short) {
    "confidence band for a difference of means"
  } else {
    "confidence band for the difference of two mean curves"
  }
}

# The family of a band in a legend: "confidence" or "prediction".
band_family <- function(x) UseMethod("band_family")

band_family.kestrova_band <- function(x) x$kind

band_family.kestrova_difference_band <- function(x) "confidence"

band_setting <- function(x) {
  if (identical(x$method, "permutation")) {
    return(sprintf(
      "%s on %d grid points; permutation method, %d random relabellings",
      curve_count(x), length(x$grid), x$B
    ))
  }
  sprintf(
    "%s on %d grid points; %s%d %s bootstrap replicates",
    curve_count(x), length(x$grid),
    if (identical(x$method, "bootstrap")) "bootstrap method, " else "",
    x$B, type_label(x$type)
  )
}

curve_count <- function(x) UseMethod("curve_count")

curve_count.kestrova_band <- function(x) sprintf("%d curves", x$n)

curve_count.kestrova_difference_band <- function(x) {
  sprintf("%d and %d curves", x$n1, x$n2)
}

curve_labels <- function(x, which) {
  labels <- colnames(x$curves)
  if (is.null(labels)) as.character(which) else labels[which]
}

#' Print, summarise and convert a band
#'
#' `print()` shows what the band is and its critical value; `summary()` adds
#' the level its quantile was taken at (the calibrated level, see
#' [confidence_band()]), the distribution of the bootstrap (or permutation) statistics, the
#' band's half-width and, for a prediction band, the curves that leave it. `as.data.frame()` gives
#' one row per grid point, or with `curves = TRUE` the curves in long form
#' (one row per grid point and curve), ready for ggplot2.
#'
#' @section Curves that leave a prediction band:
#' `outside` (counted by `print()` and `summary()`) asks of each curve
#' whether it leaves a band that a new curve leaves with probability
#' `1 - level`; among clean curves about that share does. It is not an
#' outlier test: to screen a whole sample at a family-wise rate use
#' [screen_curves()] or `screening = TRUE`.
#'
#' @param x,object A `kestrova_band` from [confidence_band()] or
#'   [prediction_band()] (or its summary, for the summary's `print()`).
#' @param digits Significant digits shown.
#' @param row.names,optional Passed on to [data.frame()].
#' @param curves `FALSE` (the default) for one row per grid point; `TRUE` for
#'   the curves the band was built from in long form.
#' @param ... Unused.
#' @return `print()` returns `x` invisibly. `summary()` returns a
#'   `summary.kestrova_band` list. `as.data.frame()` returns a data frame
#'   with columns `grid`, `center`, `lower`, `upper` and `scale`; with
#'   `curves = TRUE` one with columns `grid`, `curve` (the curve's name, a
#'   factor in the order of the curves), `value` and, for a prediction band,
#'   `outlier` (the screening's flag, `NA` when not screened). Grid labels that are not
#'   numbers (such as month names) are added as a factor column `label`, to
#'   both forms. `center`, `lower`, `upper` and the curves are on the
#'   original scale also when the band was built with `transform = "log"`;
#'   `scale` is on the scale the band was built on (the log scale then),
#'   where the band is `center +/- critical_value * scale`.
#' @seealso [plot.kestrova_band()] and [autoplot.kestrova_band()] for
#'   figures.
#' @name kestrova_band-methods
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12,
#'                  dimnames = list(month.abb, 1920:1939))
#' set.seed(1)
#' band <- prediction_band(curves, B = 100)
#' print(band)
#' summary(band)
#' head(as.data.frame(band))
#' head(as.data.frame(band, curves = TRUE))
NULL

#' @rdname kestrova_band-methods
#' @export
print.kestrova_band <- function(x, digits = 3, ...) {
  cat("<kestrova_band> ", band_title(x), "\n", sep = "")
  cat("  ", band_setting(x), "\n", sep = "")
  half <- (x$upper - x$lower) / 2
  cat(sprintf(
    "  critical value %s%s; half-width from %s to %s\n",
    format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits),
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
  print_details(x, digits)
  if (isTRUE(x$spread_floor > 0)) {
    cat(sprintf(
      "  pointwise scales floored at %s x their median (%s)\n",
      format(x$spread_floor), format(x$ridge, digits = digits)
    ))
  }
  print_excluded(x$excluded)
  invisible(x)
}

# One line naming the curves set aside by exclude_outliers = TRUE.
print_excluded <- function(excluded) {
  names <- unlist(excluded)
  if (length(names) == 0) {
    return(invisible())
  }
  cat(sprintf(
    "  %d curve%s set aside as outlier%s before the band was built: %s\n",
    length(names), if (length(names) == 1) "" else "s",
    if (length(names) == 1) "" else "s",
    paste(utils::head(names, 10), collapse = ", ")
  ))
  invisible()
}

# What print() shows of a band beyond what every band shows.
print_details <- function(x, digits) UseMethod("print_details")

print_details.default <- function(x, digits) invisible(x)

print_details.kestrova_prediction_band <- function(x, digits) {
  outside <- which(x$outside)
  cat(sprintf("  %d of %d curves leave the band", length(outside), x$n))
  if (length(outside) > 0) {
    cat(":", paste(utils::head(curve_labels(x, outside), 10), collapse = ", "))
    if (length(outside) > 10) cat(", ...")
  }
  cat("\n")
  if (all(is.na(x$outlier))) {
    return(invisible(x))
  }
  out <- which(x$outlier)
  cat(sprintf(
    "  %d flagged as outlier%s (%s): %s\n",
    length(out), if (length(out) == 1) "" else "s", screening_rule(x),
    if (length(out) == 0) {
      "none"
    } else {
      paste(
        c(utils::head(curve_labels(x, out), 10), if (length(out) > 10) "..."),
        collapse = ", "
      )
    }
  ))
  invisible(x)
}

# How the screening flags curves, in words.
screening_rule <- function(x) {
  method <- if (identical(x$adjust, "none")) {
    "unadjusted p-value"
  } else {
    names <- c(
      holm = "Holm", hochberg = "Hochberg", hommel = "Hommel",
      bonferroni = "Bonferroni", BH = "BH", BY = "BY", fdr = "FDR"
    )
    sprintf("%s-adjusted p-value", names[[x$adjust]])
  }
  sprintf("%s <= %s", method, format(1 - x$level))
}

print_details.kestrova_difference_band <- function(x, digits) {
  print_difference_test(x, digits)
}

print_details.kestrova_confidence_band <- function(x, digits) {
  cat("  ", floor_line(x$scale_floor), "\n", sep = "")
  invisible(x)
}

# The floor of the replicates' scales, in words.
floor_line <- function(scale_floor) {
  if (is.null(scale_floor) || scale_floor == 0) {
    return("replicates studentized by their own scales (no floor)")
  }
  sprintf(
    "replicates' scales floored at %s x the sample's standard error",
    format(scale_floor)
  )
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
    critical_se = object$critical_se,
    statistics = if (!is.null(object$statistics)) {
      stats::quantile(
        object$statistics, c(0, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99, 1)
      )
    },
    half_width = summary(half[!object$missing]),
    missing = sum(object$missing),
    ridge = object$ridge,
    calibration = object$calibration,
    method = object$method,
    excluded = object$excluded
  )
  if (!is.null(object$pool)) {
    out$pool_size <- object$pool$size
    out$pool_limit <- object$pool$limit
  }
  out <- c(out, summary_details(object))
  class(out) <- c(paste0("summary.", class(object)[1]), "summary.kestrova_band")
  out
}

# What summary() keeps of a band beyond what every band has.
summary_details <- function(object) UseMethod("summary_details")

summary_details.default <- function(object) list()

summary_details.kestrova_prediction_band <- function(object) {
  order <- if (identical(object$screened, "yes")) {
    order(object$p_value, -object$deviation)
  } else {
    order(-object$distance)
  }
  curves <- data.frame(
    curve = curve_labels(object, seq_len(object$n)),
    distance = unname(object$distance),
    deviation = unname(object$deviation),
    p_value = unname(object$p_value),
    p_adjusted = unname(object$p_adjusted),
    outlier = unname(object$outlier),
    outside = unname(object$outside)
  )[order, ]
  rownames(curves) <- NULL
  list(
    factor = object$factor, curves = curves, adjust = object$adjust,
    rule = screening_rule(object), screened = object$screened
  )
}

summary_details.kestrova_confidence_band <- function(object) {
  list(scale_floor = object$scale_floor)
}

summary_details.kestrova_difference_band <- function(object) {
  object[c(
    "statistic", "p_value", "p_value_se", "excludes_zero", "reference",
    "transform"
  )]
}

#' @rdname kestrova_band-methods
#' @export
print.summary.kestrova_band <- function(x, digits = 3, ...) {
  cat(x$title, "\n", x$setting, "\n\n", sep = "")
  cat(
    "Critical value: ", format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits),
    sep = ""
  )
  if (!is.null(x$factor)) {
    cat(" (pooled quantile times ", format(x$factor, digits = digits), ")",
      sep = ""
    )
  }
  cat("\n", calibration_line(x$calibration, digits, x$method), sep = "")
  cat("Ridge: ", format(x$ridge, digits = digits), "\n", sep = "")
  if (x$missing > 0) {
    cat("Grid points left out (non-finite values):", x$missing, "\n")
  }
  print_excluded(x$excluded)
  cat(
    if (identical(x$method, "permutation")) {
      "\nPermutation statistics:\n"
    } else {
      "\nBootstrap statistics:\n"
    }
  )
  if (is.null(x$statistics) && !is.null(x$pool_size)) {
    cat(sprintf(
      paste0(
        "not kept: %s pooled statistics, more than %s; the critical value",
        " and p-values come from passes over chunks of replicates\n"
      ),
      format(x$pool_size, big.mark = ","),
      format(x$pool_limit, big.mark = ",")
    ))
  } else {
    print(x$statistics, digits = digits)
  }
  cat("\nHalf-width of the band:\n")
  print(x$half_width, digits = digits)
  print_summary_details(x, digits)
  invisible(x)
}

print_summary_details <- function(x, digits) UseMethod("print_summary_details")

print_summary_details.default <- function(x, digits) invisible(x)

print_summary_details.summary.kestrova_prediction_band <- function(x, digits) {
  cat(sprintf(
    "\nCurves leaving the band: %d of %d\n",
    sum(x$curves$outside), nrow(x$curves)
  ))
  shown <- utils::head(x$curves, 5)
  if (identical(x$screened, "yes")) {
    cat(sprintf(
      "Curves flagged as outliers (%s): %d\n",
      x$rule, sum(x$curves$outlier, na.rm = TRUE)
    ))
    cat("Most outlying curves (screen_curves(), each against the others):\n")
  } else {
    cat("Largest standardized distances from the center:\n")
    shown <- shown[c("curve", "distance", "outside")]
  }
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}

print_summary_details.summary.kestrova_confidence_band <- function(x, digits) {
  line <- floor_line(x$scale_floor)
  cat("\n", toupper(substr(line, 1, 1)), substring(line, 2), "\n", sep = "")
  invisible(x)
}

print_summary_details.summary.kestrova_difference_band <- function(x, digits) {
  cat("\n")
  print_difference_test(x, digits)
}

# One line on the level the band's quantile was taken at.
calibration_line <- function(calibration, digits, method = NULL) {
  if (is.null(calibration)) {
    return("")
  }
  if (identical(method, "permutation")) {
    return(paste(
      "Not calibrated (none needed): the quantile of the permutation",
      "statistics is taken at the level itself\n"
    ))
  }
  if (calibration$outer == 0 && calibration$level != calibration$nominal) {
    return(sprintf(
      paste(
        "Quantile taken at the small-sample level %s (the level at which",
        "the plain bootstrap-t holds %s for Gaussian curves)\n"
      ),
      format(calibration$level, digits = digits),
      format(calibration$nominal)
    ))
  }
  if (calibration$outer == 0) {
    return("Level not calibrated: the quantile is taken at the level itself\n")
  }
  sprintf(
    paste(
      "Calibrated level: %s%s (iterated bootstrap, %d outer resamples x %d",
      "inner replicates)\n"
    ),
    format(calibration$level, digits = digits),
    monte_carlo_error(calibration$se, digits),
    calibration$outer, calibration$inner
  )
}

# " (Monte Carlo s.e. 0.012)", or nothing when the error is not known.
monte_carlo_error <- function(se, digits = 3) {
  if (is.null(se) || is.na(se)) {
    return("")
  }
  sprintf(" (Monte Carlo s.e. %s)", format(se, digits = max(1, digits - 1)))
}

#' @rdname kestrova_band-methods
#' @export
as.data.frame.kestrova_band <- function(x, row.names = NULL, optional = FALSE,
                                        curves = FALSE, ...) {
  if (isTRUE(curves)) {
    return(curves_long(x))
  }
  out <- data.frame(
    grid = x$grid, center = x$center, lower = x$lower, upper = x$upper,
    scale = x$scale, row.names = row.names
  )
  labels <- grid_labels(x)
  if (!is.null(labels)) {
    out$label <- factor(labels, levels = unique(labels))
  }
  out
}

# The curves of a band in long form: one row per grid point and curve.
curves_long <- function(x) {
  values <- x$curves
  if (is.null(values)) {
    abort(
      "This band holds no curves to convert; use curves = FALSE.",
      argument = "curves"
    )
  }
  G <- nrow(values)
  n <- ncol(values)
  names <- make.unique(curve_labels(x, seq_len(n)))
  out <- data.frame(
    grid = rep(x$grid, times = n),
    curve = factor(rep(names, each = G), levels = unique(names)),
    value = as.vector(values)
  )
  labels <- grid_labels(x)
  if (!is.null(labels)) {
    out$label <- factor(rep(labels, times = n), levels = unique(labels))
  }
  if (!is.null(x$outlier)) {
    out$outlier <- rep(unname(x$outlier), each = G)
  }
  out
}

# Grid labels that are not numbers (month names, say), or NULL.
grid_labels <- function(x) {
  labels <- rownames(x$curves)
  if (is.null(labels) || length(labels) != length(x$grid)) {
    return(NULL)
  }
  numbers <- suppressWarnings(as.numeric(labels))
  if (all(!is.na(numbers))) NULL else labels
}
