# The difference band's permutation method: random relabellings of the
# pooled curves of the two groups, the Welch max-t statistic of every
# relabelling, and the band and test of equal means from the same
# relabellings (see ?difference_band).

# The band kind of the permutation method: its own plan (relabellings, not
# weights), no calibration, and the band's fields as for the bootstrap.
permutation_kind <- list(
  name = "difference",
  plan = function(groups, B, options) permutation_plan(groups, B, options),
  statistic = function(fit) {
    ok <- fit$ok
    permutation_statistic_of(
      cbind(
        fit$groups[[1]]$x[ok, , drop = FALSE],
        fit$groups[[2]]$x[ok, , drop = FALSE]
      ),
      fit$groups[[1]]$n, fit$ridge
    )
  },
  band = function(fit, calibration) {
    difference_fields(fit, calibration, "permutation")
  },
  calibration = function(fit) NULL,
  # a chunk's statistics take 4 n passes over chunk x G matrices in R:
  # larger chunks than the compiled statistics' spread that fixed cost
  chunk_steps = 2^22
)

# The relabellings of a two-sample band: drawn from one seed taken from R's
# stream, by blocks of rows from dqrng streams of that seed like the weights
# (R/weights.R), so that relabelling b is the same for every chunk size and
# on every future worker. The curves of each group are checked for serial
# dependence as the bootstrap's are: relabelling assumes independent curves
# too.
permutation_plan <- function(groups, B, options) {
  B <- check_count(B, "B")
  check_resampling_settings(options, "permutation")
  for (group in groups) {
    time_ordered <- options$time_ordered
    if (is.null(time_ordered) && group$time_ordered) {
      time_ordered <- TRUE
    }
    if (options$dependence_check && !identical(time_ordered, FALSE)) {
      check_serial_dependence(
        used_curves(group), time_ordered = isTRUE(time_ordered),
        group = group$argument
      )
    }
  }
  n1 <- groups[[1]]$n
  n <- n1 + groups[[2]]$n
  list(
    n = c(n1, n - n1), B = B, type = "permutation",
    draw = relabelling_stream(n, n1, draw_seed()),
    block = weight_block_size(n), remote = TRUE
  )
}

# draw(size, first) of the relabellings from `seed`, a small closure (it
# travels to future workers).
relabelling_stream <- function(n, n1, seed) {
  force(n)
  force(seed)
  generate <- relabelling_rows(n1)
  next_row <- 1
  function(size, first = next_row) {
    next_row <<- first + size
    draw_stream_rows(n, generate, seed, first, size)
  }
}

# generate(n, rows) of the relabellings: each relabelling takes n uniforms
# from dqrng's current stream, one per curve in order, and the n1 curves
# with the smallest go to the first group (a uniformly random split). Row j
# of the rows x n integer result lists the curves of the first group in
# increasing order, then those of the second group in increasing order.
relabelling_rows <- function(n1) {
  force(n1)
  function(n, rows) {
    u <- dqrng::dqrunif(n * rows)
    row <- rep(seq_len(rows), each = n)
    curve <- rep_len(seq_len(n), n * rows)
    # within each row the curves by their uniforms (n per row, in order)
    by_value <- order(row, u)
    first <- logical(n * rows)
    first[by_value] <- rep(seq_len(n) <= n1, rows)
    labels <- curve[order(row, !first, curve)]
    matrix(labels, rows, n, byrow = TRUE)
  }
}

# The Welch max-t statistic of every relabelling of a chunk, from the
# pooled curves `x` (G x n, the first group's first) at the grid points
# used: with the mean m_g(t) and variance s_g^2(t) (divisor n_g - 1) of
# each group of the relabelling,
#   max_t |m_1(t) - m_2(t)| / max(sqrt(s_1^2(t) / n_1 + s_2^2(t) / n_2), ridge).
# `labels` holds one relabelling per row (see relabelling_rows()); the
# curves of a relabelling are gathered as whole columns of `x`.
#
# The sums run curve after curve in the order of a row, one IEEE addition
# per curve and grid point, over all rows of the chunk at once: no matrix
# product, whose rounding could depend on how many rows a chunk has. A
# relabelling's statistic is therefore the same in every chunk (and equal
# to the plain loops of the tests), and the variances come from the
# deviations from the relabelling's own means, with no cancellation.
permutation_statistic_of <- function(x, n1, ridge) {
  n <- ncol(x)
  first <- seq_len(n1)
  second <- seq.int(n1 + 1L, n)
  force(ridge)
  function(labels) {
    one <- relabelled_moments(x, labels, first)
    two <- relabelled_moments(x, labels, second)
    scale <- pmax(sqrt(one$variance / n1 + two$variance / (n - n1)), ridge)
    # G x chunk: one column per relabelling
    largest_by_row(t(abs(one$mean - two$mean) / scale))
  }
}

# Means and variances (divisor k - 1) of the k curves in columns `columns`
# of every row of `labels`: G x chunk matrices, one column per relabelling,
# gathered column by column from the curves `x` (G x n).
relabelled_moments <- function(x, labels, columns) {
  total <- x[, labels[, columns[1]], drop = FALSE]
  for (k in columns[-1]) {
    total <- total + x[, labels[, k], drop = FALSE]
  }
  mean <- total / length(columns)
  squares <- (x[, labels[, columns[1]], drop = FALSE] - mean)^2
  for (k in columns[-1]) {
    squares <- squares + (x[, labels[, k], drop = FALSE] - mean)^2
  }
  list(mean = mean, variance = squares / (length(columns) - 1))
}
