# The missing-value policy of the bands: missing and non-finite values are
# interpolated, or their curves or grid points dropped, as `na_action` says,
# with one warning saying what was done.

na_actions <- c("interpolate", "drop_curves", "drop_points", "fail")

# A curve missing at more than this share of its grid points is dropped.
mostly_missing <- 0.5

# Missing and non-finite values, handled as `na_action` says. Returns the
# matrix to use (interpolated values filled in, dropped curves removed, NA
# wherever a value is still missing), `ok` (grid points without missing
# values, the ones the band is built on) and a report of what was done;
# warns once when anything was done. Complete curves are returned as they
# are; otherwise the matrix is copied once, the kept curves only, and the
# curves with missing values are filled in that copy one at a time.
# `argument` names the curves in errors.
apply_na_action <- function(x, grid, na_action, argument = "curves") {
  G <- nrow(x)
  n <- ncol(x)
  report <- list(
    values = 0L, interpolated = 0L,
    curves_dropped = stats::setNames(integer(), character()),
    points_dropped = 0L, points = G, curves = n, na_action = na_action
  )
  # one pass without allocating for the usual case of complete curves (a
  # sum that overflows sends finite data the long way, with the same result)
  if (is.finite(sum(x))) {
    return(list(x = x, ok = rep(TRUE, G), report = report))
  }
  counts <- missing_counts(x)
  report$values <- sum(counts)
  if (report$values == 0) {
    return(list(x = x, ok = rep(TRUE, G), report = report))
  }
  if (na_action == "fail") {
    abort(
      sprintf(
        paste(
          paste(argument, "have %d missing or infinite value%s, in %d of %d curves,"),
          "and na_action is \"fail\"."
        ),
        report$values, if (report$values == 1) "" else "s",
        sum(counts > 0), n
      ),
      class = "data", argument = argument
    )
  }
  curve_names <- if (is.null(colnames(x))) as.character(seq_len(n)) else
    colnames(x)
  reasons <- rep(NA_character_, n)
  reasons[counts / G > mostly_missing] <- "mostly"
  ok <- rep(TRUE, G)
  keep <- is.na(reasons)
  gapped <- which(keep & counts > 0)
  if (na_action == "drop_curves") {
    reasons[gapped] <- "any"
  } else if (na_action == "drop_points") {
    for (j in gapped) {
      ok[!is.finite(x[, j])] <- FALSE
    }
  } else {
    # what interpolation leaves missing: the values before the first and
    # after the last value of a curve along the grid
    sorted <- order(grid)
    edge_points <- rep(FALSE, G)
    edge_curves <- integer()
    left <- 0
    # a grid point that no kept curve observes has no value to interpolate
    # from: it is left out, not filled from its neighbours
    empty <- rowSums(is.finite(x[, keep, drop = FALSE])) == 0
    for (j in gapped) {
      outside <- edge_gaps(!is.finite(x[sorted, j]))
      if (any(outside)) {
        edge_points[sorted[outside]] <- TRUE
        edge_curves <- c(edge_curves, j)
        left <- left + sum(outside)
      }
      left <- left + sum(empty[sorted] & !outside)
    }
    report$interpolated <- as.integer(sum(counts[gapped]) - left)
    report$points_unobserved <- sum(empty)
    if (length(edge_curves) * G < sum(edge_points) * sum(keep) &&
      sum(keep) - length(edge_curves) >= 2) {
      reasons[edge_curves] <- "edge"
    } else {
      ok <- !edge_points
    }
    ok <- ok & !empty
  }
  dropped <- which(!is.na(reasons))
  report$curves_dropped <- stats::setNames(dropped, curve_names[dropped])
  report$points_dropped <- sum(!ok)
  if (n - length(dropped) < 2) {
    abort(
      sprintf(
        paste(
          paste(argument, "must hold at least two curves (columns) with enough values;"),
          "%d of %d are missing at more than half of the grid points%s."
        ),
        sum(reasons == "mostly", na.rm = TRUE), n,
        if (na_action == "drop_curves") {
          sprintf(" and %d more have missing values", sum(reasons == "any",
                                                          na.rm = TRUE))
        } else {
          ""
        }
      ),
      class = "data", argument = argument
    )
  }
  if (!any(ok)) {
    abort(
      paste(
        "Every grid point has a missing or infinite value in some curve,",
        "so there is nothing to build a band on."
      ),
      class = "data", argument = argument
    )
  }
  kept <- which(is.na(reasons))
  # the one copy: the kept curves
  out <- x[, kept, drop = FALSE]
  if (length(dropped) > 0 && is.null(colnames(x))) {
    # the curves keep their numbers, so that labels still say which they are
    colnames(out) <- curve_names[kept]
  }
  for (k in which(counts[kept] > 0)) {
    y <- out[, k]
    y[!is.finite(y)] <- NA
    if (na_action == "interpolate") {
      y <- interpolate_gaps(y, grid, sorted)
      y[empty] <- NA
    }
    out[, k] <- y
  }
  do.call(warn, c(list(missing_message(report, reasons, curve_names),
                       class = "missing"), report))
  list(x = out, ok = ok, report = report)
}

# The number of missing or non-finite values of every curve (column), found
# by blocks of columns so that no G x n copy is made.
missing_counts <- function(x, block = 2^16) {
  n <- ncol(x)
  counts <- integer(n)
  per_block <- max(1L, as.integer(block %/% max(1L, nrow(x))))
  for (first in seq.int(1L, n, by = per_block)) {
    columns <- seq.int(first, min(n, first + per_block - 1L))
    counts[columns] <- as.integer(
      colSums(!is.finite(x[, columns, drop = FALSE]))
    )
  }
  counts
}

# Which of the missing values `absent` of a curve (in grid order) lie before
# its first or after its last value, where no value can be interpolated.
edge_gaps <- function(absent) {
  seen <- which(!absent)
  if (length(seen) == 0) {
    return(absent)
  }
  position <- seq_along(absent)
  absent & (position < seen[1] | position > seen[length(seen)])
}

# A curve `y` (missing values NA) with its gaps inside the observed range
# filled by linear interpolation along the grid (`sorted`: the grid's
# order); gaps at the ends stay NA.
interpolate_gaps <- function(y, grid, sorted = order(grid)) {
  g <- grid[sorted]
  y_sorted <- y[sorted]
  seen <- which(!is.na(y_sorted))
  if (length(seen) < 2) {
    return(y)
  }
  gaps <- which(is.na(y_sorted))
  gaps <- gaps[gaps > seen[1] & gaps < seen[length(seen)]]
  if (length(gaps) == 0) {
    return(y)
  }
  y_sorted[gaps] <- stats::approx(g[seen], y_sorted[seen], xout = g[gaps],
                                  ties = mean)$y
  y[sorted] <- y_sorted
  y
}

# One sentence saying what was done about missing values.
missing_message <- function(report, reasons, curve_names) {
  parts <- sprintf(
    "Missing or infinite values in the curves: %d of %d",
    report$values, report$points * report$curves
  )
  if (report$interpolated > 0) {
    parts <- c(parts, sprintf(
      "%d interpolated linearly along the grid", report$interpolated
    ))
  }
  why <- c(
    mostly = "missing at more than half of the grid points",
    any = "with missing values",
    edge = paste(
      "missing at the start or end of the grid,",
      "where no value can be interpolated"
    )
  )
  for (reason in names(why)) {
    hit <- which(reasons == reason)
    if (length(hit) > 0) {
      parts <- c(
        parts, paste(curve_list(curve_names[hit]), "dropped,", why[[reason]])
      )
    }
  }
  if (report$points_dropped > 0) {
    unobserved <- report$points_unobserved
    parts <- c(parts, sprintf(
      "%d of %d grid points left out of the band, which is NA there%s",
      report$points_dropped, report$points,
      if (isTRUE(unobserved > 0)) {
        sprintf(
          " (%s missing in every curve)",
          if (unobserved == report$points_dropped) "each" else unobserved
        )
      } else {
        ""
      }
    ))
  }
  paste0(paste(parts, collapse = "; "), ".")
}

curve_list <- function(curve_names) {
  if (length(curve_names) == 1) {
    return(paste("curve", curve_names))
  }
  shown <- utils::head(curve_names, 10)
  more <- length(curve_names) - length(shown)
  sprintf(
    "%d curves (%s%s)", length(curve_names), paste(shown, collapse = ", "),
    if (more > 0) sprintf(", and %d more", more) else ""
  )
}
