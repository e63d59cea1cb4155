#' Test a mean curve
#'
#' Tests the hypothesis that the mean function of the curves is `mu0` at
#' every grid point, with the bootstrap statistics of [confidence_band()].
#'
#' @section Method:
#' The statistic is the largest studentized deviation of the mean curve from
#' `mu0`, \eqn{T = \max_t |\bar x(t) - \mu_0(t)| / \max(s(t)/\sqrt{n},
#' ridge)}{T = max_t |xbar(t) - mu_0(t)| / max(s(t)/sqrt(n), ridge)}, over
#' the grid points without missing values. It is compared with the `B`
#' bootstrap statistics \eqn{T^*_b}{T*_b} of [confidence_band()] (the
#' plain bootstrap-t by default, `scale_floor` in [band_options()]), read
#' at the band's level: the small-sample level for multinomial weights, the
#' calibrated level for Bayesian weights or `calibrate = TRUE`.
#'
#' **The p-value and the confidence band.** With the same seed, `B`, `type` and settings, `mu0` leaves
#' `confidence_band(curves, level)` at some grid point exactly when
#' \deqn{p \le 1 - level.}{p <= 1 - level.}
#' The p-value is the smallest \eqn{1 - level} at which the band leaves out
#' `mu0`. With \eqn{K = \#\{b : T^*_b \ge T\}}{K = #{b : T*_b >= T}}
#' statistics at or above \eqn{T}, the band at level \eqn{L} leaves out
#' `mu0` when its rank \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}
#' is at most \eqn{B - K}, that is when \eqn{L \le x = (B - K) / (B +
#' 1)}. With multinomial weights \eqn{L} is the small-sample level
#' \eqn{\Phi(b(n) \Phi^{-1}(level))}{pnorm(b(n) qnorm(level))} of
#' [confidence_band()], so
#' \deqn{p = 1 - \Phi(\Phi^{-1}(x) / b(n)),}{p = 1 - pnorm(qnorm(x) /
#' b(n)),}
#' kept at least \eqn{1 / (B + 1)}; from 50 curves \eqn{b(n) = 1} and it is
#' the Monte Carlo p-value \eqn{(1 + K) / (B + 1)}. Calibrated, \eqn{L =
#' G^{-1}(level)}{L = G^-1(level)} and
#' \eqn{p = 1 - G(x)}; with `calibrate = FALSE`, a floor, strata, block or
#' your own weights, \eqn{p = (1 + K) / (B + 1)} (for `type = "block"`,
#' \eqn{T} is first divided by the band's `block_correction`). In code,
#' allow for rounding: `p.value <= 1 - level + 1e-9`, since `1 - 0.9` is
#' just below `0.1` in double precision.
#'
#' The p-value is never zero: at least \eqn{1 / (B + 1)} (and \eqn{1 / (m +
#' 1)} for a calibration's \eqn{m} prepivots); a p-value at that bound
#' means "at most this small": the bootstrap resolves no finer. The test shares its
#' calibration with the band at any level up to 0.975, so for the same seed
#' the two agree exactly; at higher levels the band's calibration has more
#' inner replicates and the agreement is up to Monte Carlo error.
#' `p_value_se` is the Monte Carlo standard error of the p-value: the
#' binomial error of \eqn{K} carried through the map from \eqn{x} to
#' \eqn{p}, and the calibration's own.
#'
#' **Known limits.** The test inherits the band's coverage: its size is
#' one minus the band's coverage, close to 0.05 at level 0.95 for Gaussian
#' curves and below it where the band over-covers (heavy tails, strong
#' skewness). Size and power against the max-t test with the true critical
#' value are in the validation vignette
#' (`vignette("validation", package = "kestrova")`).
#'
#' @references
#' Beran, R. (1987). Prepivoting to reduce level error of confidence sets.
#' *Biometrika*, 74(3), 457--468.
#'
#' Hall, P. (1992). *The Bootstrap and Edgeworth Expansion*. Springer, New
#' York.
#'
#' Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#' Testing: Examples and Methods for p-Value Adjustment*. Wiley, New York.
#'
#' @param curves The curves; see [confidence_band()].
#' @param mu0 The mean curve under the hypothesis: a numeric vector with one
#'   finite value per grid point (a single number is used at every grid
#'   point), or a function of the grid returning one. With `transform =
#'   "log"` it is on the original scale and must be positive.
#' @inheritParams confidence_band
#' @return A list of class `"htest"` with `statistic` (\eqn{T}), `parameter`
#'   (`B`), `p.value`, `estimate` (the grid point where the studentized
#'   deviation is largest, and the mean curve minus `mu0` there), `method`,
#'   `data.name` and `alternative`, plus `center` (the mean curve), `mu0`,
#'   `scale`, `p_value_se` (the p-value's Monte Carlo standard error),
#'   `scale_floor` (the floor of the replicates' scales, see
#'   [band_options()]),
#'   `calibration` (as in [confidence_band()]) and the bootstrap
#'   `statistics`.
#' @seealso [confidence_band()], [difference_band()] to compare two groups.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' climate <- rowMeans(curves)
#' set.seed(1)
#' mean_test(curves, climate + 1, B = 200)
#' set.seed(1)
#' band <- confidence_band(curves, B = 200)
#' any(climate + 1 < band$lower | climate + 1 > band$upper)
mean_test <- function(curves, mu0, B = 2000,
                      type = c("multinomial", "bayesian", "block"),
                      weights = NULL, ...) {
  if ("level" %in% names(list(...))) {
    abort(
      paste(
        "mean_test() takes no level: reject at level alpha when its p-value",
        "is at most alpha."
      ),
      argument = "level"
    )
  }
  if (missing(mu0)) {
    abort(
      "mu0 is missing: give the mean curve under the hypothesis.",
      argument = "mu0"
    )
  }
  data_name <- paste(
    deparse1(substitute(curves)), "and", deparse1(substitute(mu0))
  )
  options <- options_from_dots(...)
  reference <- NULL
  # the p-value does not depend on a level; the calibration's inner size
  # and its stopping rule are those of a band at level 0.95, where tests
  # are usually decided
  fit <- fit_band(
    confidence_kind, list(curves = curves), 0.95, B, type, list(weights),
    options,
    check_groups = function(groups) {
      reference <<- null_curve(mu0, groups[[1]]$grid, options$transform) /
        groups[[1]]$unit
    }
  )
  group <- fit$groups[[1]]
  scale <- pmax(standard_error(group), fit$ridge)
  studentized <- abs(group$center - reference) / scale
  # reported on the curves' own scale (see scale_groups())
  unit <- fit$unit
  scale <- scale * unit
  where <- which.max(replace(studentized, !group$ok, -Inf))
  observed <- studentized[where]
  transform <- fit$transform
  calibration <- calibration_at(fit, fit$level)
  p_value <- band_p_value(
    fit$statistics, observed / block_factor(fit$plan), calibration
  )
  structure(
    list(
      statistic = c("max |t|" = unname(observed)),
      parameter = c(B = fit$B),
      p.value = p_value$p_value,
      estimate = c(
        "grid point" = unname(fit$grid[where]),
        "mean - mu0 there" = unname(
          untransform(group$center[where] * unit, transform) -
            untransform(reference[where] * unit, transform)
        )
      ),
      alternative = "the mean curve differs from mu0 at some grid point",
      method = sprintf(
        "Bootstrap-t test of a mean curve (%d %s replicates)",
        fit$B, type_label(fit$type)
      ),
      data.name = data_name,
      center = untransform(group$center * unit, transform),
      mu0 = untransform(reference * unit, transform),
      scale = scale,
      p_value_se = p_value$se,
      scale_floor = fit$scale_floor,
      calibration = calibration_summary(calibration),
      statistics = fit$statistics
    ),
    class = "htest"
  )
}

# mu0 as a curve on the band's (transformed) scale, one value per grid point.
null_curve <- function(mu0, grid, transform) {
  G <- length(grid)
  if (is.function(mu0)) {
    mu0 <- mu0(grid)
    what <- "mu0 must return"
  } else {
    what <- "mu0 must be"
  }
  if (is.numeric(mu0) && length(mu0) == 1 && !is.function(mu0)) {
    mu0 <- rep(mu0, G)
  }
  if (!is.numeric(mu0) || length(mu0) != G || any(!is.finite(mu0))) {
    abort(
      sprintf(
        "%s a numeric vector of %d finite values, one per grid point.",
        what, G
      ),
      argument = "mu0"
    )
  }
  mu0 <- as.double(mu0)
  if (transform == "log" && any(mu0 <= 0)) {
    abort(
      'mu0 must be positive with transform = "log".',
      argument = "mu0"
    )
  }
  transform_curves(mu0, transform)
}
