#' Block bootstrap weights for curves in time order
#'
#' Curves observed one per day, week or year in time order are often
#' serially dependent, and resampling them as if independent makes bands far
#' too narrow. The moving-block bootstrap resamples stretches of consecutive
#' curves instead: each replicate joins \eqn{k = \lceil n / l \rceil}{k = ceiling(n / l)} blocks
#' of `block_length` \eqn{l} consecutive curves, whose first curves are drawn
#' uniformly from \eqn{1, \dots, n}{1, ..., n}, and keeps the first \eqn{n}
#' curves of the result. The blocks are circular: a block that starts near
#' the end continues with the first curves, so every curve is equally
#' likely in every replicate and the replicates' means are centred at the
#' sample mean (blocks that stop at the last curve would give the first and
#' last curves too little weight). The weight of a curve is the number of times it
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
#' `block_correction` in the band. The prediction band needs no such
#' factor: the spread of a new curve dominates its width.
#'
#' **Known limits.** In simulations of functional autoregressions with 100
#' and 200 curves, confidence bands from block weights covered within about
#' 0.045 of level 0.90, short of it for strong dependence with a decaying
#' spectrum; independent weights covered far too rarely (0.25 to 0.74). See
#' the validation vignette (`vignette("validation", package = "kestrova")`).
#'
#' @section Prediction bands and screening:
#' With `type = "block"` the prediction band pools the same per-curve
#' statistics as with independent weights; only the weighted means of the
#' replicates come from block resamples. Its `outside` and, with
#' `screening = TRUE`, the flags of [screen_curves()] judge every curve as
#' before. In time-ordered
#' data an unusual episode shows up as several consecutive flagged curves,
#' and neighbouring p-values are dependent: read the flags as a screen, not
#' as independent tests.
#'
#' @references
#' \enc{Künsch}{Kunsch}, H. R. (1989). The jackknife and the bootstrap for
#' general stationary observations. *The Annals of Statistics*, 17(3),
#' 1217--1241.
#'
#' Politis, D. N. and Romano, J. P. (1992). A circular block-resampling
#' procedure for stationary data. In R. LePage and L. Billard (eds.),
#' *Exploring the Limits of Bootstrap*, Wiley, New York, 263--270.
#'
#' Politis, D. N. and White, H. (2004). Automatic block-length selection
#' for the dependent bootstrap. *Econometric Reviews*, 23(1), 53--70.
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

# `size` replicates of circular moving-block weights: blocks of
# `block_length` consecutive curves, the curves taken around a circle (after
# curve n comes curve 1), so that every curve is equally likely in every
# replicate and the replicates' weighted means are centred at the sample
# mean. Replicate j consumes exactly the next ceiling(n / l) draws of
# `sample_int`, so drawing in chunks gives the rows of drawing at once.
draw_block_weights <- function(n, size, block_length,
                               sample_int = sample.int) {
  blocks <- ceiling(n / block_length)
  starts <- sample_int(n, blocks * size, replace = TRUE)
  # column j: the curves of replicate j's blocks, one block after the other
  members <- matrix(
    (rep(starts, each = block_length) + seq.int(-1L, block_length - 2L)) %%
      n + 1L,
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

# --- the plan of a band -----------------------------------------------------

# Stratified weights of an independent type: each stratum resampled on its
# own, drawn in replicate order in this process.
stratified_plan <- function(n, B, type, strata) {
  codes <- check_strata(strata, n)
  list(
    n = n, B = B, type = type, strata = strata,
    draw = function(size) draw_stratified_weights(n, size, codes, type)
  )
}

check_resampling_settings <- function(options, type) {
  if (!is.null(options$block_length) && type != "block") {
    abort('block_length needs type = "block".', argument = "block_length")
  }
  if (!is.null(options$strata) && !isTRUE(weight_registry[[type]]$independent)) {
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
