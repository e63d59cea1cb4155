# The permutation method of the difference band and of the bands for
# contrasts of several groups: random relabellings of the pooled curves of
# the groups, the Welch max-t statistic of every relabelling, and the band
# and test of equal means from the same relabellings (see ?difference_band
# and ?fanova_band).

# The band kind of the permutation method: its own plan (relabellings, not
# weights), no calibration, and the band's fields as for the bootstrap. The
# difference of two means is the one contrast of two groups.
relabelling_kind <- function(name, contrasts, band) {
  force(contrasts)
  list(
    name = name,
    plan = function(groups, B, options) permutation_plan(groups, B, options),
    statistic = function(fit) {
      ok <- fit$ok
      x <- do.call(cbind, lapply(fit$groups, function(group) {
        group$x[ok, , drop = FALSE]
      }))
      sizes <- vapply(fit$groups, function(group) group$n, integer(1))
      relabelled_contrasts_of(x, sizes, contrasts, fit$ridge)
    },
    band = band,
    calibration = function(fit) NULL,
    # a chunk's statistics take 4 n passes over chunk x G matrices in R:
    # larger chunks than the compiled statistics' spread that fixed cost
    chunk_steps = 2^22
  )
}

# The difference of two means, first minus second, as a contrast matrix.
difference_contrast <- matrix(c(1, -1), 1)

permutation_kind <- relabelling_kind(
  "difference", difference_contrast,
  function(fit, calibration) {
    difference_fields(fit, calibration, "permutation")
  }
)

# The relabellings of the groups of a band: drawn from one seed taken from R's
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
  sizes <- vapply(groups, function(group) group$n, integer(1))
  n <- sum(sizes)
  list(
    n = sizes, B = B, type = "permutation",
    draw = relabelling_stream(n, sizes, draw_seed()),
    block = weight_block_size(n), remote = TRUE
  )
}

# draw(size, first) of the relabellings of `n` curves into groups of
# `sizes` from `seed`, a small closure (it travels to future workers). One
# size is that of the first of two groups.
relabelling_stream <- function(n, sizes, seed) {
  force(n)
  force(seed)
  if (length(sizes) == 1) {
    sizes <- c(sizes, n - sizes)
  }
  generate <- relabelling_rows(sizes)
  next_row <- 1
  function(size, first = next_row) {
    next_row <<- first + size
    draw_stream_rows(n, generate, seed, first, size)
  }
}

# generate(n, rows) of the relabellings: each relabelling takes n uniforms
# from dqrng's current stream, one per curve in order; the sizes[1] curves
# with the smallest go to the first group, the next sizes[2] to the second,
# and so on (a uniformly random split). Row j of the rows x n integer
# result lists the curves of the first group in increasing order, then
# those of the second group in increasing order, and so on.
relabelling_rows <- function(sizes) {
  force(sizes)
  function(n, rows) {
    u <- dqrng::dqrunif(n * rows)
    row <- rep(seq_len(rows), each = n)
    curve <- rep_len(seq_len(n), n * rows)
    # within each row the curves by their uniforms (n per row, in order)
    by_value <- order(row, u)
    group <- integer(n * rows)
    group[by_value] <- rep(rep.int(seq_along(sizes), sizes), rows)
    labels <- curve[order(row, group, curve)]
    matrix(labels, rows, n, byrow = TRUE)
  }
}

# The Welch max-t statistic of every relabelling of a chunk, from the
# pooled curves `x` (G x n, the first group's first) at the grid points
# used: with the mean m_g(t) and variance s_g^2(t) (divisor n_g - 1) of
# each group of the relabelling,
#   max_t |m_1(t) - m_2(t)| / max(sqrt(s_1^2(t) / n_1 + s_2^2(t) / n_2), ridge),
# the two-group case of relabelled_contrasts_of().
permutation_statistic_of <- function(x, n1, ridge) {
  relabelled_contrasts_of(
    x, c(n1, ncol(x) - n1), difference_contrast, ridge
  )
}

# The largest studentized contrast of the group means of every relabelling
# of a chunk, from the pooled curves `x` (G x n, the groups' curves one
# group after the other, `sizes` of them) at the grid points used: with
# the mean m_g(t) and variance s_g^2(t) (divisor n_g - 1) of each group of
# the relabelling, the maximum over the rows c of `contrasts` and over t of
#   |sum_g c_g m_g(t)| / max(sqrt(sum_g c_g^2 s_g^2(t) / n_g), ridge)
# (see contrast_terms()). `labels` holds one relabelling per row (see
# relabelling_rows()); the curves of a relabelling are gathered as whole
# columns of `x`.
#
# The sums run curve after curve in the order of a row, one IEEE addition
# per curve and grid point, over all rows of the chunk at once: no matrix
# product, whose rounding could depend on how many rows a chunk has. A
# relabelling's statistic is therefore the same in every chunk (and equal
# to the plain loops of the tests), and the variances come from the
# deviations from the relabelling's own means, with no cancellation.
relabelled_contrasts_of <- function(x, sizes, contrasts, ridge) {
  last <- cumsum(sizes)
  members <- Map(seq.int, last - sizes + 1L, last)
  force(ridge)
  function(labels) {
    moments <- lapply(members, function(columns) {
      relabelled_moments(x, labels, columns)
    })
    means <- lapply(moments, function(m) m$mean)
    variances <- lapply(moments, function(m) m$variance)
    # G x chunk for every contrast: one column per relabelling
    largest <- lapply(seq_len(nrow(contrasts)), function(k) {
      terms <- contrast_terms(means, variances, sizes, contrasts[k, ])
      largest_deviation(abs(terms$estimate) / pmax(sqrt(terms$spread), ridge))
    })
    Reduce(pmax, largest)
  }
}

# A contrast of group means and the variance of its estimate,
#   sum_g c_g m_g   and   sum_g c_g^2 v_g / d_g,
# from lists of the groups' means and variances (vectors or matrices of one
# shape) and divisors d_g, summed group after group in order, one IEEE
# operation each, over the groups whose coefficient is not zero only (so
# that the difference of two groups is m_1 - m_2 exactly, whatever the
# other groups hold).
contrast_terms <- function(means, variances, divisors, coefficients) {
  used <- which(coefficients != 0)
  first <- used[1]
  estimate <- coefficients[first] * means[[first]]
  spread <- coefficients[first]^2 * variances[[first]] / divisors[first]
  for (g in used[-1]) {
    estimate <- estimate + coefficients[g] * means[[g]]
    spread <- spread + coefficients[g]^2 * variances[[g]] / divisors[g]
  }
  list(estimate = estimate, spread = spread)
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
