# What the tests of the two compiled statistics share: short names for the
# routines, the worked example, the messages of the compiled checks, and the
# routines as a table for tests that treat both alike.

conf <- function(...) kestrova:::confidence_statistics(...)
pred <- function(...) kestrova:::prediction_statistics(...)

# Three curves on two grid points and two replicates, small enough to work
# out by hand.
#
# Replicate 1, weights (1/2, 1/4, 1/4): weighted mean (2, 1); V, the weighted
# sum of squared deviations, is (4, 0), so the scale is (sqrt(4 / 2), 0.5)
# for the confidence statistic (divisor n - 1 = 2, then the ridge 0.5 as the
# floor) and (2, 0.5) for the prediction statistic (V undivided).
#   confidence: max(|2 - 0| / sqrt(2), |1 - 1.5| / 0.5) = 2 / sqrt(2)
#   prediction: every curve lies 1 scale from the mean: (1, 1, 1)
# Replicate 2, all weight on curve 3: mean (0, 1), V = 0, scale = ridge 0.5.
#   confidence: max(0, |1 - 1.5| / 0.5) = 1
#   prediction: curve 1 at |4 - 0| / 0.5 = 8, curves 2 and 3 on it: (8, 0, 0)
worked_example <- list(
  x = rbind(c(4, 0, 0), c(1, 1, 1)),
  mu = c(0, 1.5),
  w = rbind(c(0.5, 0.25, 0.25), c(0, 0, 1)),
  ridge = 0.5,
  confidence = c(2 / sqrt(2), 1),
  prediction = rbind(c(1, 1, 1), c(8, 0, 0))
)

# The messages of the compiled checks, in the order the checks run.
native_message <- list(
  units = "At least two independent units are required.",
  confidence_columns = "boot_weights must have ncol(unit_data) columns.",
  mu_length = "mu_hat length must match nrow(unit_data).",
  prediction_columns = "boot_weights must have ncol(data) columns.",
  ridge = "ridge must be finite and positive.",
  weight_values = "boot_weights must be finite and nonnegative.",
  row_sums = "Each row of boot_weights must sum to one."
)

# The two routines as rows of a table: how to call each, and its literal
# reference, on a case list(x, mu, w, ridge).
statistic_routines <- list(
  confidence = list(
    compiled = function(case) conf(case$x, case$mu, case$w, case$ridge),
    reference = function(case) {
      ref_confidence(case$x, case$mu, case$w, case$ridge)
    },
    min_curves = 2L
  ),
  prediction = list(
    compiled = function(case) pred(case$x, case$w, case$ridge),
    reference = function(case) ref_prediction(case$x, case$w, case$ridge),
    min_curves = 1L
  )
)

# Random cases of small, odd shapes: non-finite values in the curves and in
# mu, magnitudes from 1e-300 to 1e300, ridges from 1e-300 to 1.
random_statistic_cases <- function(count, min_curves) {
  lapply(seq_len(count), function(r) {
    G <- sample(c(1:12, 60), 1)
    n <- sample(min_curves:9, 1)
    B <- sample(1:5, 1)
    x <- random_curves(G, n, non_finite = sample(0:3, 1),
                       magnitude = 10^sample(c(-300, -5, 0, 5, 300), 1))
    mu <- stats::rnorm(G)
    mu[sample.int(G, 1)] <- sample(c(NA, NaN, 0.5), 1)
    list(
      x = x, mu = mu,
      w = if (n == 1) matrix(1, B, 1) else random_weights(B, n),
      ridge = 10^stats::runif(1, -300, 0)
    )
  })
}

# Every random case gives the literal reference's bits.
expect_reference_bits <- function(routine, seed, count = 40) {
  routine <- statistic_routines[[routine]]
  set.seed(seed)
  for (case in random_statistic_cases(count, routine$min_curves)) {
    expect_bits(routine$compiled(case), routine$reference(case))
  }
}
