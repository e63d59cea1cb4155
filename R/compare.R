#' Simultaneous confidence band for the difference of two mean curves
#'
#' Compares two independent samples of curves on a common grid: builds a band
#' that covers the whole difference of the mean functions,
#' \eqn{\mu_1(t) - \mu_2(t)}{mu_1(t) - mu_2(t)} at every grid point at once,
#' with probability `level`, and tests whether the two mean curves are equal.
#'
#' With \eqn{\bar x_g(t)}{xbar_g(t)} and \eqn{s_g(t)} the mean curve and the
#' standard deviation (divisor \eqn{n_g - 1}) of group \eqn{g}, the band is
#' \deqn{\bar x_1(t) - \bar x_2(t) \pm c \, \max(\sqrt{s_1^2(t)/n_1 +
#'   s_2^2(t)/n_2}, ridge).}{
#' xbar_1(t) - xbar_2(t) +/- c max(sqrt(s_1^2(t)/n_1 + s_2^2(t)/n_2), ridge).}
#' Each bootstrap replicate \eqn{b} reweights the curves of each group with
#' its own row of [bootstrap_weights()] and records
#' \deqn{T^*_b = \max_t \frac{|(\bar x^*_1(t) - \bar x^*_2(t)) - (\bar x_1(t)
#'   - \bar x_2(t))|}{\max(\sqrt{s^{*2}_1(t)/n_1 + s^{*2}_2(t)/n_2}, ridge)},}{
#' T*_b = max_t |(xbar*_1(t) - xbar*_2(t)) - (xbar_1(t) - xbar_2(t))|
#'        / max(sqrt(s*_1^2(t)/n_1 + s*_2^2(t)/n_2), ridge),}
#' with the weighted means and standard deviations of the replicate. The
#' critical value \eqn{c} is the
#' \eqn{\lceil L \cdot B \rceil}{ceiling(L * B)}-th smallest of the
#' `B` statistics, at a level \eqn{L} calibrated so that the band holds
#' `level` (see *Calibration*).
#'
#' @section Calibration:
#' Taken at `level` itself, the bootstrap-t quantile does not hold `level`
#' with few curves: with 10 + 10 curves and multinomial weights the band
#' covered the true difference in 0.91 to 0.96 of the samples at level 0.90,
#' and with Bayesian weights in 0.80 to 0.83 (see *Coverage*). The level is
#' therefore calibrated by an iterated bootstrap, as for [confidence_band()],
#' in which pairs of resamples play the part of pairs of samples. After the
#' band's own replicates (so the result does not depend on `chunk_size`),
#' the band draws 100 pairs of multinomial resamples, one of each group.
#' Each pair gets 50 inner replicates, each group's drawn like the band's
#' weights from that group's resample: a resample of the resample for
#' multinomial weights; for Bayesian weights, flat Dirichlet weights over the
#' resample's curves, a curve drawn \eqn{k} times getting a
#' Gamma(\eqn{k}) share. The inner statistics are studentized around the
#' pair's difference of means. The share of them below the pair's own
#' statistic around the sample's difference of means (ties counted half) is
#' the pair's prepivot: a band at nominal level \eqn{L} made from that pair
#' covers the sample's difference, the truth of the bootstrap world, exactly
#' when the prepivot is at most \eqn{L}. The calibrated level \eqn{L} is the
#' \eqn{\lceil level \cdot 100 \rceil}{ceiling(level * 100)}-th smallest
#' prepivot, returned as `calibration$level`. A higher `level` never gives a
#' lower \eqn{L} or critical value. Your own `weights` cannot be imitated:
#' with them the level is not calibrated (`calibration$level` is `level`).
#'
#' The calibration costs 5,000 further two-sample statistics. With 40 grid
#' points and `B = 1000`, a band took about 30 ms of CPU time for 10 + 10
#' curves and 80 ms for 50 + 50, of which the calibration about 25 and 70 ms
#' (5 and 9 ms without it). `B` should be at least \eqn{10 / (1 - L)}: a
#' smaller `B` gives a warning of class `kestrova_warning_calibration`.
#'
#' @section Testing equal mean curves:
#' The observed statistic is \eqn{T = \max_t |\bar x_1(t) - \bar x_2(t)| /
#' scale(t)}{T = max_t |xbar_1(t) - xbar_2(t)| / scale(t)}, the largest
#' studentized difference. `excludes_zero` marks the grid points where the
#' band leaves out zero, that is, where
#' \eqn{|\bar x_1(t) - \bar x_2(t)| / scale(t) > c}{|xbar_1(t) - xbar_2(t)| /
#' scale(t) > c}, and the band leaves out zero somewhere exactly when
#' \eqn{T > c}. The p-value is the smallest \eqn{1 - level} at which the
#' band, with the same seed, `B`, `type` and settings, leaves out zero:
#' `any(band$excludes_zero)` is true exactly when
#' \deqn{p \le 1 - level.}{p <= 1 - level.}
#' It is computed as for [mean_test()]: with
#' \eqn{K = \#\{b : T^*_b \ge T\}}{K = #{b : T*_b >= T}}, the band at
#' calibrated level \eqn{L} leaves out zero when \eqn{K \le B - \lceil L B
#' \rceil}{K <= B - ceiling(L B)}, and \eqn{L} is the
#' \eqn{\lceil level \cdot m \rceil}{ceiling(level * m)}-th smallest of the
#' \eqn{m = 100} prepivots \eqn{\pi_i}{pi_i}; hence
#' \deqn{p = \#\{i : \lceil \pi_i B \rceil > B - K\} / m.}{p = #{i :
#' ceiling(pi_i B) > B - K} / m.}
#' Without calibration (your own `weights`) \eqn{p = K / B}{p = K / B}. In
#' code, allow for rounding: `p_value <= 1 - level + 1e-9`, since `1 - 0.9`
#' is just below `0.1` in double precision. The p-value is zero when the band
#' leaves out zero at every level: read that as "below \eqn{1/m}{1/m}". (The
#' Monte Carlo p-value \eqn{(1 + K) / (1 + B)}{(1 + K) / (1 + B)} is never
#' zero, but does not match the calibrated band.)
#'
#' @section Paired curves:
#' `difference_band()` is for two independent samples. When every curve of
#' one group has a partner in the other (the same subject before and after a
#' treatment, say), the differences of the pairs are one sample and their
#' mean curve is the mean difference: use [confidence_band()] on the
#' differences, `confidence_band(after - before)`, and [mean_test()] with
#' `mu0 = 0` to test for no change. This uses the pairing, which the
#' two-sample band ignores.
#'
#' @section Computation:
#' The compiled statistics handle one sample; the two-sample statistic is
#' computed in R, one chunk of replicates at a time, with matrix products:
#' each group's curves are first centred at their sample mean, and for the
#' `B` x `n` weights `W` of a chunk and the centred curves `Y` (grid points x
#' curves) the deviations of the replicate means are `W %*% t(Y)` and their
#' spreads `W %*% t(Y^2)` minus the squared deviations. Centring first keeps
#' the subtraction harmless: the squared deviation of a replicate mean is
#' about \eqn{1/n} of the mean square it is subtracted from. Memory is a few
#' chunk-by-grid matrices. The matrix products run on R's BLAS, so the
#' statistics are reproducible with [set.seed()] on one machine, but not bit
#' for bit across BLAS builds (an optimised BLAS may sum in another order).
#'
#' The two groups draw their weights from two random streams, both seeded
#' from R's stream when the band starts (the first group's from R's own
#' stream, the second group's from a seed drawn from it), so the result does
#' not depend on `chunk_size` or on `parallel`. Swapping the groups therefore
#' changes the draws; with your own weights, `weights = list(w1, w2)`, the
#' band of `(curves2, curves1)` with `list(w2, w1)` is the negated band of
#' `(curves1, curves2)` with the same critical value.
#'
#' @section Coverage:
#' Measured by simulation (`tools/difference-simulation.R`: curves on 40
#' grid points; 600 pairs of samples per setting, `B = 1000`). "gaussian":
#' both groups have the mean \eqn{\sin(2\pi t)}{sin(2 pi t)}, four random
#' Gaussian Fourier components and white noise, and the second group's curves
#' vary 1.5 times as much, so the true difference is zero. "skewed": the same
#' components with centred exponential scores, and mean curves that differ by
#' \eqn{0.5 t}. The table gives the share of samples whose calibrated band
#' covered the whole true difference (Monte Carlo standard error in
#' parentheses), the mean half-width of the 95% band, under equal means the
#' share of samples in which the test rejected, `p_value <= 0.10` /
#' `<= 0.05` (one minus the coverage, as the p-value matches the band), and
#' the coverage of the uncalibrated band (the quantile at `level` itself) at
#' 0.90 / 0.95, from the same statistics.
#'
#' \tabular{llrrllrll}{
#'   family \tab weights \tab n1 \tab n2 \tab cover 0.90 \tab cover 0.95
#'   \tab width \tab reject \tab uncalibrated \cr
#'   gaussian \tab multi \tab 10 \tab 10 \tab
#'     0.900 (0.012) \tab 0.953 (0.009) \tab 2.64 \tab 0.100 / 0.047 \tab
#'     0.910 / 0.963 \cr
#'   gaussian \tab multi \tab 20 \tab 20 \tab
#'     0.893 (0.013) \tab 0.957 (0.008) \tab 1.66 \tab 0.107 / 0.043 \tab
#'     0.910 / 0.957 \cr
#'   gaussian \tab multi \tab 50 \tab 50 \tab
#'     0.890 (0.013) \tab 0.943 (0.009) \tab 1.00 \tab 0.110 / 0.057 \tab
#'     0.888 / 0.947 \cr
#'   gaussian \tab multi \tab 20 \tab 10 \tab
#'     0.900 (0.012) \tab 0.957 (0.008) \tab 2.58 \tab 0.100 / 0.043 \tab
#'     0.915 / 0.970 \cr
#'   gaussian \tab multi \tab 10 \tab 50 \tab
#'     0.908 (0.012) \tab 0.962 (0.008) \tab 1.74 \tab 0.092 / 0.038 \tab
#'     0.912 / 0.960 \cr
#'   skewed \tab multi \tab 10 \tab 10 \tab
#'     0.935 (0.010) \tab 0.967 (0.007) \tab 2.18 \tab  \tab
#'     0.947 / 0.978 \cr
#'   skewed \tab multi \tab 20 \tab 20 \tab
#'     0.902 (0.012) \tab 0.958 (0.008) \tab 1.34 \tab  \tab
#'     0.920 / 0.963 \cr
#'   skewed \tab multi \tab 50 \tab 50 \tab
#'     0.927 (0.011) \tab 0.963 (0.008) \tab 0.78 \tab  \tab
#'     0.922 / 0.967 \cr
#'   skewed \tab multi \tab 20 \tab 10 \tab
#'     0.930 (0.010) \tab 0.960 (0.008) \tab 1.95 \tab  \tab
#'     0.932 / 0.972 \cr
#'   skewed \tab multi \tab 10 \tab 50 \tab
#'     0.905 (0.012) \tab 0.962 (0.008) \tab 2.07 \tab  \tab
#'     0.898 / 0.955 \cr
#'   gaussian \tab bayes \tab 10 \tab 10 \tab
#'     0.923 (0.011) \tab 0.980 (0.006) \tab 3.07 \tab 0.077 / 0.020 \tab
#'     0.830 / 0.895 \cr
#'   gaussian \tab bayes \tab 20 \tab 20 \tab
#'     0.888 (0.013) \tab 0.945 (0.009) \tab 1.75 \tab 0.112 / 0.055 \tab
#'     0.837 / 0.905 \cr
#'   gaussian \tab bayes \tab 50 \tab 50 \tab
#'     0.912 (0.012) \tab 0.960 (0.008) \tab 1.02 \tab 0.088 / 0.040 \tab
#'     0.892 / 0.940 \cr
#'   skewed \tab bayes \tab 10 \tab 10 \tab
#'     0.927 (0.011) \tab 0.988 (0.004) \tab 2.45 \tab  \tab
#'     0.825 / 0.897 \cr
#'   skewed \tab bayes \tab 20 \tab 20 \tab
#'     0.912 (0.012) \tab 0.960 (0.008) \tab 1.38 \tab  \tab
#'     0.863 / 0.927 \cr
#'   skewed \tab bayes \tab 50 \tab 50 \tab
#'     0.897 (0.012) \tab 0.943 (0.009) \tab 0.79 \tab  \tab
#'     0.878 / 0.923 \cr
#' }
#'
#' With multinomial weights (the default) the calibrated band held its level
#' within two standard errors in the Gaussian family from 10 + 10 curves on
#' (0.89 to 0.91 at level 0.90, 0.94 to 0.96 at 0.95), where the
#' uncalibrated band over-covered with 10 curves in a group (0.91 to 0.93 at
#' 0.90 and up to 0.98 at 0.95 in this and an earlier run of 800 pairs). In
#' the skewed family it still covered 0.90 to 0.94 at level 0.90 and 0.96 to
#' 0.97 at 0.95, a little less than without the calibration (0.90 to 0.95
#' and 0.955 to 0.98). Bayesian weights under-cover without the calibration
#' (0.83 at level 0.90 and 0.90 at 0.95 with 10 + 10 curves); calibrated
#' they covered 0.89 to 0.93 at level 0.90, but over-covered at 0.95 with
#' 10 + 10 curves (0.980 and 0.988, half-widths 16% and 12% larger than with
#' multinomial weights). With fewer
#' than 20 curves in a group, Bayesian weights give a warning of class
#' `kestrova_warning_calibration`: keep the default weights for small groups.
#'
#' @inheritSection confidence_band Missing values
#' @param curves1,curves2 The curves of the two groups, on the same grid:
#'   anything [as_curves()] takes, with at least two curves each.
#' @param weights Your own bootstrap weights instead of `type`: a list of
#'   two, one for each group, each a `B` x `n_g` matrix whose rows are
#'   nonnegative and sum to one, or a function of `(n, B)` returning one.
#'   Both must give the same number of replicates.
#' @inheritParams confidence_band
#' @return An object of class `kestrova_band` with the components listed in
#'   [confidence_band()], where `kind` is `"difference"`, `center` is the
#'   difference of the mean curves, `n` is the total number of curves and
#'   `curves` holds both groups side by side, plus
#'   \describe{
#'   \item{n1, n2}{The number of curves of each group.}
#'   \item{group}{The group (1 or 2) of every column of `curves`.}
#'   \item{statistic}{The observed statistic \eqn{T}.}
#'   \item{p_value}{The p-value for equal mean curves.}
#'   \item{excludes_zero}{Logical, one per grid point: the band leaves out
#'     zero there (`NA` at grid points left out).}
#'   \item{calibration}{The calibration of the level: a list of `level`
#'     (the calibrated level \eqn{L}), `nominal` (the `level` asked for),
#'     `outer` and `inner` (the number of resample pairs and of inner
#'     replicates per pair; 0 when not calibrated).}
#'   \item{reference}{The value of "no difference" on the band's scale: 0,
#'     or 1 with `transform = "log"`, where the band is for the ratio of the
#'     geometric mean curves.}
#'   }
#' @seealso [confidence_band()] for one mean curve, [mean_test()] to test
#'   it against a given curve.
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
#' # paired curves: a one-sample band for the differences
#' set.seed(1)
#' confidence_band(late - early, B = 200)
difference_band <- function(curves1, curves2, level = 0.95, B = 1000,
                            type = c("multinomial", "bayesian"),
                            weights = NULL, ...) {
  setup <- difference_setup(curves1, curves2, level, B, type, weights, ...)
  statistic <- difference_statistic_of(
    setup$first$x[setup$ok, , drop = FALSE],
    setup$second$x[setup$ok, , drop = FALSE],
    setup$ridge
  )
  statistics <- band_replicates(setup, statistic)
  # drawn after the band's replicates, so the band does not depend on chunks
  prepivots <- difference_prepivots_of(setup, statistic)
  calibration <- calibration_of(setup, prepivots)
  check_enough_replicates(setup$B, calibration)
  check_difference_weights(setup)
  critical <- select_order_statistic(statistics, calibration$level)
  band <- new_difference_band(
    setup, critical, statistics, prepivots, match.call()
  )
  band$calibration <- calibration
  band
}

# Both groups set up as for a one-sample band, on grid points without
# missing values in either group, with one plan drawing each replicate's two
# weight rows.
difference_setup <- function(curves1, curves2, level, B, type, weights, ...) {
  options <- options_from_dots(...)
  type <- check_choice(type, weight_types, "type")
  if (!is.null(options$strata)) {
    abort(
      paste(
        "strata cannot be used with difference_band(): the two groups are",
        "resampled separately already."
      ),
      argument = "strata"
    )
  }
  weights <- check_group_weights(weights)
  # functional-data objects are evaluated on the grid setting, if given
  as_group <- function(curves) {
    if (is.null(options$grid)) {
      as_curves(curves)
    } else {
      as_curves(curves, grid = options$grid)
    }
  }
  curves1 <- in_group(as_group(curves1), "curves1")
  curves2 <- in_group(as_group(curves2), "curves2")
  check_same_grid(curves1, curves2, options)
  first <- in_group(
    band_setup(curves1, level, B, type, weights[[1]], options), "curves1"
  )
  stream <- if (is.matrix(weights[[2]])) NULL else random_stream()
  second <- in_group(
    in_stream(
      stream, function() band_setup(curves2, level, B, type, weights[[2]],
                                    options)
    ),
    "curves2"
  )
  if (first$B != second$B) {
    abort(
      sprintf(
        paste(
        "weights must give both groups the same number of replicates,",
        "not %d and %d."
      ),
        first$B, second$B
      ),
      class = "weights", argument = "weights"
    )
  }
  ok <- first$ok & second$ok
  if (!any(ok)) {
    abort(
      paste(
        "Every grid point has a missing or infinite value in some curve of",
        "curves1 or curves2, so there is nothing to build a band on."
      ),
      class = "data", argument = "curves2"
    )
  }
  n <- first$n + second$n
  list(
    first = first, second = second, grid = first$grid, ok = ok,
    level = first$level, B = first$B, type = first$type,
    ridge = max(first$ridge, second$ridge),
    plan = paired_plan(first$plan, second$plan, stream),
    chunk_size = replicate_chunk_size(
      options$chunk_size, n, sum(ok), first$B,
      steps = difference_chunk_steps
    ),
    progress = options$progress, parallel = options$parallel,
    verbose = options$verbose, transform = options$transform
  )
}

# Element steps per chunk of the two-sample statistic: its matrix products
# and the R calls around them have a larger fixed cost per chunk than the
# compiled statistics, so chunks are four times as large (bench/
# bench-difference.R: band over statistic 1.8 -> 1.4 with 2 x 200 curves on
# 100 grid points).
difference_chunk_steps <- 2^22

# Fewest curves per group from which calibrated Bayesian weights held the
# level within 0.03 in tools/difference-simulation.R (with 10 + 10 curves
# they covered 0.98 to 0.99 at level 0.95).
difference_bayesian_minimum <- 20L

check_difference_weights <- function(setup) {
  fewest <- min(setup$first$n, setup$second$n)
  if (setup$type == "bayesian" && fewest < difference_bayesian_minimum) {
    warn(
      sprintf(
        paste(
          "Bayesian weights with %d curves in a group: in simulations the",
          "difference band missed its level by more than 0.03 with fewer",
          "than %d curves per group (too wide); use the default multinomial",
          "weights."
        ),
        fewest, difference_bayesian_minimum
      ),
      class = "calibration", n = fewest, fewest = difference_bayesian_minimum
    )
  }
  invisible(setup)
}

# NULL, or a list of two weight settings (matrices or functions).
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

# Evaluates `code` and renames the argument of a kestrova_error about
# "curves" (raised by the one-sample set-up) to the group's argument.
in_group <- function(code, name) {
  withCallingHandlers(
    code,
    kestrova_error = function(e) {
      if (identical(e$argument, "curves")) {
        e$message <- sub("^curves\\b", name, e$message)
        e$argument <- name
        stop(e)
      }
    }
  )
}

check_same_grid <- function(curves1, curves2, options) {
  G1 <- nrow(curves1)
  G2 <- nrow(curves2)
  if (G1 != G2) {
    abort(
      sprintf(
        paste(
          "curves1 and curves2 must be on the same grid,",
          "not on %d and %d grid points."
        ),
        G1, G2
      ),
      class = "data", argument = "curves2"
    )
  }
  if (is.null(options$grid) &&
    !isTRUE(all.equal(curve_grid(curves1), curve_grid(curves2)))) {
    abort(
      paste(
        "curves1 and curves2 must be on the same grid, but their grid",
        "points differ; set `grid` to use the same one for both."
      ),
      class = "data", argument = "curves2"
    )
  }
  invisible()
}

# A second random stream: seeded from R's stream when made, it evaluates
# `f()` with its own state in .Random.seed and puts R's state back after.
random_stream <- function() {
  seed <- sample.int(.Machine$integer.max, 1L)
  state <- NULL
  function(f) {
    env <- globalenv()
    outer <- get(".Random.seed", envir = env, inherits = FALSE)
    on.exit(assign(".Random.seed", outer, envir = env), add = TRUE)
    if (is.null(state)) {
      set.seed(seed)
    } else {
      assign(".Random.seed", state, envir = env)
    }
    value <- f()
    state <<- get(".Random.seed", envir = env)
    value
  }
}

in_stream <- function(stream, f) {
  if (is.null(stream)) f() else stream(f)
}

# Draws every chunk's weight rows for both groups: a list of two matrices.
paired_plan <- function(plan1, plan2, stream) {
  list(
    n = c(plan1$n, plan2$n), B = plan1$B, type = plan1$type,
    draw = function(size) {
      list(plan1$draw(size), in_stream(stream, function() plan2$draw(size)))
    }
  )
}

# The two-sample statistic of every replicate of a chunk, from the curves of
# both groups at the grid points used (G x n_g matrices). `weights` is a
# list of the two groups' weight rows; `offset`, when given, is a matrix of
# one row per replicate: the difference of means each replicate's is
# centred at, as a deviation from the sample's (the calibration centres
# inner replicates at their outer pair's difference).
difference_statistic_of <- function(x1, x2, ridge) {
  first <- centred_moments_of(x1)
  second <- centred_moments_of(x2)
  force(ridge)
  function(weights, offset = NULL) {
    one <- first(weights[[1]])
    two <- second(weights[[2]])
    scale <- pmax(sqrt(one$variance + two$variance), ridge)
    deviation <- one$deviation - two$deviation
    if (!is.null(offset)) {
      deviation <- deviation - offset
    }
    largest_by_row(abs(deviation) / scale)
  }
}

# For a group's curves, a function of a B x n weight matrix giving B x G
# matrices: the deviation of each replicate's weighted mean from the sample
# mean, and the replicate's variance of the mean, sum_u w_u (x_u - m)^2 /
# (n - 1), the weighted counterpart of s^2 / n.
centred_moments_of <- function(x) {
  n <- ncol(x)
  centred <- x - rowMeans(x)
  across <- t(centred)
  squares <- t(centred^2)
  function(weights) {
    deviation <- weights %*% across
    spread <- weights %*% squares - deviation^2
    list(deviation = deviation, variance = pmax(spread, 0) / (n - 1))
  }
}

largest_by_row <- function(z) {
  if (ncol(z) == 0) {
    return(numeric(nrow(z)))
  }
  z[cbind(seq_len(nrow(z)), max.col(z, ties.method = "first"))]
}

# Prepivots of the two-sample statistic (NULL for custom weights): outer
# multinomial resample pairs of both groups, and for outer pair b the
# calibration's inner replicates of each group's resample drawn like the
# band's weights. The prepivot of pair b is the share of its inner
# statistics, centred at the pair's difference of means, below its own
# statistic, centred at the sample's. Pairs are processed a chunk at a time,
# in the same order whatever the chunks.
difference_prepivots_of <- function(setup, statistic) {
  if (setup$type == "custom") {
    return(NULL)
  }
  design1 <- calibration_design(setup$first$n, setup$type)
  design2 <- calibration_design(setup$second$n, setup$type)
  if (is.null(design1) || is.null(design2)) {
    return(NULL)
  }
  outer <- list(design1$weights, design2$weights)
  own <- statistic(outer)
  offsets <- pair_deviations(setup, outer)
  inner <- design1$inner
  # chunks sized for memory alone, not by `chunk_size`
  rows <- replicate_chunk_size(
    NULL, setup$first$n + setup$second$n, sum(setup$ok), design1$outer * inner,
    steps = difference_chunk_steps
  )
  per_chunk <- max(1L, floor(rows / inner))
  chunks <- split(
    seq_len(design1$outer), ceiling(seq_len(design1$outer) / per_chunk)
  )
  prepivots <- lapply(chunks, function(pairs) {
    weights <- lapply(pairs, function(b) {
      list(design1$inner_weights(b), design2$inner_weights(b))
    })
    rows <- rep(pairs, each = inner)
    values <- statistic(
      list(
        do.call(rbind, lapply(weights, `[[`, 1)),
        do.call(rbind, lapply(weights, `[[`, 2))
      ),
      offsets[rows, , drop = FALSE]
    )
    vapply(seq_along(pairs), function(k) {
      midrank_share(values[(k - 1) * inner + seq_len(inner)], own[pairs[k]])
    }, numeric(1))
  })
  unlist(prepivots, use.names = FALSE)
}

# The difference of the weighted means of every pair of weight rows, as a
# deviation from the sample's difference, at the grid points used: a matrix
# of one row per pair.
pair_deviations <- function(setup, weights) {
  ok <- setup$ok
  centred <- function(x) {
    x <- x[ok, , drop = FALSE]
    t(x - rowMeans(x))
  }
  weights[[1]] %*% centred(setup$first$x) -
    weights[[2]] %*% centred(setup$second$x)
}

new_difference_band <- function(setup, critical, statistics, prepivots,
                                call) {
  first <- setup$first
  second <- setup$second
  ok <- setup$ok
  center <- first$center - second$center
  scale <- pmax(
    sqrt(first$variance / (first$n - 1) + second$variance / (second$n - 1)),
    setup$ridge
  )
  center[!ok] <- NA
  scale[!ok] <- NA
  studentized <- abs(center) / scale
  observed <- max(studentized[ok])
  transform <- setup$transform
  band <- structure(
    list(
      kind = "difference",
      grid = setup$grid,
      center = untransform(center, transform),
      lower = untransform(center - critical * scale, transform),
      upper = untransform(center + critical * scale, transform),
      scale = scale,
      critical_value = critical,
      level = setup$level,
      type = setup$type,
      B = setup$B,
      n = first$n + second$n,
      ridge = setup$ridge,
      transform = transform,
      statistics = statistics,
      missing = !ok,
      curves = untransform(cbind(first$x, second$x), transform),
      call = call,
      n1 = first$n,
      n2 = second$n,
      group = rep(1:2, c(first$n, second$n)),
      statistic = observed,
      p_value = confidence_p_value(statistics, observed, prepivots),
      excludes_zero = studentized > critical,
      reference = untransform(0, transform)
    ),
    class = "kestrova_band"
  )
  band
}

#' Test a mean curve
#'
#' Tests the hypothesis that the mean function of the curves is `mu0` at
#' every grid point, with the bootstrap statistics of [confidence_band()].
#'
#' The statistic is the largest studentized deviation of the mean curve from
#' `mu0`, \eqn{T = \max_t |\bar x(t) - \mu_0(t)| / \max(s(t)/\sqrt{n},
#' ridge)}{T = max_t |xbar(t) - mu_0(t)| / max(s(t)/sqrt(n), ridge)}, over
#' the grid points without missing values. It is compared with the `B`
#' bootstrap statistics \eqn{T^*_b}{T*_b} of [confidence_band()], through
#' the band's calibration of its level.
#'
#' @section The p-value and the confidence band:
#' With the same seed, `B`, `type` and settings, `mu0` leaves
#' `confidence_band(curves, level)` at some grid point exactly when
#' \deqn{p \le 1 - level.}{p <= 1 - level.}
#' The p-value is the smallest \eqn{1 - level} at which the band leaves out
#' `mu0`. With \eqn{K = \#\{b : T^*_b \ge T\}}{K = #{b : T*_b >= T}}
#' statistics at or above \eqn{T}, the band at calibrated level \eqn{L}
#' leaves out `mu0` when \eqn{K \le B - \lceil L B \rceil}{K <= B -
#' ceiling(L B)}, and the calibrated level is the
#' \eqn{\lceil level \cdot m \rceil}{ceiling(level * m)}-th smallest of
#' the calibration's \eqn{m = 100} prepivots \eqn{\pi_i}{pi_i} (see the
#' section *Calibration* of [confidence_band()]). Hence
#' \deqn{p = \#\{i : \lceil \pi_i B \rceil > B - K\} / m.}{p = #{i :
#' ceiling(pi_i B) > B - K} / m.}
#' Without calibration (your own `weights`, or multinomial weights with 100
#' curves or more; see [confidence_band()]) \eqn{p = K / B}{p = K / B}; for
#' `type = "block"`, \eqn{T} is first divided by the band's
#' `block_correction`. In code, allow for rounding: `p.value <= 1 - level +
#' 1e-9`, since `1 - 0.9` is just below `0.1` in double precision.
#'
#' This is the only p-value that matches the band at every level (with
#' \eqn{<} in place of \eqn{\le}{<=} no p-value can). It is zero when
#' the band leaves out `mu0` at every level: read that as "below
#' \eqn{1/m}{1/m}". The p-value of [difference_band()] is defined the same
#' way, against its calibrated band.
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
#'   `scale` and the bootstrap `statistics`.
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
mean_test <- function(curves, mu0, B = 1000,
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
  # the p-value does not depend on the level; any valid one will do
  setup <- check_enough_curves(
    band_setup(curves, level = 0.5, B = B, type = type, weights = weights, ...)
  )
  reference <- null_curve(mu0, setup)
  scale <- pmax(sqrt(setup$variance / (setup$n - 1)), setup$ridge)
  statistic <- confidence_statistic_of(setup$x, setup$center, setup$ridge)
  statistics <- band_replicates(setup, statistic)
  # drawn in the same order as the band's, so that the two agree
  prepivots <- confidence_prepivots_of(setup)
  studentized <- abs(setup$center - reference) / scale
  where <- which.max(replace(studentized, !setup$ok, -Inf))
  observed <- studentized[where]
  structure(
    list(
      statistic = c("max |t|" = observed),
      parameter = c(B = setup$B),
      p.value = confidence_p_value(
        statistics, observed / critical_factor(setup$plan), prepivots
      ),
      estimate = c(
        "grid point" = setup$grid[where],
        "mean - mu0 there" = untransform(setup$center[where], setup$transform) -
          untransform(reference[where], setup$transform)
      ),
      alternative = "the mean curve differs from mu0 at some grid point",
      method = sprintf(
        "Bootstrap-t test of a mean curve (%d %s replicates)",
        setup$B, setup$type
      ),
      data.name = data_name,
      center = untransform(setup$center, setup$transform),
      mu0 = untransform(reference, setup$transform),
      scale = scale,
      statistics = statistics
    ),
    class = "htest"
  )
}

# mu0 as a curve on the band's (transformed) scale, one value per grid point.
null_curve <- function(mu0, setup) {
  G <- length(setup$grid)
  if (is.function(mu0)) {
    mu0 <- mu0(setup$grid)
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
  if (setup$transform == "log" && any(mu0 <= 0)) {
    abort(
      'mu0 must be positive with transform = "log".',
      argument = "mu0"
    )
  }
  transform_curves(mu0, setup$transform)
}

#' Check new curves against a prediction band
#'
#' Measures how far each new curve strays from a prediction band's center,
#' in the band's own units, and whether it stays inside the band.
#'
#' For every new curve, `deviation` is \eqn{\max_t |x(t) - center(t)| /
#' scale(t)}{max_t |x(t) - center(t)| / scale(t)} over the grid points where
#' the band and the curve have no missing value, `inside` is
#' `deviation <= critical_value`, and `p_value` is computed against the
#' band's pooled statistics exactly as the band's own `p_value` (see
#' [prediction_band()]): \eqn{(1 + \#\{j : c_n T_j \ge deviation\}) /
#' (1 + Bn)}{(1 + #{j : c_n T_j >= deviation}) / (1 + Bn)}. A curve of the
#' sample used for the band gets the band's `deviation`, `outlier` (not
#' `inside`) and `p_value` back. With `transform = "log"` the new curves are
#' log-transformed too, and must be positive.
#'
#' @param object A prediction band from [prediction_band()].
#' @param newdata New curves on the band's grid: anything [as_curves()]
#'   takes. Their grid must have the band's length; a grid they carry
#'   themselves (other than the default `1, 2, ..., G`) must equal the
#'   band's.
#' @param ... Unused.
#' @return A data frame of class `kestrova_prediction` with one row per new
#'   curve: `curve` (its name), `deviation`, `p_value` and `inside`. Its
#'   `plot()` method draws the new curves over the band.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves[, 1:16], B = 200)
#' new <- curves[, 17:20]
#' new[7, 2] <- new[7, 2] + 15 # a hot July
#' checked <- predict(band, new)
#' checked
#' plot(checked)
predict.kestrova_band <- function(object, newdata, ...) {
  if (missing(newdata)) {
    abort("newdata is missing: give the new curves to check.",
      argument = "newdata"
    )
  }
  if (!identical(object$kind, "prediction")) {
    abort(
      sprintf(
        "object must be a prediction band to check new curves, not a %s band.",
        object$kind
      ),
      argument = "object"
    )
  }
  new <- new_curves_for(object, newdata)
  x <- transform_curves(curves_matrix(new), object$transform)
  center <- transform_curves(object$center, object$transform)
  deviation <- new_curve_deviations(x, center, object$scale, !object$missing)
  labels <- colnames(new)
  if (is.null(labels)) {
    labels <- as.character(seq_len(ncol(new)))
  }
  result <- data.frame(
    curve = labels,
    deviation = deviation,
    p_value = pooled_p_value(object, deviation),
    inside = deviation <= object$critical_value
  )
  structure(
    result,
    class = c("kestrova_prediction", "data.frame"),
    band = object,
    curves = curves_matrix(new)
  )
}

# The new curves as kestrova_curves on the band's grid.
new_curves_for <- function(band, newdata) {
  new <- withCallingHandlers(
    as_curves(newdata),
    kestrova_error = function(e) {
      if (identical(e$argument, "curves")) {
        e$message <- sub("^curves\\b", "newdata", e$message)
        e$argument <- "newdata"
        stop(e)
      }
    }
  )
  G <- length(band$grid)
  if (nrow(new) != G) {
    abort(
      sprintf(
        "newdata must be on the band's grid of %d points, not on %d.",
        G, nrow(new)
      ),
      class = "data", argument = "newdata"
    )
  }
  grid <- curve_grid(new)
  carries_grid <- !identical(grid, as.double(seq_len(G)))
  if (carries_grid && !isTRUE(all.equal(grid, band$grid))) {
    abort(
      "newdata must be on the band's grid, but its grid points differ.",
      class = "data", argument = "newdata"
    )
  }
  if (band$transform == "log" && any(new <= 0, na.rm = TRUE)) {
    abort(
      'newdata must be positive for a band built with transform = "log".',
      class = "data", argument = "newdata"
    )
  }
  new
}

# Largest standardized distance of every curve from the center over the
# grid points used by the band where the curve is finite; NA for a curve
# with no such point.
new_curve_deviations <- function(x, center, scale, ok) {
  z <- abs(x[ok, , drop = FALSE] - center[ok]) / scale[ok]
  z[!is.finite(z)] <- NA
  apply(z, 2, function(values) {
    if (all(is.na(values))) NA_real_ else max(values, na.rm = TRUE)
  })
}

# P-values against the band's pooled statistics times its factor, as the
# band computes them for its own curves.
pooled_p_value <- function(band, deviation) {
  pooled_p_values(band$factor * as.vector(band$statistics), deviation)
}

#' Plot new curves over a prediction band
#'
#' Draws the band of [predict.kestrova_band()]'s result with the new curves
#' over it: curves inside the band in one colour, curves that leave it in
#' another, with a legend.
#'
#' @param x The result of [predict()][predict.kestrova_band] on a prediction
#'   band.
#' @param col Colour of the band's center and bounds.
#' @param inside_col,outside_col Colours of new curves inside and outside
#'   the band.
#' @param fill Colour of the shaded band; `NA` for none.
#' @param xlab,ylab,main Axis labels and title (by default "New curves and
#'   the prediction band").
#' @param ylim Range of the vertical axis; by default it holds the band and
#'   the new curves.
#' @param legend Where to put the legend (see [graphics::legend()]), or `NA`
#'   for none.
#' @param ... Further graphical parameters passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' set.seed(1)
#' band <- prediction_band(curves[, 1:16], B = 200)
#' new <- curves[, 17:20]
#' new[7, 2] <- new[7, 2] + 15
#' plot(predict(band, new))
plot.kestrova_prediction <- function(x, col = "#1f5fa8",
                                     inside_col = "grey50",
                                     outside_col = "#c0392b",
                                     fill = grDevices::adjustcolor(col, 0.2),
                                     xlab = "Grid", ylab = "Value",
                                     main = NULL, ylim = NULL,
                                     legend = "topright", ...) {
  if (is.null(main)) {
    main <- "New curves and the prediction band"
  }
  band <- attr(x, "band")
  curves <- attr(x, "curves")
  order <- order(band$grid)
  grid <- band$grid[order]
  lower <- band$lower[order]
  upper <- band$upper[order]
  curves <- curves[order, , drop = FALSE]
  if (is.null(ylim)) {
    values <- c(lower, upper, curves)
    ylim <- range(values[is.finite(values)])
  }
  graphics::matplot(
    grid, curves,
    type = "n", xlab = xlab, ylab = ylab, main = main, ylim = ylim, ...
  )
  if (!is.na(fill)) {
    draw_band_area(grid, lower, upper, fill)
  }
  graphics::lines(grid, lower, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, upper, col = col, lwd = 1.5, lty = 2)
  graphics::lines(grid, band$center[order], col = col, lwd = 2.5)
  outside <- !x$inside & !is.na(x$inside)
  graphics::matlines(grid, curves[, !outside, drop = FALSE],
    col = inside_col, lty = 1, lwd = 1
  )
  graphics::matlines(grid, curves[, outside, drop = FALSE],
    col = outside_col, lty = 1, lwd = 1.5
  )
  if (!is.na(legend)) {
    graphics::legend(
      legend,
      legend = c(
        sprintf("inside (%d)", sum(!outside)),
        sprintf("outside (%d)", sum(outside)),
        "band"
      ),
      col = c(inside_col, outside_col, col), lty = c(1, 1, 2), bty = "n"
    )
  }
  invisible(x)
}

# The test of equal mean curves, as print() and summary() show it for a
# difference band (or its summary).
print_difference_test <- function(x, digits = 3) {
  excluded <- sum(x$excludes_zero, na.rm = TRUE)
  cat(sprintf(
    "  equal mean curves: max |t| = %s, p-value = %s\n",
    format(x$statistic, digits = digits), format(x$p_value, digits = digits)
  ))
  cat(sprintf(
    "  the band excludes %s at %d of %d grid points\n",
    format(x$reference), excluded, sum(!is.na(x$excludes_zero))
  ))
  invisible(x)
}
