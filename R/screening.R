# Screening the curves of a sample for outliers, each curve judged against
# the others, with p-values fine enough to survive a multiplicity
# adjustment; and setting flagged curves aside (exclude_outliers).
#
# Every curve gets a leave-one-out deviation: its largest standardized
# distance over the grid from the mean of the other n - 1 curves, in units
# of their standard deviation (divisor n - 1; the ridge as floor). The curve
# enters neither its own center nor its own scale, so a gross outlier is not
# hidden by the spread it makes itself (with its own curve in the mean and
# scale a deviation cannot exceed sqrt(n - 1)).
#
# Its reference law cannot come from resampling the curves: resampling makes
# no curve more extreme than the sample's own, and under exchangeability
# alone no p-value of the most extreme of n curves can be below 1 / n and
# hold, while Holm's adjustment asks for 0.05 / n. (Out-of-bag statistics of
# the band's replicates found an 8 SD shift among 10 curves in 37% of
# samples and gave 7.5% false flags among 50 clean curves;
# tools/screening-results.md.) The reference is therefore a model: the
# leave-one-out deviation is a pivot of the pointwise location and scale,
# so for Gaussian curves its law depends only on the correlation of the
# curves across the grid, and a multiplier bootstrap draws it: each
# reference replicate makes n pseudo-curves, Gaussian combinations of the
# sample's residual curves (so with the sample's covariance), and the
# leave-one-out deviations of all n pseudo-curves against the other n - 1
# are its n draws. A curve far from the others would dominate that
# covariance, so curve v's residual enters with weight
# a_v = min(1, (2 median(D) / D_v)^2). R replicates give R n draws and
# p-values down to 1 / (1 + R n). Curves with heavier tails than Gaussian
# get too many flags (see ?prediction_band).

# Leave-one-out deviations of the columns of `x` (grid points x curves, only
# grid points without missing values): for curve u,
# max_t |x_u(t) - m_-u(t)| / max(s_-u(t), ridge), with m_-u and s_-u the
# mean and standard deviation (divisor n - 1) of the other curves. With
# d = x - m the deviations from the mean of all n curves and V = sum_v d_v^2
# at every grid point, x_u - m_-u = d_u n / (n - 1) and
# s_-u^2 = (V - d_u^2 n / (n - 1)) / (n - 1), so all n deviations cost one
# pass over the matrix. When one curve carries nearly all of V (a wild
# curve) the difference cancels; where it falls below 1e-6 of V, that
# curve's spread is computed directly from the others.
loo_deviations <- function(x, ridge) {
  n <- ncol(x)
  d <- x - rowMeans(x)
  squares <- d^2
  total <- rowSums(squares)
  left <- total - squares * (n / (n - 1))
  spread <- left / (n - 1)
  cancelled <- which(colSums(left < 1e-6 * total) > 0)
  for (u in cancelled) {
    others <- x[, -u, drop = FALSE]
    centred <- others - rowMeans(others)
    spread[, u] <- rowSums(centred^2) / (n - 1)
  }
  scale <- pmax(sqrt(pmax(spread, 0)), ridge)
  z <- abs(d) * (n / (n - 1)) / scale
  z[!is.finite(z)] <- 0
  deviation <- z[1, ]
  for (k in seq_len(nrow(z))[-1]) {
    deviation <- pmax(deviation, z[k, ])
  }
  deviation
}

# Generator of the pseudo-curves: the residual curves scaled by their
# weights, reduced to a G x r factor of their covariance by the singular
# value decomposition (r the rank, at most min(G, n)): the pseudo-curves
# residuals %*% g, g ~ N(0, I_n), have the law of U D z, z ~ N(0, I_r), the
# same Gaussian law from r multipliers per curve.
reference_generator <- function(x, deviation) {
  a <- pmin(1, (2 * stats::median(deviation) / deviation)^2)
  a[!is.finite(a)] <- 1
  centre <- drop(x %*% a) / sum(a)
  residuals <- sweep(x - centre, 2, sqrt(a), `*`)
  decomposition <- svd(residuals, nv = 0)
  keep <- decomposition$d > decomposition$d[1] * 1e-10
  sweep(decomposition$u[, keep, drop = FALSE], 2, decomposition$d[keep], `*`)
}

# Leave-one-out deviations of the n pseudo-curves of every replicate: `y`
# holds the replicates one after another (G x (n * size)), laid side by
# side as one (G * size) x n matrix so that every step is one pass over all
# of them.
block_loo_deviations <- function(y, n, ridge) {
  G <- nrow(y)
  size <- ncol(y) %/% n
  if (size > 1) {
    dim(y) <- c(G, n, size)
    y <- matrix(aperm(y, c(1, 3, 2)), G * size, n)
  }
  d <- y - rowMeans(y)
  rm(y)
  squares <- d^2
  left <- rowSums(squares) - squares * (n / (n - 1))
  scale <- pmax(sqrt(pmax(left / (n - 1), 0)), ridge)
  z <- abs(d) * (n / (n - 1)) / scale
  rm(d, squares, left, scale)
  # largest over the grid: z is G x (size * n) in column order; its
  # transpose has one column per grid point, read in order (the rows of z
  # are read with a stride of G, one pass over all of z per grid point)
  dim(z) <- c(G, size * n)
  z <- t(z)
  largest <- z[, 1]
  for (k in seq_len(G)[-1]) {
    largest <- pmax(largest, z[, k])
  }
  largest
}

# The reference replicates of a chunk as a function of their numbers: for
# every curve u, the number of the chunk's draws at or above deviation[u]
# (a 1 x n matrix, so that run_replicates() binds chunks by row).
# Replicate b draws its multipliers from dqrng stream b of `seed`, so a
# replicate's draws do not depend on the chunk it falls in. Kept in a small
# environment of its own for future workers.
reference_statistic_of <- function(generator, deviation, seed, ridge) {
  force(generator)
  force(deviation)
  force(seed)
  force(ridge)
  function(replicates) {
    n <- length(deviation)
    rank <- ncol(generator)
    g <- with_weight_generator(vapply(replicates, function(b) {
      dqrng::dqset.seed(seed, stream = b)
      dqrng::dqrnorm(rank * n)
    }, numeric(rank * n)))
    dim(g) <- c(rank, n * length(replicates))
    draws <- block_loo_deviations(generator %*% g, n, ridge)
    sorted <- sort(deviation)
    reach <- tabulate(findInterval(draws, sorted), length(sorted))
    at_least <- rev(cumsum(rev(reach)))
    matrix(at_least[match(deviation, sorted)], 1)
  }
}

# A plan of reference replicates for run_replicates(): a chunk's "weights"
# are its replicate numbers.
reference_plan <- function(replicates) {
  list(
    n = 1L, B = replicates, type = "reference", block = 1L, remote = TRUE,
    draw = function(size, first) seq.int(first, length.out = size)
  )
}

# Screening of one group of curves: the leave-one-out deviations, their
# p-values against the Gaussian reference (R replicates, from a seed drawn
# from R's stream), adjusted with `adjust`, and flags at `level`: a curve is
# flagged when its adjusted p-value is at most 1 - level, the band's own
# error rate.
screen_curves <- function(x, ridge, level, options) {
  n <- ncol(x)
  labels <- colnames(x)
  deviation <- loo_deviations(x, ridge)
  replicates <- screening_replicates_for(
    n, level, options$screening_replicates
  )
  seed <- draw_seed()
  counts <- run_replicates(
    reference_plan(replicates),
    chunk_size = reference_chunk_size(nrow(x), n, replicates),
    statistic = reference_statistic_of(
      reference_generator(x, deviation), deviation, seed, ridge
    ),
    progress = options$progress, parallel = options$parallel,
    verbose = options$verbose, data_size = 8 * length(x)
  )
  p_value <- (1 + colSums(counts)) / (1 + as.double(replicates) * n)
  p_adjusted <- stats::p.adjust(p_value, method = options$adjust)
  list(
    deviation = stats::setNames(deviation, labels),
    p_value = stats::setNames(p_value, labels),
    p_adjusted = stats::setNames(p_adjusted, labels),
    flagged = stats::setNames(p_adjusted <= 1 - level, labels)
  )
}

# Whether a band screens its curves: as set, or by default up to
# `screening_limit` curves. Beyond, the screening would cost many times the
# band (at least 2e5 reference draws, and 10 / (1 - level) per curve, each
# a pseudo-curve of G values from a G x G factor).
screens <- function(setting, n) {
  if (is.null(setting)) n <= screening_limit else setting
}

screening_limit <- 10000

# Reference replicates of the screening: the user's `replicates`, or as
# many as give p-values down to a tenth of the first threshold of Holm's
# adjustment, (1 - level) / n (R n draws resolve 1 / (1 + R n), so
# R >= 10 / (1 - level)) and at least 2e5 draws in all, at most 1000. The
# cost is proportional to R n, so for many curves R falls to its least:
# 200 at level 0.95 from 1000 curves on, against 1000 up to 200 curves.
screening_replicates_for <- function(n, level, replicates = NULL) {
  if (!is.null(replicates)) {
    return(replicates)
  }
  as.integer(min(
    1000,
    max(ceiling(round(10 / (1 - level), 8)), ceiling(2e5 / n))
  ))
}

# Reference replicates per chunk: about 2^20 values of pseudo-curves.
reference_chunk_size <- function(G, n, replicates) {
  as.integer(max(1, min(replicates, floor(2^20 / (as.double(G) * n)))))
}

# exclude_outliers = TRUE: screen the group's curves, set aside those
# flagged after adjustment at the band's level, screen the rest again, until
# none is flagged or only five curves are left. Each round judges the
# remaining curves only, so a wild curve no longer inflates the mean and
# spread by which the next round measures the others. Returns the group
# without the curves set aside, with their names in `excluded` (in the
# order they were set aside).
exclude_group_outliers <- function(group, level, options) {
  excluded <- character(0)
  if (is.null(colnames(group$x))) {
    # names to report the curves set aside by, whatever the rounds drop
    colnames(group$x) <- seq_len(group$n)
  }
  repeat {
    if (group$n <= 5) {
      break
    }
    x <- used_curves(group)
    ridge <- default_ridge(x, group$center[group$ok], group$variance[group$ok],
                           rep(TRUE, nrow(x)))
    screen <- screen_curves(x, ridge, level, options)
    flagged <- which(screen$flagged)
    if (length(flagged) == 0) {
      break
    }
    flagged <- flagged[seq_len(min(length(flagged), group$n - 5))]
    labels <- colnames(group$x)
    excluded <- c(
      excluded,
      if (is.null(labels)) as.character(flagged) else labels[flagged]
    )
    group <- drop_group_curves(group, flagged)
  }
  group$excluded <- excluded
  group
}

# A group without some of its curves, its moments recomputed.
drop_group_curves <- function(group, columns) {
  group$x <- group$x[, -columns, drop = FALSE]
  if (!is.null(group$strata)) {
    group$strata <- group$strata[-columns]
  }
  group$n <- ncol(group$x)
  moments <- curve_moments(group$x)
  group$center <- moments$center
  group$variance <- moments$variance
  group$center[!group$ok] <- NA
  group$variance[!group$ok] <- NA
  group
}
