# Argument checks. Every failure is a condition of class "kestrova_error"
# with a single-sentence message, raised before any compiled code runs.

abort <- function(message) {
  condition <- structure(
    class = c("kestrova_error", "error", "condition"),
    list(message = message, call = NULL)
  )
  stop(condition)
}

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1 && is.finite(x) &&
    x == round(x)
}

check_count <- function(x, name) {
  if (!is_whole_number(x) || x < 1 || x > .Machine$integer.max) {
    abort(sprintf("%s must be a single whole number of at least 1.", name))
  }
  invisible(x)
}

check_type <- function(type) {
  choices <- c("multinomial", "bayesian")
  if (identical(type, choices)) {
    return(choices[1])
  }
  if (!is.character(type) || length(type) != 1 || !type %in% choices) {
    abort('type must be either "multinomial" or "bayesian".')
  }
  type
}

check_level <- function(level) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) ||
    level <= 0 || level >= 1) {
    abort("level must be a single number strictly between 0 and 1.")
  }
  invisible(level)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort(sprintf("%s must be TRUE or FALSE.", name))
  }
  invisible(x)
}

check_curves <- function(curves) {
  if (!is.matrix(curves)) {
    abort(paste(
      "curves must be a matrix with one row per grid point",
      "and one column per curve."
    ))
  }
  if (!is.numeric(curves)) {
    abort("curves must be a numeric matrix.")
  }
  if (ncol(curves) < 2) {
    abort("curves must hold at least two curves (columns).")
  }
  if (nrow(curves) < 1) {
    abort("curves must have at least one grid point (row).")
  }
  # a plain double matrix: classes, time-series attributes and names of the
  # input play no part in the arithmetic
  matrix(as.double(curves), nrow(curves), ncol(curves))
}

# The grid: given, or the row names of `curves` when they all read as
# numbers, or 1, 2, ..., G.
check_grid <- function(grid, curves) {
  G <- nrow(curves)
  if (is.null(grid)) {
    labels <- rownames(curves)
    values <- suppressWarnings(as.numeric(labels))
    if (!is.null(labels) && all(is.finite(values))) {
      return(values)
    }
    return(as.double(seq_len(G)))
  }
  if (!is.numeric(grid) || length(grid) != G || any(!is.finite(grid))) {
    abort(sprintf(
      paste(
        "grid must be a numeric vector of %d finite values,",
        "one per row of curves."
      ),
      G
    ))
  }
  as.double(grid)
}

# Default floor of the scales: a tiny multiple of the spread of the data, so
# that it only matters where the curves (nearly) coincide.
check_ridge <- function(ridge, x) {
  if (is.null(ridge)) {
    values <- x[is.finite(x)]
    spread <- if (length(values) > 1) stats::sd(values) else 0
    if (!is.finite(spread) || spread == 0) {
      spread <- if (length(values) > 0) max(abs(values)) else 0
    }
    if (!is.finite(spread) || spread == 0) {
      spread <- 1
    }
    # for data near the bottom of the double range the product underflows
    return(max(sqrt(.Machine$double.eps) * spread, .Machine$double.xmin))
  }
  if (!is.numeric(ridge) || length(ridge) != 1 || !is.finite(ridge) ||
    ridge <= 0) {
    abort("ridge must be a single finite positive number.")
  }
  as.double(ridge)
}

check_chunk_size <- function(chunk_size, n, G, B) {
  if (is.null(chunk_size)) {
    # About 4 million curve values per compiled call: a fraction of a second
    # of work, and a weight matrix of at most 4 million / G entries.
    return(as.integer(max(1, min(B, floor(2^22 / (as.double(n) * G))))))
  }
  check_count(chunk_size, "chunk_size")
  as.integer(min(chunk_size, B))
}

check_progress <- function(progress) {
  if (is.null(progress)) {
    return(interactive() && isTRUE(getOption("kestrova.progress", TRUE)))
  }
  check_flag(progress, "progress")
}

check_parallel <- function(parallel) {
  check_flag(parallel, "parallel")
  if (parallel && !requireNamespace("future.apply", quietly = TRUE)) {
    abort(paste(
      "parallel = TRUE needs the future.apply package;",
      "install it or use parallel = FALSE."
    ))
  }
  parallel
}
