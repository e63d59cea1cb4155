# The check for curves in time order resampled as independent, and the
# serial scores the block bootstrap uses as well.

#' @section The dependence check:
#' With `type = "multinomial"` or `"bayesian"` and no `strata`, a band
#' tests curves that are plausibly in time order for serial dependence:
#' curves cut from a time series (one per cycle), curves said to be in time
#' order, and curves whose names are dates (`"2005-02-23"`,
#' `"23/02/2005"`, `"2005-02"`, `"2005 Q1"`, `"Feb 2005"`), date-times,
#' times of day (`"10:30"`) or consecutive years (`"1961"` to `"1994"`).
#' Curves named by station, class or sample number, or not named at all,
#' are not tested: their order in the data is usually that of a listing
#' (by region, by class, by a covariate), where neighbours are alike without
#' the curves being dependent, and independent weights are right for them.
#' Named curves are tested in the order of their dates or years.
#'
#' The test: the lag-1 autocorrelations of the scores on the (up to) three
#' leading principal components (found on at most 50 evenly spread grid
#' points) get one-sided normal tests with Moran's
#' mean \eqn{-1/n} and variance \eqn{(n - 2)^2 / (n^2 (n - 1))} under
#' independence, with a Bonferroni adjustment over the components. Below
#' p = 0.001 one `kestrova_warning` of class `"dependence"` says what was
#' seen and both readings: if the curves are in time order, use
#' `type = "block"`; if they are only sorted by a group or a covariate, the
#' warning is harmless and `dependence_check = FALSE` turns it off. Its
#' fields `autocorrelation`, `component` and `p_value` give the strongest
#' component. In [difference_band()] the message names the sample.
#'
#' The threshold is strict: in simulations it warned on at most 0.25% of
#' independent samples and on most strongly dependent samples of 50 curves
#' or more, but rarely with 20 or fewer (see the validation vignette).
#' @rdname block_weights
#' @name block_weights
NULL

# Largest p-value at which the dependence check warns: strict, so that it
# stays silent on independent curves.
dependence_threshold <- 0.001

# The dependence check of a band with independent weights. `x`: the G x n
# double matrix of the grid points without missing values, curve labels as
# column names (or none); `time_ordered`: TRUE when the curves are known to
# be in time order (cut from a time series, or said so by the user);
# `group`: NULL, or the name of the sample (such as "curves1") for the
# message. Curves not known to be in time order are tested only when their
# labels are dates, times or consecutive years, in the order of those.
# Warns (class "dependence") below dependence_threshold; returns the test
# (NULL when none was run) invisibly.
check_serial_dependence <- function(x, time_ordered = FALSE, group = NULL) {
  seen <- if (isTRUE(time_ordered)) {
    list(kind = "order", order = seq_len(ncol(x)))
  } else {
    label_times(colnames(x))
  }
  if (is.null(seen)) {
    return(invisible(NULL))
  }
  test <- dependence_test(serial_scores(x[, seen$order, drop = FALSE]))
  if (is.null(test) || test$p_value >= dependence_threshold) {
    return(invisible(test))
  }
  warn(
    dependence_message(seen, test, group),
    class = "dependence",
    autocorrelation = test$autocorrelation, component = test$component,
    p_value = test$p_value
  )
  invisible(test)
}

# What was seen and the two readings of it.
dependence_message <- function(seen, test, group) {
  subject <- if (is.null(group)) "The curves" else {
    sprintf("The curves of %s", group)
  }
  sorted <- identical(seen$order, seq_along(seen$order))
  what <- if (seen$kind == "order") {
    paste(subject, "come from a time series or are said to be in time order")
  } else {
    sprintf(
      "%s are named by %s (%s to %s)", subject, seen$kind,
      seen$first, seen$last
    )
  }
  in_order <- if (seen$kind == "order") "in their order" else {
    sprintf("in the order of their %s", seen$kind)
  }
  sprintf(
    paste(
      "%s and look serially dependent %s (lag-1 autocorrelation %.2f of the",
      "scores on principal component %d, p = %.2g). If they are in time",
      "order, resampling them as independent makes the band too narrow:",
      "use type = \"block\"%s; if they are only sorted by a group or a",
      "covariate, this is harmless: use dependence_check = FALSE."
    ),
    what, in_order, test$autocorrelation, test$component, test$p_value,
    if (sorted) "" else sprintf(" with the curves sorted by their %s",
                                seen$kind)
  )
}

# --- curve labels that are times -------------------------------------------

# When every label reads as a date, a date-time, a time of day or one of a
# run of consecutive years, and no two are the same: their kind ("dates",
# "times", "years"), the order of the curves in time and the first and last
# label in that order. NULL otherwise.
label_times <- function(labels) {
  if (is.null(labels) || length(labels) < 2 || anyNA(labels)) {
    return(NULL)
  }
  labels <- trimws(labels)
  for (reader in list(year_times, date_times, clock_times)) {
    found <- reader(labels)
    if (!is.null(found) && all(is.finite(found$time)) &&
      !anyDuplicated(found$time)) {
      order <- order(found$time)
      return(list(
        kind = found$kind, order = order,
        first = labels[order[1]], last = labels[order[length(order)]]
      ))
    }
  }
  NULL
}

# Four-digit years from 1000 to 2999 that make one run without gaps.
year_times <- function(labels) {
  if (!all(grepl("^[12][0-9]{3}$", labels))) {
    return(NULL)
  }
  years <- as.integer(labels)
  if (max(years) - min(years) != length(years) - 1) {
    return(NULL)
  }
  list(kind = "years", time = as.double(years))
}

# Dates (year first, or day or month first with a four-digit year last),
# with an optional time of day; months of a year ("2005-02", "Feb 2005",
# "2005M02"); quarters ("2005 Q1", "2005Q1"). Each kind is tried in turn
# and must read every label.
date_times <- function(labels) {
  clock <- "([ T]([0-9]{1,2}):([0-9]{2})(:([0-9]{2}(\\.[0-9]*)?))?Z?)?"
  sep <- "[-/.]"
  day <- "([0-9]{1,2})"
  year <- "([0-9]{4})"
  month_name <- paste0("(", paste(month.abb, collapse = "|"), ")[a-z]*\\.?")
  readers <- list(
    list(paste0("^", year, sep, day, sep, day, clock, "$"), c(1, 2, 3)),
    list(paste0("^", day, sep, day, sep, year, clock, "$"), c(3, 2, 1)),
    list(paste0("^", day, sep, day, sep, year, clock, "$"), c(3, 1, 2)),
    list(paste0("^", year, sep, day, "$"), c(1, 2, NA)),
    list(paste0("^", year, "M", day, "$"), c(1, 2, NA)),
    list(paste0("^", month_name, " ?", year, "$"), c(2, 1, NA)),
    list(paste0("^", year, " ?", month_name, "$"), c(1, 2, NA))
  )
  for (reader in readers) {
    parts <- regmatches(labels, regexec(reader[[1]], labels,
                                        ignore.case = TRUE))
    if (any(lengths(parts) == 0)) {
      next
    }
    time <- vapply(parts, date_value, double(1), fields = reader[[2]])
    if (all(is.finite(time))) {
      return(list(kind = "dates", time = time))
    }
  }
  quarters <- regmatches(
    labels, regexec("^([0-9]{4})[- ]?Q([1-4])$", labels, ignore.case = TRUE)
  )
  if (all(lengths(quarters) > 0)) {
    time <- vapply(quarters, function(p) {
      as.double(p[2]) + (as.double(p[3]) - 1) / 4
    }, double(1))
    return(list(kind = "dates", time = time))
  }
  NULL
}

# Seconds since 1970 of one matched date: `fields` gives the positions of
# year, month and day among the matched groups (day NA for a month), month
# as a number or an English month name; a time of day follows the day.
date_value <- function(parts, fields) {
  groups <- parts[-1]
  month <- groups[fields[2]]
  if (!grepl("^[0-9]+$", month)) {
    month <- match(tolower(substr(month, 1, 3)), tolower(month.abb))
  }
  day <- if (is.na(fields[3])) 1 else groups[fields[3]]
  date <- as.Date(
    sprintf("%s-%s-%s", groups[fields[1]], month, day),
    format = "%Y-%m-%d", optional = TRUE
  )
  if (is.na(date) || as.integer(format(date, "%d")) != as.integer(day)) {
    return(NA_real_)
  }
  seconds <- 0
  if (!is.na(fields[3]) && length(groups) > 3 && nzchar(groups[4])) {
    hour <- as.double(groups[5])
    minute <- as.double(groups[6])
    second <- if (nzchar(groups[8])) as.double(groups[8]) else 0
    if (hour > 23 || minute > 59 || second >= 61) {
      return(NA_real_)
    }
    seconds <- 3600 * hour + 60 * minute + second
  }
  as.double(date) * 86400 + seconds
}

# Times of day: "10:30", "10:30:15".
clock_times <- function(labels) {
  parts <- regmatches(
    labels,
    regexec("^([0-9]{1,2}):([0-9]{2})(:([0-9]{2}(\\.[0-9]*)?))?$", labels)
  )
  if (any(lengths(parts) == 0)) {
    return(NULL)
  }
  time <- vapply(parts, function(p) {
    hour <- as.double(p[2])
    minute <- as.double(p[3])
    second <- if (nzchar(p[5])) as.double(p[5]) else 0
    if (hour > 23 || minute > 59 || second >= 61) NA_real_ else
      3600 * hour + 60 * minute + second
  }, double(1))
  list(kind = "times", time = time)
}

# --- the test ----------------------------------------------------------------

# Lag-1 autocorrelations and variances of the curves' scores on their (up
# to) `components` leading principal components, in the curves' order.
serial_scores <- function(x, components = 3, points = 50) {
  n <- ncol(x)
  G <- nrow(x)
  if (G > points) {
    # only `points` grid points, evenly spread, are used, which keeps the
    # cost at most about 50 n min(n, 50) whatever G is: any directions
    # chosen without regard to the curves' order serve the test, and the
    # leading components of smooth curves are already clear on 50 points
    # (with 100, the analysis took 4 and 6 ms of a band of 500 and 1000
    # curves over 200 and 1000 points on the reference BLAS)
    x <- x[unique(round(seq(1, G, length.out = points))), , drop = FALSE]
  }
  centered <- x - rowMeans(x)
  scores <- leading_scores(centered, min(components, n - 1, nrow(x)))
  keep <- colSums(scores^2) > 0
  scores <- scores[, keep, drop = FALSE]
  list(
    n = n,
    rho = colSums(scores[-1, , drop = FALSE] * scores[-n, , drop = FALSE]) /
      colSums(scores^2),
    lambda = colSums(scores^2) / n
  )
}

# n x k scores of the columns of the centered G x n matrix on its k leading
# principal components, from an eigen decomposition of the smaller of the two
# cross-product matrices.
leading_scores <- function(centered, k) {
  if (k < 1) {
    return(matrix(0, ncol(centered), 0))
  }
  top <- seq_len(k)
  if (ncol(centered) <= nrow(centered)) {
    e <- eigen(crossprod(centered), symmetric = TRUE)
    return(e$vectors[, top, drop = FALSE] %*%
      diag(sqrt(pmax(e$values[top], 0)), k))
  }
  e <- eigen(tcrossprod(centered), symmetric = TRUE)
  crossprod(centered, e$vectors[, top, drop = FALSE])
}

# One-sided tests of positive lag-1 autocorrelation of the leading
# components' scores (normal approximation with Moran's mean -1/n and
# variance (n - 2)^2 / (n^2 (n - 1)) under independence), Bonferroni over the
# components. Returns the smallest adjusted p-value with its component.
dependence_test <- function(serial) {
  n <- serial$n
  if (n < 4 || length(serial$rho) == 0) {
    return(NULL)
  }
  z <- (serial$rho + 1 / n) / ((n - 2) / (n * sqrt(n - 1)))
  p <- stats::pnorm(z, lower.tail = FALSE)
  best <- which.min(p)
  list(
    component = best, autocorrelation = serial$rho[[best]],
    p_value = min(1, length(p) * p[[best]])
  )
}
