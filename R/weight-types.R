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
# * inner(draws, inner): the calibration's inner replicates of outer
#   resamples, drawn like the band's weights from dqrng's current stream:
#   row b of `draws` holds the n curves outer resample b drew (each curve as
#   often as it drew it); `inner` rows per resample, stacked by resample
#   (an (nrow(draws) * inner) x n matrix); NULL when the level cannot be
#   calibrated with this type;
# * independent: TRUE when the type resamples curves as independent (the
#   dependence check applies and strata can be given);
# * calibrate_below: by band kind, the number of curves from which the
#   band is no longer calibrated (Inf: always calibrated; 0: never);
# * scale_floor: by band kind, the default floor of the replicates' scales
#   as a share of the sample's standard error (0: none; only the kinds
#   that floor, see floored_kind(), read it);
# * few_curves: by band kind, the fewest curves from which the calibrated
#   band held its level within 0.03 in simulations; below, a warning;
# * small_sample: by band kind, TRUE when the band's quantile is taken at
#   the small-sample level of small_sample_level() (R/confidence.R) where
#   it is neither floored nor calibrated.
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
    inner = function(draws, inner) {
      # a resample of each outer resample: n picks among its n draws (the
      # curves it holds, each as often as it holds it); rows stacked by
      # outer resample, `inner` per resample
      cells <- inner_cells(draws, inner)
      n <- ncol(draws)
      position <- dqrng::dqsample.int(n, n * cells$rows, replace = TRUE)
      weights <- tabulate(cells$of(position), cells$rows * n) / n
      dim(weights) <- c(cells$rows, n)
      weights
    },
    independent = TRUE,
    # the confidence band is the plain bootstrap-t (no floor, no iterated
    # calibration) with its quantile taken at the small-sample level: the
    # floor of earlier versions cut the true tail of samples whose feature
    # few curves carry, and the calibration let heavy-tailed curves give
    # runaway widths (validation/confidence-candidates.R); the prediction
    # band from 15 curves on is closer to its level with its finite-sample
    # factor alone (see R/prediction.R)
    calibrate_below = c(confidence = 0, prediction = 15, difference = 100),
    scale_floor = c(confidence = 0, prediction = 0, difference = 0),
    few_curves = c(confidence = 0, prediction = 0, difference = 0),
    small_sample = c(confidence = TRUE, prediction = FALSE, difference = FALSE)
  ),
  bayesian = list(
    label = "Bayesian",
    generate = function(n, rows) {
      # flat Dirichlet rows: independent standard exponentials over their sum
      gamma <- dqrng::dqrexp(n * rows)
      dim(gamma) <- c(n, rows)
      t(gamma) / colSums(gamma)
    },
    inner = function(draws, inner) {
      # flat Dirichlet weights over each outer resample's draws: every draw
      # a standard exponential share, a curve the sum of its draws' shares
      # (a curve drawn k times gets a Gamma(k) share), over their total
      size <- nrow(draws)
      n <- ncol(draws)
      rows <- size * inner
      shares <- dqrng::dqrexp(n * rows)
      # value k of every row (the share of the resample's draw k) is added
      # to its curve's cell, k = 1, ..., n in turn: each cell sums its
      # shares in the order they were drawn, from zero
      outer_of <- (seq_len(rows) - 1L) %/% inner + 1L
      row_cells <- seq_len(rows) - rows
      value_of_row <- seq.int(0L, by = n, length.out = rows)
      weights <- numeric(rows * n)
      for (k in seq_len(n)) {
        cell <- row_cells + rows * draws[outer_of + size * (k - 1L)]
        weights[cell] <- weights[cell] + shares[value_of_row + k]
      }
      dim(weights) <- c(rows, n)
      weights / rowSums(weights)
    },
    independent = TRUE,
    # uncalibrated, Bayesian bands under-covered by 0.015 to 0.02 even with
    # 100 curves, so they are calibrated up to 1000 curves; beyond, where
    # the calibration's inner weights alone (n values for each of its
    # thousands of inner replicates) cost seconds, they are not (the
    # shortfall shrinks as the curves grow in number; not measured there)
    calibrate_below = c(confidence = 1000, prediction = 20, difference = 1000),
    # not studied with a floor: Dirichlet weights keep every curve, so their
    # replicates' spread is not the multinomial resamples' (their band
    # under-covers without the calibration)
    scale_floor = c(confidence = 0, prediction = 0, difference = 0),
    # the calibrated confidence band covered up to 0.97 at level 0.90 with
    # 10 curves and 0.95 with 20; the difference band 0.98 to 0.99 at 0.95
    # with 10 + 10 (validation/archive/coverage-results.md)
    few_curves = c(confidence = 50, prediction = 0, difference = 20),
    small_sample = c(confidence = FALSE, prediction = FALSE, difference = FALSE)
  ),
  block = list(
    label = "moving-block",
    generate = NULL,
    plan = function(x, B, options) block_plan(x, B, options$block_length),
    inner = NULL,
    independent = FALSE,
    calibrate_below = c(confidence = 0, prediction = 0, difference = 0),
    scale_floor = c(confidence = 0, prediction = 0, difference = 0),
    few_curves = c(confidence = 0, prediction = 0, difference = 0),
    small_sample = c(confidence = FALSE, prediction = FALSE, difference = FALSE)
  )
)

# The cells of the calibration's inner weight matrix: `inner` rows per
# outer resample (row b of `draws` holds its n draws), stacked by resample;
# of(position) gives the cell (row, curve) of draw number `position` of the
# resample of every value's row, n values per row in row order.
inner_cells <- function(draws, inner) {
  size <- nrow(draws)
  n <- ncol(draws)
  rows <- size * inner
  # the first cell of each row's curve 1, and where each value's resample
  # starts in the transposed draws, both n per row
  layout <- inner_layout(size, inner, n)
  # t(draws) with each curve c as the offset rows * (c - 1) of its column
  offsets <- t(rows * (draws - 1L))
  list(
    rows = rows,
    of = function(position) {
      layout$row + offsets[layout$start + position]
    }
  )
}

# The positions inner_cells() needs for one shape of batch, kept from one
# batch to the next (the calibration's batches share their shape).
inner_layout <- function(size, inner, n) {
  key <- c(size, inner, n)
  if (!identical(layout_cache$key, key)) {
    rows <- size * inner
    row_of <- rep(seq_len(rows), each = n)
    layout_cache$value <- list(
      row = row_of,
      start = n * ((row_of - 1L) %/% inner)
    )
    layout_cache$key <- key
  }
  layout_cache$value
}

layout_cache <- new.env(parent = emptyenv())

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

# The floor of the replicates' scales of a fit: the scale_floor setting,
# else the registry's default for the weights (0 for your own weights).
# Kinds that do not floor (no `floored` in the kind) take none, and a
# positive setting is an error there.
fit_scale_floor <- function(kind, type, setting) {
  if (!isTRUE(kind$floored)) {
    if (!is.null(setting) && setting > 0) {
      abort(
        sprintf(
          paste(
            "scale_floor applies to confidence_band() and mean_test() only;",
            "the %s band does not floor its replicates' scales."
          ),
          kind$name
        ),
        argument = "scale_floor"
      )
    }
    return(0)
  }
  if (!is.null(setting)) {
    return(setting)
  }
  entry <- weight_registry[[type]]
  if (is.null(entry)) 0 else entry$scale_floor[[kind$name]]
}

# Is a band of this kind with `n` curves and weights of `type` calibrated?
calibrated_type <- function(type, kind, n) {
  entry <- weight_registry[[type]]
  !is.null(entry) && !is.null(entry$inner) && n < entry$calibrate_below[[kind]]
}

# Does a band of this kind with weights of `type` take its quantile at the
# small-sample level?
small_sample_type <- function(type, kind) {
  entry <- weight_registry[[type]]
  !is.null(entry) && kind %in% names(entry$small_sample) &&
    isTRUE(entry$small_sample[[kind]])
}
