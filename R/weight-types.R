# The registry of bootstrap weight types: everything the package knows about
# a type lives in its entry, so that adding a type touches this file only.
#
# An entry holds
# * label: the type's name in prints and figures;
# * generate(n, rows): the weights of the next `rows` replicates for `n`
#   curves from dqrng's current stream, replicate after replicate (n values
#   each), as a rows x n matrix; NULL for a type that makes its own plan;
# * plan(x, B, options): the weight plan of a band (see R/weights.R), for
#   types whose plan is not drawn by `generate` from a seed;
# * inner(counts, size): the calibration's inner replicates of one outer
#   resample that holds curve u counts[u] times, drawn like the band's
#   weights from dqrng's current stream (a size x n matrix); NULL when the
#   level cannot be calibrated with this type;
# * independent: TRUE when the type resamples curves as independent (the
#   dependence check applies and strata can be given);
# * calibrate_below: by band kind, the number of curves from which the
#   band is no longer calibrated (Inf: always calibrated);
# * few_curves: by band kind, the fewest curves from which the calibrated
#   band held its level within 0.03 in simulations; below, a warning.
weight_registry <- list(
  multinomial = list(
    label = "multinomial",
    generate = function(n, rows) {
      # each replicate resamples n curves with replacement: value k of
      # replicate j picks curve u and counts in cell (j, u), at
      # j + rows * (u - 1) of the matrix
      size <- n * rows
      cell <- dqrng::dqsample.int(n, size, replace = TRUE) * rows +
        row_offsets(n, rows)
      weights <- tabulate(cell, size) / n
      dim(weights) <- c(rows, n)
      weights
    },
    inner = function(counts, size) {
      # the resample's curves, each as often as it holds it, are n draws;
      # an inner replicate picks n of them at random. Pick k of replicate
      # j is draw d of the resample, curve u = curves[d], and counts in
      # cell (j, u) at j + size * (u - 1) = u * size + j - size
      n <- length(counts)
      curves <- rep.int(seq_len(n), counts)
      picks <- dqrng::dqsample.int(n, n * size, replace = TRUE)
      cell <- (curves * size)[picks] + row_offsets(n, size)
      weights <- tabulate(cell, n * size) / n
      dim(weights) <- c(size, n)
      weights
    },
    independent = TRUE,
    # the confidence band with 100 curves or more held its level as well
    # uncalibrated as calibrated in every family of
    # tools/coverage-simulation.R (within 0.01 of each other and of the
    # level); the prediction band from 15 curves on is closer to its level
    # with its finite-sample factor alone (see R/prediction.R)
    calibrate_below = c(confidence = 100, prediction = 15, difference = 100),
    few_curves = c(confidence = 0, prediction = 0, difference = 0)
  ),
  bayesian = list(
    label = "Bayesian",
    generate = function(n, rows) {
      # flat Dirichlet rows: independent standard exponentials over their sum
      gamma <- dqrng::dqrexp(n * rows)
      dim(gamma) <- c(n, rows)
      t(gamma) / colSums(gamma)
    },
    inner = function(counts, size) {
      # flat Dirichlet weights over the resample's curves: a curve drawn k
      # times gets a Gamma(k) share, a sum of k standard exponentials; the
      # l-th layer adds one to every cell (replicate, curve) whose curve the
      # resample holds at least l times, in the order of the cells
      n <- length(counts)
      held <- rep(counts, each = size)
      shares <- numeric(n * size)
      cells <- which(held >= 1)
      times <- held[cells]
      shares[cells] <- dqrng::dqrexp(length(cells))
      for (layer in seq_len(max(counts))[-1L]) {
        more <- times >= layer
        cells <- cells[more]
        times <- times[more]
        shares[cells] <- shares[cells] + dqrng::dqrexp(length(cells))
      }
      dim(shares) <- c(size, n)
      shares / rowSums(shares)
    },
    independent = TRUE,
    # uncalibrated, Bayesian bands under-cover even with 100 curves
    calibrate_below = c(confidence = Inf, prediction = 20, difference = Inf),
    # the calibrated confidence band covered up to 0.97 at level 0.90 with
    # 10 curves and 0.95 with 20; the difference band 0.98 to 0.99 at 0.95
    # with 10 + 10 (tools/coverage-results.md)
    few_curves = c(confidence = 50, prediction = 0, difference = 20)
  ),
  block = list(
    label = "moving-block",
    generate = NULL,
    plan = function(x, B, options) block_plan(x, B, options$block_length),
    inner = NULL,
    independent = FALSE,
    calibrate_below = c(confidence = 0, prediction = 0, difference = 0),
    few_curves = c(confidence = 0, prediction = 0, difference = 0)
  )
)

# Names of the types a band function accepts, and of those drawn from a
# seed curve by curve (which bootstrap_weights() and strata take).
band_types <- names(weight_registry)
weight_types <- names(Filter(function(entry) entry$independent, weight_registry))

# The registry entry of a type; an unknown type is an error.
weight_type <- function(type) {
  entry <- weight_registry[[type]]
  if (is.null(entry)) {
    abort(sprintf('Unknown weight type "%s".', type), argument = "type")
  }
  entry
}

type_label <- function(type) {
  entry <- weight_registry[[type]]
  if (is.null(entry)) type else entry$label
}

# Is a band of this kind with `n` curves and weights of `type` calibrated?
calibrated_type <- function(type, kind, n) {
  entry <- weight_registry[[type]]
  !is.null(entry) && !is.null(entry$inner) && n < entry$calibrate_below[[kind]]
}
