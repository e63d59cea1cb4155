#' Block bootstrap weights for curves in time order
#'
#' Curves observed one per day, week or year in time order are often
#' serially dependent, and resampling them as if independent makes bands far
#' too narrow. The moving-block bootstrap resamples stretches of consecutive
#' curves instead: each replicate joins \eqn{k = \lceil n / l \rceil}{k = ceiling(n / l)} blocks
#' of `block_length` \eqn{l} consecutive curves, whose first curves are drawn
#' uniformly from \eqn{1, \dots, n - l + 1}{1, ..., n - l + 1}, and keeps the first \eqn{n}
#' curves of the result. The weight of a curve is the number of times it
#' occurs, divided by \eqn{n}. A band uses these weights with
#' `type = "block"`.
#'
#' @section Block length:
#' By default the band chooses the block length from the data. The curves
#' are centered and their scores on the (up to) three leading principal
#' components computed; each score series gets a first-order autoregression
#' with coefficient \eqn{\rho_k} (the lag-1 autocorrelation, corrected for
#' its small-sample bias by adding \eqn{(1 + 3\rho_k) / n}, and kept within
#' \eqn{[0, 0.95]}) and variance \eqn{\lambda_k}. With
#' \eqn{g = \sum_k \lambda_k (1 + \rho_k) / (1 - \rho_k)}, the long-run
#' variance of the scores, and
#' \eqn{\Gamma = \sum_k \lambda_k 2 \rho_k / (1 - \rho_k)^2}, the sum of
#' their autocovariances weighted by the lag, the block length is
#' \deqn{l = \mathrm{round}\bigl((1.5\, b^2)^{1/3}\, n^{1/3}\bigr),
#' \quad b = \Gamma / g,}{l = round((1.5 b^2)^(1/3) n^(1/3)),  b = Gamma / g,}
#' the length that minimizes the mean squared error of the block bootstrap
#' variance of the mean (Politis and White's rule, here for autoregressive
#' scores), kept between 1 and \eqn{n / 2}. Set it yourself with the
#' `block_length` setting of [band_options()].
#'
#' @section Critical value of the confidence band:
#' Blocks of length \eqn{l} lose the covariances between curves of different
#' blocks, so the bootstrap variance of the mean falls short of the long-run
#' variance by the factor
#' \deqn{r = 1 - \frac{\sum_k \lambda_k 2 \rho_k (1 - \rho_k^l) /
#'   (l (1 - \rho_k)^2)}{g},}{r = 1 - sum_k lambda_k 2 rho_k (1 - rho_k^l) / (l (1 - rho_k)^2) / g,}
#' 0.81 for \eqn{\rho = 0.6} and \eqn{l = 10}. The bootstrap-t statistic
#' takes its denominator from the spread of the resampled curves, which is
#' right for the scale of the band (the pointwise standard deviation over
#' \eqn{\sqrt n}), and its numerator from the block resample, which carries
#' the long-run variance only up to the factor \eqn{r}. The confidence band
#' therefore divides the bootstrap critical value by \eqn{\sqrt r}, estimated
#' from the same autoregressions as the block length; it is kept as
#' `block_correction` in the band. Without it, coverage at level 0.90 was
#' 0.81 to 0.85 instead of 0.87 to 0.92 in the simulation below. The
#' prediction band needs no such factor: the spread of a new curve dominates
#' its width.
#'
#' @section Coverage:
#' Simulated by `tools/dependence-simulation.R`: curves on 40 grid points,
#' a functional autoregression \eqn{X_t = \rho X_{t-1} + e_t} (family
#' "far": the same \eqn{\rho} for every component) or with a coefficient per
#' component \eqn{\rho, 0.7\rho, 0.4\rho, 0.1\rho} (family "far-decay"),
#' \eqn{e_t} four random Fourier components with variances 1, 1/2, 1/4,
#' 1/8 plus white noise (sd 0.1), level 0.90, `B = 500`, 400 data sets per
#' setting; share of confidence bands that cover the whole true mean (Monte
#' Carlo standard error about 0.015), and the mean half-width averaged over
#' the grid:
#'
#' | family    | rho | n   | multinomial   | width | block         | width | block, uncorrected | mean l |
#' |-----------|-----|-----|---------------|-------|---------------|-------|-------|-------|
#' | far       | 0.3 | 100 | 0.645 (0.024) | 0.360 | 0.892 (0.016) | 0.493 | 0.807 | 4.2   |
#' | far       | 0.6 | 100 | 0.258 (0.022) | 0.425 | 0.917 (0.014) | 0.881 | 0.838 | 8.8   |
#' | far       | 0.3 | 200 | 0.647 (0.024) | 0.253 | 0.865 (0.017) | 0.344 | 0.825 | 5.2   |
#' | far       | 0.6 | 200 | 0.295 (0.023) | 0.299 | 0.882 (0.016) | 0.606 | 0.833 | 10.6  |
#' | far-decay | 0.3 | 100 | 0.755 (0.022) | 0.354 | 0.880 (0.016) | 0.444 | 0.840 | 3.7   |
#' | far-decay | 0.6 | 100 | 0.512 (0.025) | 0.392 | 0.887 (0.016) | 0.666 | 0.830 | 7.7   |
#' | far-decay | 0.3 | 200 | 0.723 (0.022) | 0.248 | 0.895 (0.015) | 0.312 | 0.853 | 4.6   |
#' | far-decay | 0.6 | 200 | 0.475 (0.025) | 0.275 | 0.902 (0.015) | 0.464 | 0.843 | 9.5   |
#'
#' Coverage with its Monte Carlo standard error in parentheses; "width" is
#' the mean half-width; "block, uncorrected" the same block replicates
#' without the factor \eqn{1 / \sqrt r}; "mean l" the mean block length the
#' rule chose. Independent weights cover far too rarely; blocks come within
#' 0.035 of the level, with their largest shortfall for weak dependence
#' (0.865 for \eqn{\rho = 0.3}, \eqn{n = 200}). The band is wider because
#' the mean of dependent curves is less precise, not because of a margin.
#'
#' @section Prediction bands and screening:
#' With `type = "block"` the prediction band pools the same per-curve
#' statistics as with independent weights; only the weighted means of the
#' replicates come from block resamples. Its `deviation`, `outlier` and
#' `p_value` screen every curve against the band as before. In time-ordered
#' data an unusual episode shows up as several consecutive flagged curves,
#' and neighbouring p-values are dependent: read the flags as a screen, not
#' as independent tests.
#'
#' @param n Number of curves, a whole number of at least 1.
#' @param B Number of bootstrap replicates, a whole number of at least 1.
#' @param block_length Length of the blocks, a whole number between 1 and
#'   `n`. Block length 1 gives the ordinary (multinomial) bootstrap.
#' @return A numeric `B` x `n` matrix whose rows sum to one.
#' @seealso [stratified_weights()], [bootstrap_weights()], and
#'   [confidence_band()] with `type = "block"`.
#' @export
#' @examples
#' set.seed(1)
#' w <- block_weights(10, 3, block_length = 4)
#' w * 10
#' # curves in time order: a functional autoregression
#' x <- matrix(0, 20, 80)
#' for (i in 2:80) x[, i] <- 0.6 * x[, i - 1] + sin(1:20 / 3) * rnorm(1)
#' band <- confidence_band(x, level = 0.9, B = 200, type = "block")
#' band$block_length
block_weights <- function(n, B, block_length) {
  n <- check_count(n, "n")
  B <- check_count(B, "B")
  block_length <- check_block_length(block_length, n)
  draw_block_weights(n, B, block_length)
}

#' Stratified bootstrap weights for grouped curves
#'
#' Resamples the curves within each stratum (group) separately, so that
#' every replicate keeps the design's group sizes: each stratum of
#' \eqn{n_h} curves keeps the total weight \eqn{n_h / n}. With
#' `type = "multinomial"` each stratum is resampled with replacement
#' \eqn{n_h} times and a curve's weight is its count divided by \eqn{n};
#' with `type = "bayesian"` the weights within a stratum are flat Dirichlet
#' weights scaled to \eqn{n_h / n}. A band uses these weights when you give
#' the `strata` setting of [band_options()].
#'
#' As with [bootstrap_weights()], replicate after replicate consumes the
#' random stream in order, so the first `k` rows of `B` are the rows of `k`
#' under the same seed and bands do not depend on the chunk size.
#'
#' @inheritParams block_weights
#' @param strata The stratum of every curve: a factor, or a character,
#'   numeric or logical vector of length `n` without missing values.
#' @param type Either `"multinomial"` or `"bayesian"`.
#' @return A numeric `B` x `n` matrix whose rows sum to one.
#' @seealso [block_weights()], [bootstrap_weights()].
#' @export
#' @examples
#' set.seed(1)
#' group <- c("a", "a", "a", "b", "b")
#' w <- stratified_weights(5, 4, group)
#' w * 5
#' rowSums(w[, group == "b"])
stratified_weights <- function(n, B, strata,
                               type = c("multinomial", "bayesian")) {
  n <- check_count(n, "n")
  B <- check_count(B, "B")
  strata <- check_strata(strata, n)
  type <- check_choice(type, weight_types, "type")
  draw_stratified_weights(n, B, strata, type)
}

# Every type a band function accepts.
band_types <- c("multinomial", "bayesian", "block")

# --- drawing weights --------------------------------------------------------

# `size` replicates of moving-block weights. Replicate j consumes exactly the
# next ceiling(n / l) draws of `sample_int`, so drawing in chunks gives the
# rows of drawing at once.
draw_block_weights <- function(n, size, block_length,
                               sample_int = sample.int) {
  blocks <- ceiling(n / block_length)
  starts <- sample_int(n - block_length + 1L, blocks * size, replace = TRUE)
  # column j: the curves of replicate j's blocks, one block after the other
  members <- matrix(
    rep(starts, each = block_length) + seq.int(0L, block_length - 1L),
    blocks * block_length, size
  )[seq_len(n), , drop = FALSE]
  counts_to_weights(members, n, size)
}

# `size` replicates of stratified weights. Replicate j consumes exactly the
# next n draws of `runif` (multinomial) or `rexp` (bayesian).
draw_stratified_weights <- function(n, size, strata, type,
                                    runif = stats::runif, rexp = stats::rexp) {
  members <- split(seq_len(n), strata, drop = TRUE)
  # curves sorted by stratum: stratum sizes and first positions, per curve
  sorted <- unlist(members, use.names = FALSE)
  sizes <- rep(lengths(members), lengths(members))
  offsets <- rep(cumsum(c(0L, lengths(members)))[seq_along(members)],
                 lengths(members))
  if (type == "multinomial") {
    pick <- floor(runif(as.double(n) * size) * sizes) + 1 + offsets
    counts_to_weights(matrix(sorted[pick], n, size), n, size)
  } else {
    gamma <- matrix(rexp(as.double(n) * size), n, size)
    stratum <- rep(seq_along(members), lengths(members))
    totals <- rowsum(gamma, stratum, reorder = FALSE)[stratum, , drop = FALSE]
    weights <- matrix(0, size, n)
    weights[, sorted] <- t(gamma / totals * (sizes / n))
    weights
  }
}

# B x n weights from an n x B matrix of drawn curve indices.
counts_to_weights <- function(members, n, size) {
  slot <- members + rep(seq.int(0, size - 1) * n, each = n)
  t(matrix(tabulate(slot, nbins = as.double(n) * size), n, size)) / n
}

# --- checks -----------------------------------------------------------------

check_block_length <- function(block_length, n) {
  if (!is_whole_number(block_length) || block_length < 1 ||
    block_length > n) {
    abort(
      sprintf(
        "block_length must be a single whole number between 1 and %d, the number of curves.",
        n
      ),
      argument = "block_length"
    )
  }
  as.integer(block_length)
}

check_strata <- function(strata, n) {
  if (!(is.factor(strata) || is.atomic(strata)) || is.null(strata) ||
    length(strata) != n || anyNA(strata)) {
    abort(
      sprintf(
        "strata must be a vector or factor of %d values without missing values, one per curve.",
        n
      ),
      argument = "strata"
    )
  }
  as.integer(factor(strata))
}

# The rows of a user's weight matrix, judged by the compiled statistics'
# own check (finite, nonnegative, each row summing to one within 1e-8, rows
# in order); its message is re-raised as a kestrova_error.
check_weight_values <- function(weights) {
  probe <- matrix(0, 1, ncol(weights))
  tryCatch(
    confidence_statistics(probe, 0, weights, 1),
    error = function(e) {
      abort(
        gsub("boot_weights", "weights", conditionMessage(e), fixed = TRUE),
        class = "weights", argument = "weights"
      )
    }
  )
  invisible(weights)
}

# --- the plan of a band -----------------------------------------------------

# The weight plan of a band: the built-in independent types and the user's
# weights through weight_plan(), blocks and strata here. `x` holds the
# curves (grid points without missing values only). Besides weight_plan()'s
# fields the plan may carry `block_length`, `block_correction` (the factor of
# the confidence band's critical value) and `strata`. Warns (class
# "dependence") when independent weights meet dependent curves.
resampling_plan <- function(x, B, type, weights, options) {
  n <- ncol(x)
  if (!is.null(weights)) {
    check_resampling_settings(options, "custom")
    return(weight_plan(n, B, type, weights))
  }
  type <- check_choice(type, band_types, "type")
  check_resampling_settings(options, type)
  if (type == "block") {
    return(block_plan(x, B, options$block_length))
  }
  if (options$dependence_check && is.null(options$strata)) {
    check_serial_dependence(x, time_ordered = isTRUE(options$time_ordered))
  }
  if (is.null(options$strata)) {
    return(weight_plan(n, B, type, NULL))
  }
  B <- check_count(B, "B")
  strata <- check_strata(options$strata, n)
  list(
    n = n, B = B, type = type, strata = options$strata,
    draw = function(size) draw_stratified_weights(n, size, strata, type)
  )
}

check_resampling_settings <- function(options, type) {
  if (!is.null(options$block_length) && type != "block") {
    abort('block_length needs type = "block".', argument = "block_length")
  }
  if (!is.null(options$strata) && !type %in% weight_types) {
    abort(
      'strata needs type = "multinomial" or "bayesian" and no weights.',
      argument = "strata"
    )
  }
  invisible(options)
}

block_plan <- function(x, B, block_length) {
  B <- check_count(B, "B")
  n <- ncol(x)
  serial <- serial_scores(x)
  block_length <- if (is.null(block_length)) {
    block_length_rule(serial)
  } else {
    check_block_length(block_length, n)
  }
  list(
    n = n, B = B, type = "block", block_length = block_length,
    block_correction = block_correction(serial, block_length),
    draw = function(size) draw_block_weights(n, size, block_length)
  )
}

# --- block length and correction ------------------------------------------

# Autoregressive coefficients of the scores, corrected for the downward bias
# of the lag-1 autocorrelation and kept within [0, 0.95].
score_coefficients <- function(serial) {
  rho <- serial$rho + (1 + 3 * serial$rho) / serial$n
  pmin(pmax(rho, 0), 0.95)
}

# Politis and White's block length for the variance of the mean, with the
# long-run variance and the lag-weighted autocovariances of autoregressive
# scores.
block_length_rule <- function(serial) {
  rho <- score_coefficients(serial)
  long_run <- sum(serial$lambda * (1 + rho) / (1 - rho))
  lagged <- sum(serial$lambda * 2 * rho / (1 - rho)^2)
  ratio <- if (long_run > 0) lagged / long_run else 0
  rounded <- round((1.5 * ratio^2)^(1 / 3) * serial$n^(1 / 3))
  as.integer(max(1, min(rounded, floor(serial$n / 2))))
}

# 1 / sqrt(r), r the share of the long-run variance of the mean that blocks
# of length l keep, for autoregressive scores.
block_correction <- function(serial, block_length) {
  rho <- score_coefficients(serial)
  long_run <- sum(serial$lambda * (1 + rho) / (1 - rho))
  if (!(long_run > 0)) {
    return(1)
  }
  lost <- sum(
    serial$lambda * 2 * rho * (1 - rho^block_length) /
      (block_length * (1 - rho)^2)
  )
  1 / sqrt(1 - lost / long_run)
}

# The confidence band's factor of the critical value (1 unless blocks), and
# the resampling details a band keeps.
critical_factor <- function(plan) {
  if (is.null(plan$block_correction)) 1 else plan$block_correction
}

add_resampling <- function(band, plan) {
  band$block_length <- plan$block_length
  if (band$kind == "confidence") {
    band$block_correction <- plan$block_correction
  }
  band$strata <- plan$strata
  band
}
