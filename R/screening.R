# Screening the curves of a sample for outliers, each curve judged against
# the others, at a family-wise rate; and setting flagged curves aside
# (exclude_outliers).
#
# Two methods. The robust one (the default, screen_curves() below) draws
# no random numbers: pointwise median and floored MAD, two statistics per
# curve, scored against the sample's own statistics and tails.
#
# The Gaussian one gives every curve a leave-one-out deviation: its largest
# standardized distance over the grid from the mean of the other n - 1
# curves, in units of their standard deviation (divisor n - 1; the ridge as
# floor). Its reference law cannot come from resampling the curves:
# resampling makes no curve more extreme than the sample's own, and under
# exchangeability alone no p-value of the most extreme of n curves can be
# below 1 / n, while Holm's adjustment asks for 0.05 / n. The reference is
# therefore a model: the leave-one-out deviation is a pivot of the pointwise
# location and scale, so for Gaussian curves its law depends only on the
# correlation of the curves across the grid, and a multiplier bootstrap
# draws it: each reference replicate makes n pseudo-curves, Gaussian
# combinations of the sample's residual curves, and the leave-one-out
# deviations of all n pseudo-curves against the other n - 1 are its n
# draws. A curve far from the others would dominate that covariance, so
# curve v's residual enters with weight a_v = min(1, (2 median(D) / D_v)^2).
# R replicates give R n draws and p-values down to 1 / (1 + R n). Curves
# with heavier tails than Gaussian get too many flags.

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
  stats::setNames(largest_deviation(z), colnames(x))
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
  # largest over the grid: z is G x (size * n) in column order
  dim(z) <- c(G, size * n)
  largest_deviation(z)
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

# The Gaussian method: the leave-one-out deviations and their p-values
# against the Gaussian reference (R replicates, from a seed drawn from R's
# stream), with the Monte Carlo standard error of every p-value.
gaussian_screening <- function(x, ridge, level, options) {
  n <- ncol(x)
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
  draws <- 1 + as.double(replicates) * n
  p_value <- (1 + colSums(counts)) / draws
  moments <- weighted_moments(x, unbiased = TRUE)
  center <- moments$center
  scale <- pmax(sqrt(moments$variance), ridge)
  list(
    magnitude = deviation, shape = rep(NA_real_, n), score = deviation,
    p_value = p_value, p_se = sqrt(p_value * (1 - p_value) / draws),
    z = (x - center) / scale, dz = NULL, replicates = replicates,
    center = center
  )
}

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

# exclude_outliers = TRUE: screen the group's curves and set aside the
# most outlying flagged curve (the smallest adjusted p-value, ties broken by
# the larger score), then screen the rest again, one curve at a time, until
# none is flagged. Each round judges the remaining curves only, so a wild
# curve no longer inflates the center and spread by which the next round
# measures the others. Five curves are the least a band is built from:
# when a flagged curve would take the group below that, it is kept and a
# warning says so. Returns the group without the curves set aside, with
# their names in `excluded` (in the order they were set aside).
exclude_group_outliers <- function(group, level, options) {
  excluded <- character(0)
  if (is.null(colnames(group$x))) {
    # names to report the curves set aside by, whatever the rounds drop
    colnames(group$x) <- seq_len(group$n)
  }
  repeat {
    screening <- screening_of_group(group, level, options$screening_method,
                                    options)
    flagged <- which(screening$curves$outlier)
    if (length(flagged) == 0) {
      break
    }
    worst <- most_outlying(screening$curves, flagged)
    if (group$n <= minimum_screened) {
      warn(
        sprintf(
          paste(
            "%d flagged curve%s kept (%s): a band needs at least %d curves,",
            "so exclude_outliers stopped there."
          ),
          length(flagged), if (length(flagged) == 1) " was" else "s were",
          paste(screening$curves$curve[flagged], collapse = ", "),
          minimum_screened
        ),
        class = "exclusion", argument = "exclude_outliers",
        kept = screening$curves$curve[flagged]
      )
      break
    }
    excluded <- c(excluded, colnames(group$x)[worst])
    group <- drop_group_curves(group, worst)
  }
  group$excluded <- excluded
  group
}

# The most outlying of the flagged curves: the smallest adjusted p-value,
# among equals the largest score.
most_outlying <- function(curves, flagged) {
  flagged[order(curves$p_adjusted[flagged], -curves$score[flagged])[1]]
}

# A group without some of its curves, its moments recomputed.
drop_group_curves <- function(group, columns) {
  group$x <- group$x[, -columns, drop = FALSE]
  if (!is.null(group$strata)) {
    group$strata <- group$strata[-columns]
  }
  group$n <- ncol(group$x)
  moments <- weighted_moments(group$x)
  group$center <- moments$center
  group$variance <- moments$variance
  group$center[!group$ok] <- NA
  group$variance[!group$ok] <- NA
  group
}

#' Screen curves for outliers
#'
#' Flags the curves of a sample that stand apart from the others, says of
#' each flagged curve what kind of outlier it is and where on the grid it
#' is most outlying, at a family-wise error rate of `1 - level`.
#'
#' @section Method:
#' `method = "robust"` (the default) standardizes every curve at every grid
#' point by the pointwise median and median absolute deviation (MAD) of the
#' curves, the MAD floored at a quarter of its median over the grid (a
#' larger share below 20 curves) so that near-flat stretches cannot drive a
#' flag. Each curve gets two statistics:
#' its largest absolute standardized value over the grid (`magnitude`, far
#' from the others somewhere) and the root mean square of its standardized
#' increments between neighbouring grid points (`shape`, an unusual course
#' even within the range of the others), in the spirit of the directional
#' outlyingness of Dai and Genton (2019). Each statistic is referred to
#' the sample's own statistics, centred at their median and scaled by their
#' MAD; where the upper tail of the other curves' statistics reaches further
#' than a light-tailed sample's would (their k-th largest, k a tenth of the
#' curves and at least 2, against the normal quantile at 1 - k / (n + 1)),
#' the score is
#' shrunk by that ratio, so that a sample with heavy tails is its own
#' reference. The score is read against a Student t law with 5 degrees of
#' freedom. A curve's p-value is twice the smaller of its two
#' (Bonferroni), the p-values are adjusted by `adjust` (Holm by default)
#' and a curve is flagged when its adjusted p-value is at most
#' `1 - level`. The method draws no random numbers, so its flags do not
#' depend on the seed, and it costs a few passes over the curves.
#'
#' `method = "gaussian"` measures every curve by its largest distance from
#' the mean of the other curves in units of their standard deviation, and
#' draws the reference law of that deviation by a multiplier bootstrap of
#' Gaussian combinations of the sample's curves (`screening_replicates`
#' replicates, see [band_options()]). It holds its rate for Gaussian curves
#' but flags clean curves with heavier tails, and its p-values carry a
#' Monte Carlo error: print() marks flags whose adjusted p-value is within
#' two standard errors of the cutoff, which another seed may turn.
#'
#' A flag is `"magnitude"` when the curve leaves the range of the curves
#' not flagged at its most outlying grid point, `"shape"` otherwise; `at` is
#' that grid point and `from`, `to` the stretch around it where the curve
#' stays at least half as outlying.
#'
#' Known limits: the robust reference is fitted to the sample's own
#' statistics, so with few curves (below about 15) it is rough; a group of
#' several outliers alike can mask one another (the sample's upper tail
#' then looks heavy, and the scores shrink): on real data sets it flagged
#' less than depth-based rules, though it ranked their outliers first (see
#' the validation vignette); and samples with heavy tails still get some
#' flags. `summary()` lists the most outlying curves, flagged or not.
#' [predict()][predict.kestrova_prediction_band] asks another question: a
#' held-out curve is compared with a prediction band at the band's level
#' for that one curve, without multiplicity adjustment, so a curve can
#' leave the band (`inside = FALSE`) and yet not be flagged here.
#'
#' @references
#' Dai, W. and Genton, M. G. (2018). Multivariate functional data
#' visualization and outlier detection. *Journal of Computational and
#' Graphical Statistics*, 27, 923-934.
#'
#' Dai, W. and Genton, M. G. (2019). Directional outlyingness for
#' multivariate functional data. *Computational Statistics & Data
#' Analysis*, 131, 50-65.
#'
#' Holm, S. (1979). A simple sequentially rejective multiple test
#' procedure. *Scandinavian Journal of Statistics*, 6, 65-70.
#'
#' @param curves Curves on a common grid: anything [as_curves()] takes.
#' @param level Family-wise level: clean samples get a false flag with
#'   probability about `1 - level` or less.
#' @param method `"robust"` (the default) or `"gaussian"`; see *Method*.
#' @param ... Settings of [band_options()] (`adjust`, `ridge`,
#'   `na_action`, `transform`, `screening_replicates`, ...) and the
#'   arguments that tell [as_curves()] how to read the curves.
#' @return An object of class `kestrova_screening`: a list with `curves`, a
#'   data frame with one row per curve (`curve`, `magnitude`, `shape`,
#'   `score`, `p_value`, `p_adjusted`, `outlier`, `kind`, `at`, `from`,
#'   `to`, `close`), and `level`, `method`, `adjust`, `n`, `grid`, `center`
#'   (the pointwise median, or mean for the Gaussian method), `x` (the
#'   curves at the grid points used) and `call`.
#'   It has `print()`, `summary()`, `plot()` and `autoplot()` methods.
#' @seealso [prediction_band()], whose `screening = TRUE` and
#'   `exclude_outliers = TRUE` (see [band_options()]) use it.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12,
#'                  dimnames = list(month.abb, 1920:1939))
#' curves[7, 3] <- curves[7, 3] + 15 # a hot July in 1922
#' screened <- screen_curves(curves)
#' screened
#' summary(screened)
#' plot(screened)
screen_curves <- function(curves, level = 0.95,
                          method = c("robust", "gaussian"), ...) {
  options <- options_from_dots(...)
  level <- check_level(level)
  method <- check_choice(method, screening_methods, "method")
  group <- prepare_curves(curves, options)
  screening <- screening_of_group(group, level, method, options)
  screening$call <- match.call()
  screening
}

screening_methods <- c("robust", "gaussian")

# The fewest curves screened, and the fewest a band is built from.
minimum_screened <- 5L

# Screening of one prepared group of curves (see prepare_curves()) at the
# grid points without missing values.
screening_of_group <- function(group, level, method, options, ridge = NULL) {
  if (group$n < minimum_screened) {
    abort(
      sprintf(
        "%s hold %d curves, too few to screen; use at least %d curves.",
        group$argument, group$n, minimum_screened
      ),
      class = "data", argument = group$argument
    )
  }
  x <- used_curves(group)
  if (is.null(ridge)) {
    ridge <- options$ridge %||% default_ridge(
      x, group$center[group$ok], group$variance[group$ok],
      rep(TRUE, nrow(x))
    )
  }
  result <- switch(method,
    robust = robust_screening(x, ridge),
    gaussian = gaussian_screening(x, ridge, level, options)
  )
  labels <- colnames(group$x) %||% as.character(seq_len(group$n))
  new_screening(
    result, labels, group$grid[group$ok], level, method, options$adjust,
    x = x
  )
}

# The robust method: every curve standardized by the pointwise median and
# floored MAD (`z`), its largest absolute value (magnitude); the increments
# of the curves standardized alike (`dz`), their root mean square (shape).
# Each statistic is scored against the others' (tail_matched_scores()) and
# the score read against a Student t law with `robust_reference_df`
# degrees of freedom; a curve's p-value is the smaller of its two, times
# two.
robust_screening <- function(x, ridge) {
  z <- robust_scores(x, ridge)
  magnitude <- largest_deviation(abs(z))
  score_magnitude <- tail_matched_scores(magnitude)
  shape <- score_shape <- rep(NA_real_, ncol(x))
  dz <- NULL
  score <- score_magnitude
  if (nrow(x) >= 3) {
    dz <- robust_scores(x[-1, , drop = FALSE] - x[-nrow(x), , drop = FALSE],
                        ridge)
    shape <- sqrt(colMeans(dz^2))
    score_shape <- tail_matched_scores(shape)
    score <- pmax(score_magnitude, score_shape)
  }
  tests <- if (is.null(dz)) 1 else 2
  p <- pmin(1, tests * stats::pt(score, robust_reference_df,
                                 lower.tail = FALSE))
  list(
    magnitude = magnitude, shape = shape, score = score, p_value = p,
    score_magnitude = score_magnitude, score_shape = score_shape,
    p_se = rep(0, ncol(x)), z = z, dz = dz, center = row_medians(x)
  )
}

# Scores of a statistic against the other curves' values of it: centred
# at their median and scaled by their MAD, then shrunk by how far the upper
# tail of the others reaches. The k-th largest score among the other
# curves (k the larger of 2 and a tenth of the curves) is set against
# qnorm(1 - k / (n + 1)), where it would be for a light-tailed sample; where
# the others reach further, the score is divided by the ratio, so that a
# sample with heavy tails is its own reference.
tail_matched_scores <- function(statistic) {
  score <- robust_standardized(statistic)
  n <- length(score)
  k <- max(2L, as.integer(ceiling(0.1 * n)))
  light <- stats::qnorm(1 - k / (n + 1))
  sorted <- sort(score, decreasing = TRUE)
  top <- rank(-score, ties.method = "first") <= k
  reach <- ifelse(top, sorted[min(k + 1, n)], sorted[k])
  score * light / pmax(reach, light)
}

# Degrees of freedom of the robust method's reference law: a longer tail
# than Gaussian, chosen by simulation (validation/screening.R) so that
# clean Gaussian samples of 20 and 50 curves get a false flag at most at
# the rate asked for while an 8 SD shift is found in nearly every sample.
robust_reference_df <- 5

# Floor of the pointwise MAD as a share of its median over the grid: a
# quarter from 20 curves on, more for fewer curves (5 / n), whose MAD at a
# single grid point is often close to zero by chance.
robust_scale_share <- function(n) {
  max(0.25, min(1, 5 / n))
}

# (x - median) / MAD at every grid point (row), the MAD scaled to the
# standard deviation of Gaussian data and floored at a share of its median
# over the grid, and at `ridge`.
robust_scores <- function(x, ridge) {
  center <- row_medians(x)
  scale <- 1.4826 * row_medians(abs(x - center))
  floor <- max(robust_scale_share(ncol(x)) * stats::median(scale), ridge)
  (x - center) / pmax(scale, floor)
}

# Medians of the rows of `x`, by blocks of rows (the rows of a block read
# as the columns of its transpose).
row_medians <- function(x) {
  G <- nrow(x)
  per_block <- as.integer(max(1, 2^16 %/% max(1, ncol(x))))
  unlist(lapply(seq.int(1L, G, by = per_block), function(first) {
    rows <- seq.int(first, min(G, first + per_block - 1L))
    block <- t(x[rows, , drop = FALSE])
    vapply(seq_along(rows), function(k) {
      stats::median.default(block[, k])
    }, numeric(1))
  }))
}

# (v - median(v)) / MAD(v) of a positive statistic; the MAD floored at a
# share of the median, so that a handful of nearly equal values (five
# curves, say) do not make every small difference a large score.
robust_standardized <- function(v) {
  center <- stats::median(v)
  spread <- stats::mad(v, center = center)
  floor <- max(statistic_spread_share * abs(center), .Machine$double.xmin)
  (v - center) / max(spread, floor)
}

statistic_spread_share <- 0.15

# The flagged kind and place of every curve. The place is where the
# statistic that scored higher peaks: the grid point of the largest
# standardized value (magnitude) or, for the shape statistic, the end of
# its largest standardized increment where the curve is further out. The
# kind is "magnitude" when the curve is outside the range of the curves
# not flagged there, "shape" otherwise. `from` and `to` bound the stretch around it
# where the curve stays at least half as outlying.
outlier_places <- function(result, x, grid, flagged) {
  n <- ncol(x)
  places <- data.frame(
    kind = rep(NA_character_, n), at = NA_real_, from = NA_real_,
    to = NA_real_, stringsAsFactors = FALSE
  )
  clean <- which(!flagged)
  for (u in which(flagged)) {
    z <- abs(result$z[, u])
    by_shape <- !is.null(result$dz) &&
      result$score_shape[u] > result$score_magnitude[u]
    profile <- if (by_shape) abs(result$dz[, u]) else z
    peak <- which.max(profile)
    stretch <- half_height_stretch(profile, peak)
    if (by_shape) {
      # increment k runs from grid point k to k + 1
      stretch[2] <- stretch[2] + 1L
      peak <- if (z[peak + 1L] > z[peak]) peak + 1L else peak
    }
    others <- x[peak, clean]
    value <- x[peak, u]
    beyond <- length(others) == 0 || value < min(others) ||
      value > max(others)
    places[u, ] <- list(
      if (beyond) "magnitude" else "shape", grid[peak], grid[stretch[1]],
      grid[stretch[2]]
    )
  }
  places
}

# First and last index of the run around `peak` where `profile` stays at
# least half its value at the peak.
half_height_stretch <- function(profile, peak) {
  high <- profile >= profile[peak] / 2
  first <- peak
  while (first > 1 && high[first - 1]) first <- first - 1L
  last <- peak
  while (last < length(profile) && high[last + 1]) last <- last + 1L
  c(first, last)
}

# A kestrova_screening from a method's result: the table of the curves,
# the adjusted p-values and flags, and what the plots need.
new_screening <- function(result, labels, grid, level, method, adjust, x) {
  n <- length(labels)
  stopifnot(
    length(result$p_value) == n, length(grid) == nrow(x),
    method %in% screening_methods
  )
  p_adjusted <- stats::p.adjust(result$p_value, method = adjust)
  outlier <- p_adjusted <= 1 - level
  places <- outlier_places(result, x, grid, outlier)
  curves <- data.frame(
    curve = labels,
    magnitude = unname(result$magnitude),
    shape = unname(result$shape),
    score = unname(result$score),
    p_value = unname(result$p_value),
    p_adjusted = p_adjusted,
    outlier = outlier,
    places,
    close = near_cutoff(result, p_adjusted, level),
    stringsAsFactors = FALSE
  )
  structure(
    list(
      curves = curves, level = level, method = method, adjust = adjust,
      n = n, grid = grid, x = x, center = result$center,
      replicates = result$replicates, call = NULL
    ),
    class = "kestrova_screening"
  )
}

# Whether an adjusted p-value is within two Monte Carlo standard errors of
# the cutoff 1 - level (never for a method without resampling): the
# adjusted p-value's error taken as the p-value's times the adjustment's
# factor.
near_cutoff <- function(result, p_adjusted, level) {
  factor <- ifelse(result$p_value > 0, p_adjusted / result$p_value, 1)
  abs(p_adjusted - (1 - level)) <= 2 * result$p_se * factor
}

#' @rdname screen_curves
#' @param x,object A `kestrova_screening` (or its summary, for the
#'   summary's `print()`).
#' @param digits Significant digits shown.
#' @export
print.kestrova_screening <- function(x, digits = 3, ...) {
  curves <- x$curves
  cat(sprintf(
    "<kestrova_screening> %d curves on %d grid points; %s method\n",
    x$n, length(x$grid), x$method
  ))
  out <- which(curves$outlier)
  cat(sprintf(
    "  %d flagged as outlier%s (%s)%s\n",
    length(out), if (length(out) == 1) "" else "s", screening_rule(x),
    if (length(out) == 0) "" else ":"
  ))
  for (u in utils::head(out[order(curves$p_adjusted[out])], 10)) {
    cat(sprintf("    %s\n", flag_line(curves[u, ], digits)))
  }
  if (length(out) > 10) {
    cat(sprintf("    ... and %d more\n", length(out) - 10))
  }
  close <- which(curves$close)
  if (length(close) > 0) {
    cat(sprintf(
      paste(
        "  within Monte Carlo error of the cutoff (another seed may turn",
        "the flag): %s\n"
      ),
      paste(utils::head(curves$curve[close], 10), collapse = ", ")
    ))
  }
  if (identical(x$method, "robust")) {
    cat("  deterministic: the flags do not depend on the seed\n")
  }
  invisible(x)
}

# One flagged curve in words: name, kind, where and its adjusted p-value.
flag_line <- function(row, digits) {
  where <- if (identical(row$from, row$to)) {
    sprintf("at %s", format(row$at, digits = digits))
  } else {
    sprintf(
      "at %s (%s to %s)", format(row$at, digits = digits),
      format(row$from, digits = digits), format(row$to, digits = digits)
    )
  }
  sprintf(
    "%s: %s %s, adjusted p-value %s", row$curve, row$kind, where,
    format(row$p_adjusted, digits = digits)
  )
}

#' @rdname screen_curves
#' @export
summary.kestrova_screening <- function(object, ...) {
  curves <- object$curves[order(object$curves$p_value, -object$curves$score), ]
  rownames(curves) <- NULL
  structure(
    list(
      n = object$n, method = object$method, level = object$level,
      rule = screening_rule(object), flagged = sum(curves$outlier),
      kinds = table(factor(curves$kind, c("magnitude", "shape"))),
      curves = curves
    ),
    class = "summary.kestrova_screening"
  )
}

#' @rdname screen_curves
#' @export
print.summary.kestrova_screening <- function(x, digits = 3, ...) {
  cat(sprintf(
    "Screening of %d curves (%s method): %d flagged (%s)\n",
    x$n, x$method, x$flagged, x$rule
  ))
  cat(sprintf(
    "  magnitude: %d, shape: %d\n", x$kinds[["magnitude"]], x$kinds[["shape"]]
  ))
  cat("Most outlying curves:\n")
  shown <- utils::head(x$curves, 5)
  shown$close <- NULL
  print(shown, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname screen_curves
#' @param col,outlier_col Colours of the curves and of the flagged curves.
#' @param xlab,ylab,main Axis labels and title.
#' @param legend Draw a legend?
#' @export
plot.kestrova_screening <- function(x, col = "grey70", outlier_col = "#c0392b",
                                    xlab = "Grid point", ylab = "Value",
                                    main = "Outlier screening",
                                    legend = TRUE, ...) {
  long <- screening_long(x)
  flagged <- x$curves$outlier
  order <- order(x$grid)
  graphics::matplot(
    x$grid[order], x$x[order, , drop = FALSE],
    type = "n", xlab = xlab, ylab = ylab, main = main, ...
  )
  graphics::matlines(x$grid[order], x$x[order, !flagged, drop = FALSE],
    col = col, lty = 1
  )
  graphics::lines(x$grid[order], x$center[order], lwd = 2)
  if (any(flagged)) {
    graphics::matlines(x$grid[order], x$x[order, flagged, drop = FALSE],
      col = outlier_col, lty = ifelse(x$curves$kind[flagged] == "shape", 2, 1),
      lwd = 1.5
    )
    marks <- long[long$at_peak, ]
    graphics::text(marks$grid, marks$value, marks$curve,
      pos = 3, col = outlier_col, cex = 0.8, xpd = NA
    )
  }
  if (isTRUE(legend)) {
    graphics::legend(
      "topright",
      legend = c("curves", "magnitude outliers", "shape outliers", "center"),
      col = c(col, outlier_col, outlier_col, "black"),
      lty = c(1, 1, 2, 1), lwd = c(1, 1.5, 1.5, 2), bty = "n", cex = 0.8
    )
  }
  invisible(x)
}

#' @rdname screen_curves
#' @exportS3Method ggplot2::autoplot
autoplot.kestrova_screening <- function(object, col = "grey70",
                                        outlier_col = "#c0392b", ...) {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    abort("autoplot() needs the ggplot2 package.", argument = "object")
  }
  long <- screening_long(object)
  long$status <- ifelse(
    is.na(long$kind), "not flagged", paste(long$kind, "outlier")
  )
  colours <- c(
    "not flagged" = col, "magnitude outlier" = outlier_col,
    "shape outlier" = outlier_col
  )
  ggplot2::ggplot(
    long,
    ggplot2::aes(
      x = .data$grid, y = .data$value, group = .data$curve,
      colour = .data$status, linetype = .data$status
    )
  ) +
    ggplot2::geom_line(na.rm = TRUE) +
    ggplot2::geom_text(
      ggplot2::aes(label = .data$curve),
      data = long[long$at_peak, ], vjust = -0.5, size = 3,
      show.legend = FALSE
    ) +
    ggplot2::scale_colour_manual(values = colours, name = NULL) +
    ggplot2::scale_linetype_manual(
      values = c(
        "not flagged" = 1, "magnitude outlier" = 1, "shape outlier" = 2
      ),
      name = NULL
    ) +
    ggplot2::labs(x = "Grid point", y = "Value", title = "Outlier screening")
}

# The screened curves in long form: grid, curve, value, the curve's kind
# of flag (NA when not flagged) and whether the row is its flag's place.
screening_long <- function(x) {
  G <- length(x$grid)
  curves <- x$curves
  long <- data.frame(
    grid = rep(x$grid, times = x$n),
    curve = factor(rep(curves$curve, each = G), levels = unique(curves$curve)),
    value = as.vector(x$x),
    kind = rep(ifelse(curves$outlier, curves$kind, NA), each = G),
    stringsAsFactors = FALSE
  )
  long$at_peak <- !is.na(long$kind) &
    long$grid == rep(curves$at, each = G)
  long$at_peak[is.na(long$at_peak)] <- FALSE
  long
}
