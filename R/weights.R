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
#' Weights are drawn with R's random number generator, one replicate after
#' the other, so [set.seed()] makes them reproducible, and the first `k` rows
#' of `bootstrap_weights(n, B)` are `bootstrap_weights(n, k)` under the same
#' seed. This is what lets [confidence_band()] and [prediction_band()] draw
#' their weights chunk by chunk with results that do not depend on the chunk
#' size.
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
  draw_weights(n, B, type)
}

weight_types <- c("multinomial", "bayesian")

# How a band gets its bootstrap weights: drawn by type, or the user's own
# (a matrix, or a function of n and B). `draw(size)` returns the next `size`
# rows, in replicate order.
weight_plan <- function(n, B, type, weights) {
  if (is.null(weights)) {
    B <- check_count(B, "B")
    type <- check_choice(type, weight_types, "type")
    return(list(
      n = n, B = B, type = type,
      draw = function(size) draw_weights(n, size, type)
    ))
  }
  if (is.function(weights)) {
    B <- check_count(B, "B")
    weights <- weights(n, B)
  }
  weights <- check_weight_matrix(weights, n)
  next_row <- 1L
  list(
    n = n, B = nrow(weights), type = "custom",
    draw = function(size) {
      rows <- seq.int(next_row, length.out = size)
      next_row <<- next_row + size
      weights[rows, , drop = FALSE]
    }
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
  weights <- matrix(as.double(weights), nrow(weights), ncol(weights))
  check_weight_values(weights)
}
# Draws `B` replicates for `n` curves, replicate by replicate in the order of
# R's random stream: replicate j consumes exactly the next `n` draws. Drawing
# 2 x 3 replicates therefore gives the same rows as drawing 6 at once.
draw_weights <- function(n, B, type) {
  if (type == "multinomial") {
    # Column j of `picks` is replicate j's resample of curve indices.
    size <- as.double(n) * B
    picks <- sample.int(n, size, replace = TRUE)
    slot <- picks + rep(seq.int(0, B - 1) * n, each = n)
    counts <- matrix(tabulate(slot, nbins = size), n, B)
    t(counts) / n
  } else {
    gamma <- matrix(stats::rexp(as.double(n) * B), n, B)
    t(gamma) / colSums(gamma)
  }
}
