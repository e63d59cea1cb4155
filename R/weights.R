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
  check_count(n, "n")
  check_count(B, "B")
  type <- check_type(type)
  draw_weights(as.integer(n), as.integer(B), type)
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
