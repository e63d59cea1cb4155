# Critical values of the bands from their bootstrap statistics.

# The ceiling(level * N)-th smallest of N values sorted in increasing order.
order_statistic <- function(sorted, level) {
  rank <- ceiling(round(level * length(sorted), 8))
  sorted[max(1, min(length(sorted), rank))]
}

confidence_critical <- function(setup, statistics) {
  order_statistic(sort(statistics), setup$level)
}

# Critical value of a prediction band: the pooled B x n statistics'
# ceiling(level * Bn)-th smallest times sqrt((n + 1) / (n - 1)), the ratio of
# a new curve's spread around the sample mean to a sample curve's. Returns
# the critical value, the factor and a function giving p-values of
# deviations against the same pool.
prediction_critical <- function(setup, statistics) {
  n <- setup$n
  factor <- sqrt((n + 1) / (n - 1))
  # scaling by a positive factor keeps the order, so one sort serves both the
  # critical value and the p-values
  pooled <- factor * sort(as.vector(statistics))
  list(
    critical = order_statistic(pooled, setup$level),
    factor = factor,
    p_value = function(deviation) {
      below <- findInterval(deviation, pooled, left.open = TRUE)
      (1 + length(pooled) - below) / (1 + length(pooled))
    }
  )
}
