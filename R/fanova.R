#' Simultaneous bands for contrasts of several mean curves
#'
#' Compares the mean curves of several independent groups of curves on a
#' common grid: tests whether all mean curves are equal and builds bands for
#' every pairwise difference of means (or for contrasts of your own) that
#' hold jointly, over all contrasts and the whole grid, with probability
#' `level`.
#'
#' @section Method:
#' With \eqn{\bar x_g(t)}{xbar_g(t)} and \eqn{s_g(t)} the mean curve and the
#' standard deviation (divisor \eqn{n_g - 1}) of group \eqn{g}, a contrast
#' \eqn{c} (coefficients summing to zero) is estimated by
#' \eqn{\sum_g c_g \bar x_g(t)}{sum_g c_g xbar_g(t)} with the Welch-type
#' standard error \eqn{se_c(t) = \max(\sqrt{\sum_g c_g^2 s_g^2(t) / n_g},
#' ridge)}{se_c(t) = max(sqrt(sum_g c_g^2 s_g^2(t) / n_g), ridge)}. The
#' statistic is the largest studentized contrast,
#' \eqn{T = \max_c \max_t |\sum_g c_g \bar x_g(t)| / se_c(t)}{T = max_c max_t
#' |sum_g c_g xbar_g(t)| / se_c(t)}, and the bands are
#' \eqn{\sum_g c_g \bar x_g(t) \pm q \, se_c(t)}{sum_g c_g xbar_g(t) +/- q
#' se_c(t)}, with \eqn{q} the
#' \eqn{\lceil level (B + 1) \rceil}{ceiling(level (B + 1))}-th smallest of
#' `B` resampled statistics \eqn{T^*}{T*}:
#' \describe{
#'   \item{`"permutation"` (the default)}{random relabellings of the pooled
#'     curves into groups of the same sizes, \eqn{T^*}{T*} computed as
#'     \eqn{T}. Under equal distributions of the groups the test is exact
#'     for any number of curves. With two groups and the default contrast
#'     this is [difference_band()]'s permutation method, with the same
#'     relabellings, statistics, critical value and p-value.}
#'   \item{`"bootstrap"`}{each group resampled on its own (multinomial
#'     weights), its replicate mean centred at the group's mean, and
#'     \eqn{T^*}{T*} the largest studentized contrast of the centred
#'     replicate means. It is not calibrated.}
#' }
#' **Which method.** In simulations with 3 and 4 groups of 6 to 20
#' Gaussian curves (see the validation vignette), the permutation test held
#' its size at 0.05 when the groups' covariances had one shape, whatever
#' their sizes, and when the largest group was the odd one; with the
#' smallest group both rougher and twice as variable, relabelling mixes the
#' covariances in other proportions and it rejected about 0.14. The
#' bootstrap kept the level everywhere but was conservative (sizes of 0 to
#' 0.02), so it has less power: use it only for groups of different sizes
#' whose covariances differ in shape.
#' The p-value of equal mean curves is \eqn{(1 + K) / (B + 1)}, \eqn{K} the
#' number of \eqn{T^* \ge T}{T* >= T}; the bands leave out zero somewhere
#' exactly when it is at most \eqn{1 - level}. Each contrast's p-value is
#' that of its own largest statistic against the same \eqn{T^*}{T*} (the
#' single-step max-t adjustment of Westfall and Young, 1993): adjusted for
#' all contrasts and grid points together. This is a studentized,
#' simultaneous form of the functional analysis of variance of Cuevas,
#' Febrero and Fraiman (2004) and Zhang (2013), and a global envelope test
#' in the sense of Mrkvicka et al. (2020). Bands and tests for derivatives
#' of the curves come from `derivative = 1` or `2` (see [as_curves()]).
#'
#' @param curves Either the curves of all groups (anything [as_curves()]
#'   takes) with `groups` giving the group of each curve, or a named list
#'   of the groups' curves (each anything [as_curves()] takes, on the same
#'   grid), with `groups` left `NULL`. Each group needs at least five
#'   curves (fewer is an error of class `kestrova_error_data`).
#' @param groups The group of every curve (a factor, or a vector turned
#'   into one; unused levels are dropped), without missing values.
#' @param B Number of random relabellings or bootstrap replicates.
#' @param method `"permutation"` or `"bootstrap"`; see *Method*.
#' @param contrasts `NULL` for all pairwise differences of the group means
#'   (first minus second, in the order of the groups), or a numeric matrix
#'   with one row per contrast and one column per group (named by the
#'   groups, or in their order), each row summing to zero; row names
#'   label the contrasts.
#' @param ... Settings of [band_options()] and arguments of [as_curves()],
#'   such as `derivative`.
#' @inheritParams confidence_band
#' @return An object of class `kestrova_fanova_band`, a list with
#'   \describe{
#'   \item{grid, center, lower, upper, scale}{The grid and, one column per
#'     contrast, the estimates, the bands and the standard errors.}
#'   \item{excludes_zero}{Logical matrix: where each band leaves out zero
#'     (`NA` at grid points left out).}
#'   \item{critical_value, critical_se}{The critical value \eqn{q} and its
#'     Monte Carlo standard error.}
#'   \item{statistic, p_value, p_value_se}{The test of equal mean curves.}
#'   \item{contrast_statistic, contrast_p_value}{Each contrast's largest
#'     studentized value and its adjusted p-value.}
#'   \item{contrasts, sizes, group}{The contrast matrix, the number of
#'     curves per group and the group of every column of `curves`.}
#'   }
#'   with `method`, `reference` and the other components listed in
#'   [confidence_band()] (`kind` is `"fanova"`, `type` `"permutation"` or
#'   `"multinomial"`, `n` the total number of curves; `missing_values` and
#'   `excluded` by group), as for [difference_band()].
#' @references
#' Cuevas, A., Febrero, M. and Fraiman, R. (2004). An anova test for
#' functional data. *Computational Statistics & Data Analysis*, 47, 111-122.
#'
#' Zhang, J.-T. (2013). *Analysis of Variance for Functional Data*. Chapman
#' and Hall/CRC, Boca Raton.
#'
#' Mrkvicka, T., Myllymaki, M., Jilek, M. and Hahn, U. (2020). A one-way
#' ANOVA test for functional data with graphical interpretation.
#' *Kybernetika*, 56, 432-458.
#'
#' Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#' Testing*. Wiley, New York.
#' @seealso [difference_band()] for two groups.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' decade <- rep(c("1920s", "1930s"), each = 10)
#' set.seed(1)
#' fanova_band(curves, decade, B = 200)
#'
#' if (requireNamespace("fda", quietly = TRUE)) {
#'   # daily mean temperatures of 35 Canadian weather stations; the three
#'   # Arctic stations are too few for a group of their own
#'   weather <- fda::CanadianWeather
#'   keep <- weather$region != "Arctic"
#'   temperature <- weather$dailyAv[, keep, "Temperature.C"]
#'   region <- weather$region[keep]
#'   set.seed(1)
#'   band <- fanova_band(temperature, region, B = 500)
#'   print(band)
#'   plot(band)
#'   # the rate of change of smoothed temperature curves
#'   smooth <- fda::smooth.basis(
#'     1:365, temperature, fda::create.fourier.basis(c(0, 365), 15)
#'   )
#'   set.seed(1)
#'   fanova_band(smooth, region, B = 500, derivative = 1)
#' }
fanova_band <- function(curves, groups = NULL, level = 0.95, B = 2000,
                        method = c("permutation", "bootstrap"),
                        contrasts = NULL, ...) {
  options <- options_from_dots(...)
  method <- check_choice(method, c("permutation", "bootstrap"), "method")
  check_fanova_options(options)
  sets <- curve_groups(curves, groups, options)
  labels <- names(sets$curves)
  contrasts <- check_contrasts(contrasts, labels)
  options <- sets$options
  if (method == "bootstrap") {
    options$calibrate <- FALSE
  }
  k <- length(labels)
  fit <- fit_band(
    fanova_kind(method, contrasts, labels),
    stats::setNames(sets$curves, sets$arguments), level, B,
    if (method == "permutation") "permutation" else "multinomial",
    rep(list(NULL), k), options
  )
  band <- band_at_level(fit, call = match.call())
  names(band$missing_values) <- labels
  if (!is.null(band$excluded)) {
    names(band$excluded) <- labels
  }
  structure(unclass(band), class = "kestrova_fanova_band")
}

# Settings of the one-sample bands that have no meaning here.
check_fanova_options <- function(options) {
  for (setting in c("strata", "block_length", "screening", "exclude_outliers")) {
    if (!is.null(options[[setting]]) && !identical(options[[setting]], FALSE)) {
      abort(
        sprintf("%s cannot be used with fanova_band().", setting),
        argument = setting
      )
    }
  }
  if (isTRUE(options$calibrate)) {
    abort(
      "calibrate = TRUE cannot be used with fanova_band(), which is not calibrated.",
      argument = "calibrate"
    )
  }
  invisible(options)
}

# The groups of curves: a named list of curve sets (from a plain list, or
# the columns of one set split by `groups`), the arguments they are named
# by in messages, and the options with which the engine reads them.
curve_groups <- function(curves, groups, options) {
  if (is.list(curves) && is.null(oldClass(curves))) {
    if (!is.null(groups)) {
      abort(
        "groups must be NULL when curves is a list of the groups' curves.",
        argument = "groups"
      )
    }
    labels <- list_group_labels(curves)
    check_group_count(length(labels), "curves")
    arguments <- sprintf('curves[["%s"]]', labels)
    sets <- Map(read_grouped_curves, curves, list(options), arguments)
    check_group_sizes(vapply(sets, ncol, integer(1)), arguments, "curves")
  } else {
    if (is.null(groups)) {
      abort(
        paste(
          "groups is needed to split curves into groups (or give curves as",
          "a named list of the groups' curves)."
        ),
        argument = "groups"
      )
    }
    all <- read_grouped_curves(curves, options)
    groups <- check_group_labels(groups, ncol(all))
    labels <- levels(groups)
    check_group_sizes(
      tabulate(groups, length(labels)), sprintf('group "%s"', labels),
      "groups"
    )
    arguments <- sprintf('curves of group "%s"', labels)
    sets <- lapply(labels, function(label) curve_columns(all, groups == label))
  }
  # read once: the engine takes each group as it is
  options$reading <- list()
  list(
    curves = stats::setNames(sets, labels), options = options,
    arguments = arguments
  )
}

# Curves read as the engine reads one set.
read_grouped_curves <- function(curves, options, argument = "curves") {
  reading <- options$reading
  if (!is.null(options$grid)) {
    reading$grid <- options$grid
  }
  with_curves_arg(
    argument, do.call(as_curves, c(list(curves), reading), quote = TRUE)
  )
}

# Some columns of a kestrova_curves object, with its grid and attributes.
curve_columns <- function(curves, columns) {
  part <- new_curves(
    curves_matrix(curves)[, columns, drop = FALSE], curve_grid(curves)
  )
  attr(part, "axis_titles") <- curve_axis_titles(curves)
  attr(part, "time_ordered") <- attr(curves, "time_ordered", exact = TRUE)
  part
}

list_group_labels <- function(curves) {
  labels <- names(curves)
  if (is.null(labels)) {
    labels <- as.character(seq_along(curves))
  }
  if (anyNA(labels) || any(labels == "") || anyDuplicated(labels)) {
    abort(
      "curves must be a list whose elements have different, non-empty names.",
      argument = "curves"
    )
  }
  labels
}

# The grouping factor of `n` curves, without unused levels.
check_group_labels <- function(groups, n) {
  if (!is.atomic(groups) || length(groups) != n) {
    abort(
      sprintf(
        "groups must give the group of each of the %d curves, not %d values.",
        n, length(groups)
      ),
      argument = "groups"
    )
  }
  if (anyNA(groups)) {
    abort(
      sprintf(
        "groups must not be missing, but %d of its values are NA.",
        sum(is.na(groups))
      ),
      argument = "groups"
    )
  }
  groups <- droplevels(as.factor(groups))
  check_group_count(nlevels(groups), "groups")
  groups
}

# As for difference_band(), at least five curves in every group.
check_group_sizes <- function(sizes, names, argument) {
  few <- sizes < 5
  if (any(few)) {
    abort(
      sprintf(
        paste(
          "%s has %d curves, too few for a band: the spread of a",
          "group of so few curves rests on one or two of them; use at least",
          "5 curves per group."
        ),
        names[few][1], sizes[few][1]
      ),
      class = "data", argument = argument
    )
  }
  invisible(sizes)
}

check_group_count <- function(k, argument) {
  if (k < 2) {
    abort(
      sprintf(
        paste(
          "%s must give at least two groups to compare, not %d; for one",
          "group use confidence_band()."
        ),
        argument, k
      ),
      argument = argument
    )
  }
  invisible(k)
}

# The contrast matrix: one row per contrast, one column per group (in the
# order of `labels`), rows summing to zero, rows named.
check_contrasts <- function(contrasts, labels) {
  k <- length(labels)
  if (is.null(contrasts)) {
    return(pairwise_contrasts(labels))
  }
  if (is.numeric(contrasts) && is.null(dim(contrasts))) {
    contrasts <- matrix(contrasts, 1, dimnames = list(NULL, names(contrasts)))
  }
  if (!is.matrix(contrasts) || !is.numeric(contrasts) ||
    nrow(contrasts) < 1 || any(!is.finite(contrasts))) {
    abort(
      "contrasts must be NULL or a numeric matrix of finite values.",
      argument = "contrasts"
    )
  }
  if (ncol(contrasts) != k) {
    abort(
      sprintf(
        "contrasts must have one column for each of the %d groups, not %d.",
        k, ncol(contrasts)
      ),
      argument = "contrasts"
    )
  }
  contrasts <- contrasts_by_group(contrasts, labels)
  size <- rowSums(abs(contrasts))
  if (any(size == 0) ||
    any(abs(rowSums(contrasts)) > sqrt(.Machine$double.eps) * size)) {
    abort(
      paste(
        "Every row of contrasts must sum to zero and have a coefficient",
        "other than zero."
      ),
      argument = "contrasts"
    )
  }
  row_labels <- rownames(contrasts)
  if (is.null(row_labels)) {
    row_labels <- apply(contrasts, 1, contrast_label, labels = labels)
  }
  dimnames(contrasts) <- list(make.unique(row_labels), labels)
  storage.mode(contrasts) <- "double"
  contrasts
}

# Columns named by the groups are put in the groups' order.
contrasts_by_group <- function(contrasts, labels) {
  columns <- colnames(contrasts)
  if (is.null(columns)) {
    return(contrasts)
  }
  if (!setequal(columns, labels) || anyDuplicated(columns)) {
    abort(
      sprintf(
        "The column names of contrasts must be the groups: %s.",
        paste0('"', labels, '"', collapse = ", ")
      ),
      argument = "contrasts"
    )
  }
  contrasts[, labels, drop = FALSE]
}

# Every difference of two group means, the earlier group minus the later.
pairwise_contrasts <- function(labels) {
  k <- length(labels)
  pairs <- utils::combn(k, 2)
  contrasts <- matrix(0, ncol(pairs), k)
  contrasts[cbind(seq_len(ncol(pairs)), pairs[1, ])] <- 1
  contrasts[cbind(seq_len(ncol(pairs)), pairs[2, ])] <- -1
  dimnames(contrasts) <- list(
    paste(labels[pairs[1, ]], "-", labels[pairs[2, ]]), labels
  )
  contrasts
}

# A contrast in words, such as "A - 0.5 B - 0.5 C".
contrast_label <- function(coefficients, labels) {
  used <- which(coefficients != 0)
  size <- abs(coefficients[used])
  terms <- ifelse(
    size == 1, labels[used], paste(signif(size, 3), labels[used])
  )
  signs <- ifelse(coefficients[used] < 0, "-", "+")
  text <- paste(signs, terms, collapse = " ")
  sub("^\\+ ", "", sub("^- ", "-", text))
}

# The band kind of several groups: the permutation kind's relabellings and
# statistics, or a bootstrap of each group on its own; one band per
# contrast.
fanova_kind <- function(method, contrasts, labels) {
  band <- function(fit, calibration) {
    fanova_fields(fit, calibration, contrasts, labels, method)
  }
  if (method == "permutation") {
    return(relabelling_kind("fanova", contrasts, band))
  }
  list(
    name = "fanova",
    plan = grouped_weight_plan,
    statistic = function(fit) {
      ok <- fit$ok
      bootstrap_contrasts_of(
        lapply(fit$groups, function(group) group$x[ok, , drop = FALSE]),
        contrasts, fit$ridge
      )
    },
    band = band,
    calibration = function(fit) NULL,
    chunk_steps = difference_chunk_steps
  )
}

# Multinomial weights for every group, each from its own seed like the two
# groups of a difference band: a list of the groups' weight rows for every
# chunk.
grouped_weight_plan <- function(groups, B, options) {
  plans <- lapply(groups, function(group) {
    group_options <- options
    if (is.null(options$time_ordered) && group$time_ordered) {
      group_options$time_ordered <- TRUE
    }
    weight_plan(
      used_curves(group), B, "multinomial", NULL, group_options,
      group = group$argument
    )
  })
  draws <- lapply(plans, function(plan) plan$draw)
  list(
    n = vapply(plans, function(plan) plan$n, integer(1)), B = plans[[1]]$B,
    type = "multinomial", block = 1L, remote = TRUE, groups = plans,
    draw = function(size, first) {
      lapply(draws, function(draw) draw(size, first))
    }
  )
}

# The largest studentized contrast of every bootstrap replicate of a
# chunk: each group's replicate mean as a deviation from the group's mean,
# with the replicate's variance of the mean (replicate_moments_of()), so that
# every contrast is centred at the sample's.
bootstrap_contrasts_of <- function(xs, contrasts, ridge) {
  moments <- lapply(xs, replicate_moments_of)
  ones <- rep(1, length(xs))
  force(ridge)
  function(weights) {
    replicates <- Map(function(moment, w) moment(w), moments, weights)
    deviations <- lapply(replicates, function(r) r$deviation)
    variances <- lapply(replicates, function(r) r$variance)
    largest <- lapply(seq_len(nrow(contrasts)), function(k) {
      terms <- contrast_terms(deviations, variances, ones, contrasts[k, ])
      largest_deviation(
        abs(terms$estimate) / pmax(sqrt(terms$spread), ridge), by = "row"
      )
    })
    Reduce(pmax, largest)
  }
}

# A contrast of the groups' mean curves and its standard error, at every
# grid point (NA where a group's moments are).
contrast_estimate <- function(groups, coefficients, ridge) {
  terms <- contrast_terms(
    lapply(groups, function(group) group$center),
    lapply(groups, function(group) group$variance),
    vapply(groups, function(group) group$n - 1, numeric(1)),
    coefficients
  )
  list(center = terms$estimate, scale = pmax(sqrt(terms$spread), ridge))
}

# The fields of the bands of all contrasts at the calibration's level: one
# column per contrast, the critical value common to all, the global test
# and each contrast's adjusted p-value against the same statistics.
fanova_fields <- function(fit, calibration, contrasts, labels, method) {
  ok <- fit$ok
  estimates <- lapply(seq_len(nrow(contrasts)), function(k) {
    contrast_estimate(fit$groups, contrasts[k, ], fit$ridge)
  })
  dims <- list(NULL, rownames(contrasts))
  center <- matrix(
    unlist(lapply(estimates, function(e) e$center)), ncol = nrow(contrasts),
    dimnames = dims
  )
  scale <- matrix(
    unlist(lapply(estimates, function(e) e$scale)), ncol = nrow(contrasts),
    dimnames = dims
  )
  critical <- select_order_statistic(fit$statistics, calibration$level)
  studentized <- abs(center) / scale
  by_contrast <- apply(studentized[ok, , drop = FALSE], 2, max)
  observed <- max(by_contrast)
  p_value <- band_p_value(fit$statistics, observed, calibration)
  excludes_zero <- studentized > critical
  excludes_zero[!ok, ] <- NA
  sizes <- vapply(fit$groups, function(group) group$n, integer(1))
  list(
    center = center, scale = scale, critical = critical, method = method,
    contrasts = contrasts, sizes = stats::setNames(sizes, labels),
    group = factor(rep(labels, sizes), levels = labels),
    statistic = observed, p_value = p_value$p_value,
    p_value_se = p_value$se,
    contrast_statistic = by_contrast,
    contrast_p_value = vapply(by_contrast, function(value) {
      band_p_value(fit$statistics, value, calibration)$p_value
    }, numeric(1)),
    excludes_zero = excludes_zero,
    reference = untransform(0, fit$transform)
  )
}
