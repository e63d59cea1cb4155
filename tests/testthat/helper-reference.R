# Slow, literal references for the two statistics, written as plain R loops.
# Each R arithmetic operation on scalars is one IEEE double operation, so these
# loops give the exact bits that the compiled code must reproduce. (Do not
# replace the loops with sum() or crossprod(): those accumulate differently.)

ref_check_weight_row <- function(w, i) {
  total <- 0
  for (u in seq_len(ncol(w))) {
    wu <- w[i, u]
    if (!is.finite(wu) || wu < 0) {
      stop(native_message$weight_values, call. = FALSE)
    }
    total <- total + wu
  }
  if (abs(total - 1) > 1e-8) {
    stop(native_message$row_sums, call. = FALSE)
  }
  invisible(total)
}

# Weighted mean and floored scale at every grid point for replicate i;
# `divisor = NULL` leaves V undivided (prediction scale).
ref_weighted_moments <- function(x, w, i, ridge, divisor = NULL) {
  G <- nrow(x)
  n <- ncol(x)
  mean <- numeric(G)
  scale <- numeric(G)
  for (k in seq_len(G)) {
    m <- 0
    for (u in seq_len(n)) m <- m + w[i, u] * x[k, u]
    v <- 0
    for (u in seq_len(n)) {
      d <- x[k, u] - m
      v <- v + (w[i, u] * d) * d
    }
    if (!is.null(divisor)) v <- v / divisor
    s <- sqrt(v)
    mean[k] <- m
    scale[k] <- if (isTRUE(ridge > s)) ridge else s
  }
  list(mean = mean, scale = scale)
}

ref_running_max <- function(terms) {
  best <- 0
  for (t in terms) if (isTRUE(t > best)) best <- t
  best
}

ref_confidence <- function(unit_data, mu_hat, boot_weights, ridge) {
  B <- nrow(boot_weights)
  n <- ncol(unit_data)
  out <- numeric(B)
  for (i in seq_len(B)) {
    ref_check_weight_row(boot_weights, i)
    if (nrow(unit_data) == 0) next
    mom <- ref_weighted_moments(unit_data, boot_weights, i, ridge, n - 1)
    out[i] <- ref_running_max(abs((mom$mean - mu_hat) / mom$scale))
  }
  out
}

ref_prediction <- function(data, boot_weights, ridge) {
  B <- nrow(boot_weights)
  n <- ncol(data)
  out <- matrix(0, B, n)
  for (i in seq_len(B)) {
    ref_check_weight_row(boot_weights, i)
    if (nrow(data) == 0) next
    mom <- ref_weighted_moments(data, boot_weights, i, ridge)
    for (u in seq_len(n)) {
      out[i, u] <- ref_running_max(abs((data[, u] - mom$mean) / mom$scale))
    }
  }
  out
}

# Random curves (G x n) with a sprinkling of NA, NaN and +-Inf at a few grid
# points, and random weight rows (B x n) that sum to one within rounding,
# with some zero weights.
random_curves <- function(G, n, non_finite = 3, magnitude = 1) {
  x <- matrix(stats::rnorm(G * n, sd = magnitude), G, n)
  if (G > 0 && n > 0 && non_finite > 0) {
    spots <- sample.int(G * n, min(non_finite, G * n))
    x[spots] <- sample(c(NA, NaN, Inf, -Inf), length(spots), replace = TRUE)
  }
  x
}

random_weights <- function(B, n, zeros = 0.2) {
  w <- matrix(stats::rexp(B * n), B, n)
  w[stats::runif(B * n) < zeros] <- 0
  w[, 1] <- w[, 1] + (rowSums(w) == 0)
  w / rowSums(w)
}

# Bitwise equality: identical() with numbers compared bit for bit, so that
# 0 and -0 (or NA and NaN) count as different.
expect_bits <- function(object, expected) {
  same <- identical(object, expected, num.eq = FALSE)
  if (!same) expect_identical(object, expected) # shows where they differ
  expect_true(same, label = "bitwise identity")
}
