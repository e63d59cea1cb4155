# Bootstrap weights drawn from a seed, the user's own weights, and the weight
# plans through which a band gets either (the types themselves are in
# R/weight-types.R).

#' Bootstrap weights
#'
#' Draws `B` bootstrap replicates for `n` curves as a weight matrix: one row
#' per replicate, one column per curve, every row summing to one.
#'
#' * `"multinomial"`: the ordinary bootstrap. Each row holds the number of
#'   times each curve is drawn in a resample of size `n` with replacement,
#'   divided by `n`, so most rows give weight zero to about a third of the
#'   curves.
#' * `"bayesian"`: the Bayesian bootstrap. Each row is a draw from the flat
#'   Dirichlet distribution (independent standard exponentials divided by
#'   their sum), so every weight is positive.
#'
#' The weights come from dqrng's Xoroshiro128++ generator, seeded from R's
#' random stream: each call takes one number from R's stream (so
#' [set.seed()] makes the weights reproducible) and every fixed block of
#' replicates gets its own dqrng stream of that seed. The first `k` rows of
#' `bootstrap_weights(n, B)` are therefore `bootstrap_weights(n, k)` under
#' the same seed, and [confidence_band()] and [prediction_band()] use exactly
#' the rows of `bootstrap_weights(n, B)` under the same seed, however their
#' replicates are split into chunks or spread over future workers. Your own
#' dqrng generator is left as it was: its kind and state are saved before
#' the weights are drawn and put back after.
#'
#' @section Your own weights:
#' Every band function takes `weights =` instead of `type`: a `B` x `n`
#' matrix, or a function of `(n, B)` returning one, for any other
#' resampling scheme. Rows must be finite, nonnegative and sum to one within
#' 1e-8 (as the compiled statistics check them; a failing row is a
#' `kestrova_error` of class `"weights"`). A function is called once per
#' band, with the number of curves (after the curves are prepared) and `B`,
#' before any replicate runs; the band then takes the rows in order, chunk
#' by chunk, so the result is the same for every `chunk_size` and for
#' parallel runs, and [set.seed()] before the band reproduces whatever
#' random numbers the function draws. The whole matrix is held in memory:
#' for very large `B` x `n`, prefer a built-in `type`. For example,
#' ```
#' half <- function(n, B) {
#'   # resample n / 2 curves: a subsampling-like bootstrap
#'   m <- ceiling(n / 2)
#'   t(replicate(B, tabulate(sample.int(n, m, TRUE), n) / m))
#' }
#' confidence_band(curves, weights = half)
#' ```
#' [block_weights()] and [stratified_weights()] are written the same way:
#' `weights = function(n, B) block_weights(n, B, 5)` is `type = "block"`
#' with `block_length = 5` without the correction of the critical value.
#'
#' @references
#' Efron, B. and Tibshirani, R. J. (1993). *An Introduction to the
#' Bootstrap*. Chapman & Hall, New York.
#'
#' Rubin, D. B. (1981). The Bayesian bootstrap. *The Annals of Statistics*,
#' 9(1), 130--134.
#'
#' @param n Number of curves, a whole number of at least 1.
#' @param B Number of bootstrap replicates, a whole number of at least 1.
#' @param type Either `"multinomial"` or `"bayesian"`.
#' @return A numeric `B` x `n` matrix whose rows sum to one (up to rounding
#'   far below 1e-8).
#' @seealso [confidence_band()] and [prediction_band()], which draw these
#'   weights for you.
#' @export
#' @examples
#' set.seed(1)
#' w <- bootstrap_weights(5, 3)
#' w
#' rowSums(w)
#' bootstrap_weights(5, 2, type = "bayesian")
bootstrap_weights <- function(n, B, type = c("multinomial", "bayesian")) {
  n <- check_count(n, "n")
  B <- check_count(B, "B")
  type <- check_choice(type, weight_types, "type")
  draw_weights(n, type, draw_seed(), 1, B)
}

# Weight plans. A weight plan tells a band how to get its bootstrap weights:
#   list(n, B, type, draw, block, remote, ...)
# * draw(size) returns the weights of the next `size` replicates, a size x n
#   matrix (rows sum to one), starting from replicate 1;
#   draw(size, first) those of replicates first, ..., first + size - 1.
#   Plans drawn from a seed give a replicate the same weights however the
#   replicates are asked for, in any order and in any process. The plan of
#   a two-sample band draws a list of two such matrices, one per group.
# * block: replicates drawn together; chunks of whole blocks waste no draws
#   (1 when it does not matter).
# * remote: TRUE when draw(size, first) works in any order and `draw` is a
#   small closure, so that future workers draw their own weights; otherwise
#   run_replicates() calls draw(size) in replicate order in the calling
#   process and sends the rows.

# The weight plan of one group of curves: drawn by type from the registry,
# stratified, or the user's own. `x` holds the curves (grid points without
# missing values only), `labels` their names.
weight_plan <- function(x, B, type, weights, options = band_options(),
                        group = NULL) {
  n <- ncol(x)
  if (!is.null(weights)) {
    check_resampling_settings(options, "custom")
    return(custom_plan(n, B, weights))
  }
  type <- check_choice(type, band_types, "type")
  entry <- weight_type(type)
  check_resampling_settings(options, type)
  if (!is.null(entry$plan)) {
    return(entry$plan(x, B, options))
  }
  B <- check_count(B, "B")
  if (options$dependence_check && is.null(options$strata) &&
    !identical(options$time_ordered, FALSE)) {
    check_serial_dependence(
      x, time_ordered = isTRUE(options$time_ordered), group = group
    )
  }
  if (!is.null(options$strata)) {
    return(stratified_plan(n, B, type, options$strata))
  }
  seeded_plan(n, B, type)
}

# Weights of a generated type from one seed drawn from R's stream.
seeded_plan <- function(n, B, type) {
  list(
    n = n, B = B, type = type,
    draw = weight_stream(n, type, draw_seed()),
    block = weight_block_size(n), remote = TRUE
  )
}

# The user's weights: a matrix, or a function of (n, B) called once, served
# by row in replicate order.
custom_plan <- function(n, B, weights) {
  if (is.function(weights)) {
    B <- check_count(B, "B")
    weights <- weights(n, B)
  }
  weights <- check_weight_matrix(weights, n)
  next_row <- 1
  list(
    n = n, B = nrow(weights), type = "custom",
    draw = function(size, first = next_row) {
      next_row <<- first + size
      weights[seq.int(first, length.out = size), , drop = FALSE]
    },
    block = 1L, remote = FALSE
  )
}

check_weight_matrix <- function(weights, n, argument = "weights") {
  if (!is.matrix(weights) || !is.numeric(weights) || ncol(weights) != n ||
    nrow(weights) < 1) {
    abort(
      sprintf(
        "%s must be a numeric matrix with one row per replicate and %d columns, one per curve.",
        argument, n
      ),
      class = "weights", argument = argument
    )
  }
  weights <- matrix(as.double(weights), nrow(weights), ncol(weights))
  check_weight_values(weights, argument)
}

# The rows of a user's weight matrix, judged as the compiled statistics
# judge them: finite and nonnegative, and each row summing to one within
# 1e-8, the sum formed column after column from +0 (as the compiled code
# forms it, so that the two agree on every row).
check_weight_values <- function(weights, argument = "weights") {
  bad <- !is.finite(weights) | weights < 0
  sums <- numeric(nrow(weights))
  for (j in seq_len(ncol(weights))) {
    sums <- sums + weights[, j]
  }
  # rows in order, as the compiled code checks them: a row's entries first,
  # then its sum
  sign_row <- which(rowSums(bad) > 0)[1]
  sum_row <- which(!(abs(sums - 1) <= 1e-8))[1]
  if (!is.na(sign_row) && (is.na(sum_row) || sign_row <= sum_row)) {
    abort(
      sprintf(
        "%s must be finite and nonnegative (row %d is not).",
        argument, sign_row
      ),
      class = "weights", argument = argument
    )
  }
  if (!is.na(sum_row)) {
    abort(
      sprintf(
        "Each row of %s must sum to one (row %d sums to %s).",
        argument, sum_row, format(sums[sum_row], digits = 15)
      ),
      class = "weights", argument = argument
    )
  }
  invisible(weights)
}

# The seed of one set of weights: one draw from R's random stream.
draw_seed <- function() {
  sample.int(.Machine$integer.max, 1L)
}

# draw(size, first) of a generated type, in a small environment of its own
# so that only n, type, seed and the next replicate travel to future
# workers.
weight_stream <- function(n, type, seed) {
  force(n)
  force(type)
  force(seed)
  next_row <- 1
  function(size, first = next_row) {
    next_row <<- first + size
    draw_weights(n, type, seed, first, size)
  }
}

# Replicates per block: about 65536 weights, so that one block is a
# sizeable but cache-friendly piece of work. Depends on n only, never on B,
# the chunk size or the process, so the blocks are the same for every run.
weight_block_size <- function(n) {
  as.integer(min(4096, max(1, 65536 %/% n)))
}

# Weights of replicates first, ..., first + size - 1 for `n` curves from
# `seed`. Block b (replicates b * block + 1, ..., (b + 1) * block, counting
# from b = 0) comes from dqrng stream b of the seed, replicate after
# replicate, so the first rows of a block can be drawn alone and a
# replicate's weights do not depend on the range asked for.
draw_weights <- function(n, type, seed, first, size) {
  draw_stream_rows(n, weight_type(type)$generate, seed, first, size)
}

# Rows first, ..., first + size - 1 of a seeded stream of replicates for `n`
# curves, by blocks of weight_block_size(n) rows: `generate(n, rows)` makes
# the next `rows` rows from dqrng's current stream. The weights and the
# difference band's relabellings (R/permutation.R) are drawn this way.
draw_stream_rows <- function(n, generate, seed, first, size) {
  n <- as.integer(n)
  block <- weight_block_size(n)
  last <- first + size - 1
  with_weight_generator({
    parts <- lapply(
      seq.int((first - 1) %/% block, (last - 1) %/% block),
      function(b) {
        start <- b * block
        rows <- as.integer(min(last, start + block) - start)
        dqrng::dqset.seed(seed, stream = b)
        weights <- generate(n, rows)
        skip <- first - 1 - start
        if (skip > 0) weights[-seq_len(skip), , drop = FALSE] else weights
      }
    )
  })
  if (length(parts) == 1) parts[[1]] else do.call(rbind, parts)
}

# The generator of every weight the package draws: Xoroshiro128++, which
# dqrng recommends for sampling (Xoroshiro128+, its former default, has
# weak low bits).
weight_generator <- "Xoroshiro128++"

# Evaluates `code` with dqrng's generator set to the package's, and puts
# the user's dqrng kind and state back afterwards.
with_weight_generator <- function(code) {
  state <- dqrng::dqrng_get_state()
  on.exit(dqrng::dqrng_set_state(state), add = TRUE)
  dqrng::dqRNGkind(weight_generator)
  code
}

# j - rows for the n values of every replicate j = 1, ..., rows; the last
# one made is kept, as consecutive blocks need the same.
row_offsets <- function(n, rows) {
  cached <- offset_cache$value
  if (!identical(offset_cache$key, c(n, rows))) {
    cached <- rep(seq_len(rows) - rows, each = n)
    offset_cache$key <- c(n, rows)
    offset_cache$value <- cached
  }
  cached
}

offset_cache <- new.env(parent = emptyenv())
