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
#' The weights come from the fast generator of the dqrng package, seeded
#' from R's random stream: each call takes one number from R's stream
#' (so [set.seed()] makes the weights reproducible) and every fixed block of
#' replicates gets its own dqrng stream of that seed. The first `k` rows of
#' `bootstrap_weights(n, B)` are therefore `bootstrap_weights(n, k)` under
#' the same seed, and [confidence_band()] and [prediction_band()] use exactly
#' the rows of `bootstrap_weights(n, B)` under the same seed, however their
#' replicates are split into chunks or spread over future workers. Drawing
#' the weights reseeds dqrng's own generator (dqrng offers no way to save
#' and restore its state): call [dqrng::dqset.seed()] again afterwards if
#' your own code relies on a dqrng stream.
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

weight_types <- c("multinomial", "bayesian")

# How a band gets its bootstrap weights: a plan is
#   list(n, B, type, draw, block, remote)
# where `draw(first, size)` returns the `size` x n weights of replicates
# first, ..., first + size - 1, in any order of calls and in any process:
# the weights of a replicate never depend on which other replicates are
# drawn. `block` is the number of replicates drawn together (chunks that are
# whole blocks waste no draws); `remote` is TRUE when `draw` is a small
# closure that future workers can call themselves, FALSE when the rows must
# be drawn in the calling process and sent to the workers.
#
# Types drawn from a seed (the built-in ones; further generated types are
# further cases of block_weights()) take one seed from R's random stream
# when the plan is made. User weights (a matrix, or a function of n and B)
# are served by row.
weight_plan <- function(n, B, type, weights) {
  if (is.null(weights)) {
    B <- check_count(B, "B")
    type <- check_choice(type, weight_types, "type")
    return(list(
      n = n, B = B, type = type,
      draw = weight_stream(n, type, draw_seed()),
      block = weight_block_size(n), remote = TRUE
    ))
  }
  if (is.function(weights)) {
    B <- check_count(B, "B")
    weights <- weights(n, B)
  }
  weights <- check_weight_matrix(weights, n)
  list(
    n = n, B = nrow(weights), type = "custom",
    draw = function(first, size) {
      weights[seq.int(first, length.out = size), , drop = FALSE]
    },
    block = 1L, remote = FALSE
  )
}
check_weight_matrix <- function(weights, n) {
  if (!is.matrix(weights) || !is.numeric(weights) || ncol(weights) != n ||
    nrow(weights) < 1) {
    abort(
      sprintf(
        "weights must be a numeric matrix with one row per replicate and %d columns, one per curve.",
        n
      ),
      class = "weights", argument = "weights"
    )
  }
  if (any(!is.finite(weights)) || any(weights < 0)) {
    abort("weights must be finite and nonnegative.",
      class = "weights", argument = "weights"
    )
  }
  if (any(abs(rowSums(weights) - 1) > 1e-8)) {
    abort("Each row of weights must sum to one.",
      class = "weights", argument = "weights"
    )
  }
  matrix(as.double(weights), nrow(weights), ncol(weights))
}
# The seed of one set of weights: one draw from R's random stream.
draw_seed <- function() {
  sample.int(.Machine$integer.max, 1L)
}

# draw(first, size) of a generated type, in a small environment of its own
# so that only n, type and seed travel to future workers.
weight_stream <- function(n, type, seed) {
  force(n)
  force(type)
  force(seed)
  function(first, size) draw_weights(n, type, seed, first, size)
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
# replicate's weights do not depend on the range asked for. Leaves dqrng's
# generator (Xoroshiro128+, its default) reseeded.
draw_weights <- function(n, type, seed, first, size) {
  n <- as.integer(n)
  block <- weight_block_size(n)
  last <- first + size - 1
  dqrng::dqRNGkind("Xoroshiro128+")
  parts <- lapply(
    seq.int((first - 1) %/% block, (last - 1) %/% block),
    function(b) {
      start <- b * block
      rows <- as.integer(min(last, start + block) - start)
      dqrng::dqset.seed(seed, stream = b)
      weights <- block_weights(type, n, rows)
      skip <- first - 1 - start
      if (skip > 0) weights[-seq_len(skip), , drop = FALSE] else weights
    }
  )
  if (length(parts) == 1) parts[[1]] else do.call(rbind, parts)
}

# The generators of the types drawn from a seed: weights of the next `rows`
# replicates for `n` curves from dqrng's current stream, replicate after
# replicate (n values each), as a rows x n matrix.
block_weights <- function(type, n, rows) {
  size <- n * rows
  switch(type,
    # each replicate resamples n curves with replacement: value k of
    # replicate j picks curve u and counts in cell (j, u), at
    # j + rows * (u - 1) of the matrix
    multinomial = {
      picks <- dqrng::dqsample.int(n, size, replace = TRUE)
      weights <- tabulate(picks * rows + row_offsets(n, rows), size) / n
      dim(weights) <- c(rows, n)
      weights
    },
    # flat Dirichlet rows: independent standard exponentials over their sum
    bayesian = {
      gamma <- dqrng::dqrexp(size)
      dim(gamma) <- c(n, rows)
      t(gamma) / colSums(gamma)
    }
  )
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
