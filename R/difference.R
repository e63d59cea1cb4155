#' Simultaneous confidence band for the difference of two mean curves
#'
#' Compares two independent samples of curves on a common grid: builds a band
#' that covers the whole difference of the mean functions,
#' \eqn{\mu_1(t) - \mu_2(t)}{mu_1(t) - mu_2(t)} at every grid point at once,
#' with probability `level`, and tests whether the two mean curves are equal.
#'
#' @section Method:
#' With \eqn{\bar x_g(t)}{xbar_g(t)} and \eqn{s_g(t)} the mean curve and the
#' standard deviation (divisor \eqn{n_g - 1}) of group \eqn{g}, the band is
#' \deqn{\bar x_1(t) - \bar x_2(t) \pm c \, scale(t), \quad scale(t) =
#'   \max(\sqrt{s_1^2(t)/n_1 + s_2^2(t)/n_2}, ridge),}{
#' xbar_1(t) - xbar_2(t) +/- c scale(t),
#'   scale(t) = max(sqrt(s_1^2(t)/n_1 + s_2^2(t)/n_2), ridge),}
#' and the test statistic is the Welch max-t statistic
#' \eqn{T = \max_t |\bar x_1(t) - \bar x_2(t)| / scale(t)}{T = max_t
#' |xbar_1(t) - xbar_2(t)| / scale(t)}. The critical value \eqn{c} is the
#' \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}-th smallest of `B`
#' resampled statistics:
#' \describe{
#'   \item{`"permutation"` (the default)}{random relabellings of the pooled
#'     curves into groups of \eqn{n_1} and \eqn{n_2}, each giving the Welch
#'     max-t statistic of that split; \eqn{L} is `level`. Under equal
#'     distributions of the groups the test is exact for any number of
#'     curves: the maximum-t permutation test of Westfall and Young (1993)
#'     over the grid points (Pesarin and Salmaso 2010), with Welch's
#'     standard error, which keeps the level asymptotically when only the
#'     variances differ (Janssen 1997).}
#'   \item{`"bootstrap"`}{each group reweighted on its own with
#'     [bootstrap_weights()], the statistic studentized around the sample's
#'     difference of means. \eqn{L} is calibrated by the iterated bootstrap
#'     of [confidence_band()], pairs of outer resamples playing the part of
#'     pairs of samples: with multinomial weights while the smaller group has
#'     fewer than 100 curves, with Bayesian weights below 1000; your own
#'     `weights` are not calibrated. Giving `type`, `weights` or
#'     `calibrate = TRUE` chooses this method (with an explicit
#'     `method = "permutation"` they are an error).}
#' }
#' The p-value is the smallest \eqn{1 - level} at which the band, with the
#' same seed, `B` and settings, leaves out zero, so `any(excludes_zero)` is
#' true exactly when `p_value <= 1 - level` (allow for rounding:
#' `p_value <= 1 - level + 1e-9`). For the permutation method it is
#' \eqn{(1 + K) / (B + 1)}, \eqn{K} the number of relabelled statistics at
#' or above \eqn{T} (never zero: Phipson and Smyth 2010); for the bootstrap
#' it is read through the calibration as for [mean_test()].
#'
#' **Known limits.** With groups of different sizes *and* differently
#' shaped covariance functions (other correlations, not only other
#' variances) the permutation test is not exact even for many curves (size
#' about 0.03 or 0.06 at 0.05): use `method = "bootstrap"` there. The
#' permutation band is not exactly shift-equivariant, and its coverage of a
#' non-zero difference rests on the relabelled statistic hardly moving with
#' it. The bootstrap method had less power in the settings measured, and
#' with heavy tails rare very wide bands. Size, power and coverage are in
#' the validation vignette (`vignette("validation", package = "kestrova")`).
#'
#' **Paired curves.** For curves measured twice on the same subjects, use
#' the differences as one sample: `confidence_band(after - before)` and
#' [mean_test()] with `mu0 = 0`.
#'
#' Relabellings are drawn like the bootstrap weights, from one seed taken
#' from R's stream, and their statistics are computed without matrix
#' products, so they do not depend on `chunk_size`, `parallel` or the
#' machine. The bootstrap's statistics use R's BLAS and are reproducible on
#' one machine. Each group draws its bootstrap weights from a seed of its
#' own, so swapping the groups changes the draws.
#'
#' @references
#' Janssen, A. (1997). Studentized permutation tests for non-i.i.d.
#' hypotheses and the generalized Behrens-Fisher problem. *Statistics &
#' Probability Letters*, 36, 9-21.
#'
#' Pesarin, F. and Salmaso, L. (2010). *Permutation Tests for Complex Data:
#' Theory, Applications and Software*. Wiley, Chichester.
#'
#' Phipson, B. and Smyth, G. K. (2010). Permutation p-values should never be
#' zero: calculating exact p-values when permutations are randomly drawn.
#' *Statistical Applications in Genetics and Molecular Biology*, 9(1),
#' article 39.
#'
#' Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#' Testing: Examples and Methods for p-Value Adjustment*. Wiley, New York.
#'
#' @template mc-error
#' @template missing-values
#' @template long-runs
#' @param curves1,curves2 The curves of the two groups, on the same grid:
#'   anything [as_curves()] takes, with at least five curves each (fewer is
#'   an error of class `kestrova_error_data`).
#' @param B Number of replicates, a whole number of at least 1: random
#'   relabellings for the permutation method, bootstrap replicates for the
#'   bootstrap.
#' @param type Bootstrap weights, `"multinomial"` or `"bayesian"` (see
#'   [bootstrap_weights()]); giving it chooses the bootstrap method.
#' @param weights Your own bootstrap weights instead of `type`: a list of
#'   two, one for each group, each a `B` x `n_g` matrix whose rows are
#'   nonnegative and sum to one, or a function of `(n, B)` returning one.
#'   Both must give the same number of replicates. Giving them chooses the
#'   bootstrap method.
#' @param method `"permutation"` (the default) or `"bootstrap"`; see
#'   *Method*.
#' @inheritParams confidence_band
#' @template band-dots
#' @return An object of class `kestrova_band` with the components listed in
#'   [confidence_band()] (without `scale_floor` and `block_correction`),
#'   where `kind` is `"difference"`, `center` is the difference of the mean
#'   curves, `n` is the total number of curves and `curves` holds both groups
#'   side by side, plus
#'   \describe{
#'   \item{n1, n2}{The number of curves of each group.}
#'   \item{group}{The group (1 or 2) of every column of `curves`.}
#'   \item{statistic}{The observed statistic \eqn{T}.}
#'   \item{p_value, p_value_se}{The p-value for equal mean curves and its
#'     Monte Carlo standard error.}
#'   \item{excludes_zero}{Logical, one per grid point: the band leaves out
#'     zero there (`NA` at grid points left out).}
#'   \item{reference}{The value of "no difference" on the band's scale: 0,
#'     or 1 with `transform = "log"`, where the band is for the ratio of the
#'     geometric mean curves.}
#'   \item{method}{`"permutation"` or `"bootstrap"`; `type` is
#'     `"permutation"` for the permutation method, whose `calibration` has
#'     `outer` 0.}
#'   }
#' @seealso [confidence_band()] for one mean curve, [mean_test()] to test
#'   it against a given curve, [fanova_band()] for more than two groups.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' early <- curves[, 1:10]
#' late <- curves[, 11:20]
#' set.seed(1)
#' band <- difference_band(late, early, B = 200)
#' band
#' band$p_value
#' plot(band)
#'
#' # the calibrated bootstrap instead of the permutation
#' set.seed(1)
#' difference_band(late, early, B = 200, method = "bootstrap")
#'
#' # paired curves: a one-sample band for the differences
#' set.seed(1)
#' confidence_band(late - early, B = 200)
difference_band <- function(curves1, curves2, level = 0.95, B = 2000,
                            type = c("multinomial", "bayesian"),
                            weights = NULL,
                            method = c("permutation", "bootstrap"), ...) {
  default_method <- missing(method)
  type_given <- !missing(type)
  options <- options_from_dots(...)
  type <- check_choice(type, weight_types, "type")
  method <- difference_method(
    method, default_method, type_given, weights, options
  )
  if (!is.null(options$strata)) {
    abort(
      paste(
        "strata cannot be used with difference_band(): the two groups are",
        "resampled separately already."
      ),
      argument = "strata"
    )
  }
  fit <- if (method == "permutation") {
    fit_band(
      permutation_kind, list(curves1 = curves1, curves2 = curves2), level, B,
      "permutation", list(NULL, NULL), options
    )
  } else {
    fit_band(
      difference_kind, list(curves1 = curves1, curves2 = curves2), level, B,
      type, check_group_weights(weights), options
    )
  }
  band_at_level(fit, call = match.call())
}

# The method of a difference band. Left at its default, it is the
# permutation unless bootstrap settings were given (`type`, `weights`, or
# `calibrate = TRUE`): they ask for the bootstrap, which is then used.
# Asked for explicitly, the permutation with bootstrap settings is an
# error, not a silent choice of one of the two.
difference_method <- function(method, default, type_given, weights, options) {
  method <- check_choice(method, c("permutation", "bootstrap"), "method")
  settings <- c(
    type = type_given, weights = !is.null(weights),
    calibrate = isTRUE(options$calibrate)
  )
  if (default) {
    return(if (any(settings)) "bootstrap" else "permutation")
  }
  if (method == "permutation" && any(settings)) {
    argument <- names(settings)[settings][1]
    abort(
      sprintf(
        paste(
          '%s belongs to the bootstrap and cannot be used with method =',
          '"permutation", which relabels the curves instead of weighting',
          'them; use method = "bootstrap" or leave %s out.'
        ),
        argument, argument
      ),
      argument = argument
    )
  }
  method
}

# Element steps per chunk of the two-sample statistic: its matrix products
# and the R calls around them have a larger fixed cost per chunk than the
# compiled statistics, so chunks are four times as large (bench/
# bench-difference.R: band over statistic 1.8 -> 1.4 with 2 x 200 curves on
# 100 grid points).
difference_chunk_steps <- 2^22

# The band for the difference of two means: the largest studentized
# deviation of every replicate's difference of weighted means from the
# sample's; its quantile at the calibrated level is the critical value, and
# the observed statistic against the same construction gives the p-value
# of equal means.
difference_kind <- list(
  name = "difference",
  statistic = function(fit) {
    ok <- fit$ok
    difference_statistic_of(
      fit$groups[[1]]$x[ok, , drop = FALSE],
      fit$groups[[2]]$x[ok, , drop = FALSE],
      fit$ridge
    )
  },
  band = function(fit, calibration) {
    difference_fields(fit, calibration, "bootstrap")
  },
  # outer pairs of resamples measured from the sample's difference of
  # means, their inner replicates from the pair's own difference
  calibration = function(fit) {
    ok <- fit$ok
    difference_calibration_of(
      fit$groups[[1]]$x[ok, , drop = FALSE],
      fit$groups[[2]]$x[ok, , drop = FALSE], fit$ridge
    )
  }
)

# The difference band's own fields at the calibration's level, for either
# method: the critical value is the order statistic of the replicates'
# statistics (bootstrap or permutation) at the level, and the p-value of
# the observed statistic against the same statistics agrees with the band.
difference_fields <- function(fit, calibration, method) {
  first <- fit$groups[[1]]
  second <- fit$groups[[2]]
  ok <- fit$ok
  estimate <- contrast_estimate(fit$groups, difference_contrast, fit$ridge)
  center <- estimate$center
  scale <- estimate$scale
  critical <- select_order_statistic(fit$statistics, calibration$level)
  studentized <- abs(center) / scale
  observed <- max(studentized[ok])
  p_value <- band_p_value(fit$statistics, observed, calibration)
  list(
    center = center, scale = scale, critical = critical,
    method = method,
    n1 = first$n, n2 = second$n,
    group = rep(1:2, c(first$n, second$n)),
    statistic = observed,
    p_value = p_value$p_value,
    p_value_se = p_value$se,
    excludes_zero = ifelse(ok, studentized > critical, NA),
    reference = untransform(0, fit$transform)
  )
}

# The difference band's calibration statistics, in a small environment of
# their own (they travel to future workers): `x1`, `x2` hold the groups'
# curves at the grid points used.
difference_calibration_of <- function(x1, x2, ridge) {
  statistic <- difference_statistic_of(x1, x2, ridge)
  centred <- function(x) t(x - rowMeans(x))
  across1 <- centred(x1)
  across2 <- centred(x2)
  list(
    outer = function(weights) statistic(weights),
    inner = function(weights, outer, outer_weights) {
      offsets <- outer_weights[[1]] %*% across1 - outer_weights[[2]] %*% across2
      statistic(weights, offsets[outer, , drop = FALSE])
    },
    pooled = FALSE
  )
}

# NULL, or a list of two weight settings (matrices or functions): a list of
# one setting per group.
check_group_weights <- function(weights) {
  if (is.null(weights)) {
    return(list(NULL, NULL))
  }
  valid <- is.list(weights) && !is.data.frame(weights) &&
    length(weights) == 2 &&
    all(vapply(weights, function(w) is.matrix(w) || is.function(w), TRUE))
  if (!valid) {
    abort(
      paste(
        "weights must be NULL or a list of two weight matrices or functions,",
        "one for each group."
      ),
      class = "weights", argument = "weights"
    )
  }
  unname(weights)
}

# The two-sample statistic of every replicate of a chunk, from the curves of
# both groups at the grid points used (G x n_g matrices). `weights` is a
# list of the two groups' weight rows; `offset`, when given, is a matrix of
# one row per replicate: the difference of means each replicate's is
# centred at, as a deviation from the sample's (the calibration centres
# inner replicates at their outer pair's difference).
difference_statistic_of <- function(x1, x2, ridge) {
  first <- replicate_moments_of(x1)
  second <- replicate_moments_of(x2)
  force(ridge)
  function(weights, offset = NULL) {
    one <- first(weights[[1]])
    two <- second(weights[[2]])
    scale <- pmax(sqrt(one$variance + two$variance), ridge)
    deviation <- one$deviation - two$deviation
    if (!is.null(offset)) {
      deviation <- deviation - offset
    }
    largest_deviation(abs(deviation) / scale, by = "row")
  }
}

# The test of equal mean curves, as print() and summary() show it for a
# difference band (or its summary).
print_difference_test <- function(x, digits = 3) {
  excluded <- sum(x$excludes_zero, na.rm = TRUE)
  cat(sprintf(
    "  equal %smean curves: max |t| = %s, p-value = %s%s\n",
    if (identical(x$transform, "log")) "geometric " else "",
    format(x$statistic, digits = digits), format(x$p_value, digits = digits),
    monte_carlo_error(x$p_value_se, digits)
  ))
  cat(sprintf(
    "  the band excludes %s at %d of %d grid points\n",
    format(x$reference), excluded, sum(!is.na(x$excludes_zero))
  ))
  invisible(x)
}
