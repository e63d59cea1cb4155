# The moments of the curves at every grid point and their largest
# deviations over the grid, as the bands, tests and screening compute them
# in R (the compiled core computes its own for every replicate).

# Mean and variance of the curves at every grid point, every curve weighing
# 1/n: the variance with divisor n, or n - 1 with `unbiased = TRUE`. The
# variance comes from the mean of the squares, in one pass over the data by
# blocks of columns (so no copy of the whole matrix is made); where that
# loses more than four digits to cancellation (a mean far from zero against
# the spread) it is recomputed from the deviations.
weighted_moments <- function(x, unbiased = FALSE, block = 2^16) {
  center <- rowMeans(x)
  n <- ncol(x)
  squares <- numeric(nrow(x))
  per_block <- max(1L, as.integer(block %/% max(1L, nrow(x))))
  for (first in seq.int(1L, n, by = per_block)) {
    columns <- seq.int(first, min(n, first + per_block - 1L))
    part <- x[, columns, drop = FALSE]
    squares <- squares + rowSums(part * part)
  }
  variance <- squares / n - center * center
  # NaN where the squares overflow (values beyond 1e154) though the spread
  # may not: recomputed from the deviations too
  close <- variance >= 1e-4 * center * center
  loose <- which(is.finite(center) & (is.na(close) | !close))
  if (length(loose) > 0) {
    rows <- x[loose, , drop = FALSE]
    variance[loose] <- rowMeans((rows - center[loose])^2)
  }
  if (unbiased) {
    variance <- variance * (n / (n - 1))
  }
  list(center = center, variance = variance)
}

# The weighted counterpart for bootstrap replicates: for a group's curves,
# a function of a B x n weight matrix (rows summing to one) giving B x G
# matrices: the deviation of each replicate's weighted mean from the sample
# mean, and the replicate's variance of the mean, sum_u w_u (x_u - m)^2 /
# (n - 1), the weighted counterpart of s^2 / n. The curves are centred once,
# so that the weighted squares lose nothing to cancellation.
replicate_moments_of <- function(x) {
  n <- ncol(x)
  centred <- x - rowMeans(x)
  across <- t(centred)
  squares <- t(centred^2)
  function(weights) {
    deviation <- weights %*% across
    spread <- weights %*% squares - deviation^2
    list(deviation = deviation, variance = pmax(spread, 0) / (n - 1))
  }
}

# The largest deviation of every curve over the grid: the largest entry of
# every column of `z` (grid points x curves), or of every row with
# `by = "row"` (replicates x grid points). The maximum is exact, so any
# order of comparison gives the same bits. A missing value makes the
# largest missing; with `skip_missing = TRUE` non-finite entries are left
# out instead, and a curve without a finite one is NA. No grid point at all
# gives 0 (NA with `skip_missing`).
largest_deviation <- function(z, by = c("column", "row"),
                              skip_missing = FALSE) {
  by <- match.arg(by)
  points <- if (by == "column") nrow(z) else ncol(z)
  count <- if (by == "column") ncol(z) else nrow(z)
  if (points == 0) {
    return(if (skip_missing) rep(NA_real_, count) else numeric(count))
  }
  if (skip_missing) {
    z[!is.finite(z)] <- NA
  }
  largest <- if (by == "column") {
    matrixStats::colMaxs(z, na.rm = skip_missing, useNames = FALSE)
  } else {
    matrixStats::rowMaxs(z, na.rm = skip_missing, useNames = FALSE)
  }
  if (skip_missing) {
    largest[largest == -Inf] <- NA
  }
  largest
}
