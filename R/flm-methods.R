#' Print, summarise, convert, plot and predict from a functional linear model
#'
#' `print()` shows the tests of the model's terms and, for every
#' coefficient function, its largest studentized value and where the joint
#' band leaves out zero; `summary()` adds the stretches of the grid where it
#' does. `as.data.frame()` gives the bands in long form. `plot()` draws one
#' panel per coefficient (base graphics), `autoplot()` one facet per
#' coefficient (ggplot2). `predict()` gives the mean curve at new covariate
#' values with a band that holds simultaneously over the grid and all rows
#' of `newdata`.
#'
#' `predict()` draws again the wild-bootstrap replicates of the fit (the
#' same signs, from the seed kept in the object) and takes the critical
#' value of the largest studentized deviation of \eqn{x_0' \beta^*(t)}{x0'
#' beta*(t)} over the grid and the rows \eqn{x_0}{x0} of `newdata`: the band
#' of one row that picks a single coefficient is that coefficient's own
#' band. It honours the settings the fit was made with (`chunk_size`,
#' `parallel`).
#'
#' @param x,object A `kestrova_flm_band` from [flm_band()] (or its summary,
#'   for the summary's `print()`).
#' @param digits Significant digits shown.
#' @param row.names,optional Passed on to [data.frame()].
#' @param joint Bands that hold jointly over all coefficients (`TRUE`) or
#'   each coefficient's own band (`FALSE`)?
#' @param which The coefficients to draw, by number or name; all by default.
#' @param ylab Title of the y axes.
#' @param newdata A data frame of covariate values, one row per mean curve
#'   wanted, without missing values.
#' @param ... Unused, but for `plot()` and `autoplot()`: the settings of
#'   the bands of contrasts (`col`, `fill`, `mark_col`, `xlab`, `main`; see
#'   [plot.kestrova_fanova_band()]) and for `plot()` graphical parameters of
#'   each panel.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` a
#'   `summary.kestrova_flm_band` list; `as.data.frame()` a data frame with
#'   columns `term` (a factor of the coefficients), `grid`, `estimate`,
#'   `lower`, `upper` and `excludes_zero`; `autoplot()` a ggplot object;
#'   `predict()` a data frame with columns `row` (of `newdata`), `grid`,
#'   `estimate`, `se`, `lower` and `upper`, with attributes
#'   `critical_value` and `critical_se`.
#' @name kestrova_flm_band-methods
#' @examples
#' set.seed(1)
#' grid <- seq(0, 1, length.out = 25)
#' people <- data.frame(age = runif(30, 20, 60))
#' people$curves <- outer(people$age / 40, sin(2 * pi * grid)) +
#'   matrix(rnorm(750, sd = 0.3), 30)
#' band <- flm_band(curves ~ age, people, B = 200)
#' summary(band)
#' head(as.data.frame(band))
#' head(predict(band, data.frame(age = c(25, 50))))
NULL

#' @rdname kestrova_flm_band-methods
#' @export
print.kestrova_flm_band <- function(x, digits = 3, ...) {
  cat("<kestrova_flm_band> ", flm_title(x), "\n", sep = "")
  cat("  ", flm_setting(x), "\n", sep = "")
  cat(sprintf(
    "  joint critical value %s%s\n",
    format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits)
  ))
  if (nrow(x$tests) > 0) {
    cat("Tests (Freedman-Lane permutation, max |t| over the grid):\n")
    tests <- data.frame(
      `max |t|` = format(x$tests$statistic, digits = digits),
      `p-value` = format(x$tests$p_value, digits = digits),
      row.names = paste0("  ", x$tests$term), check.names = FALSE
    )
    print(tests, right = TRUE)
  }
  cat("Coefficient functions:\n")
  table <- flm_table(x)
  shown <- data.frame(
    `max |t|` = format(table$statistic, digits = digits),
    `own critical` = format(table$critical, digits = digits),
    `joint band excludes 0 at` = sprintf("%d of %d", table$excluded,
      table$points),
    row.names = paste0("  ", table$term), check.names = FALSE
  )
  print(shown, right = TRUE)
  invisible(x)
}

flm_title <- function(x) {
  p <- ncol(x$coefficients)
  sprintf(
    "%s%% simultaneous confidence bands for %d coefficient %s of a functional linear model",
    format(100 * x$level), p, if (p == 1) "function" else "functions"
  )
}

flm_setting <- function(x) {
  sprintf(
    "%d curves on %d grid points; %d wild-bootstrap replicates (Rademacher)%s",
    x$n, length(x$grid), x$B,
    if (nrow(x$tests) > 0) sprintf(", %d permutations", x$B) else ""
  )
}

# One row per coefficient: its largest studentized value, its own critical
# value, where the joint band leaves out zero, and its half-widths.
flm_table <- function(x) {
  half <- (x$upper - x$lower) / 2
  data.frame(
    term = colnames(x$coefficients),
    statistic = apply(abs(x$coefficients) / x$se, 2, max),
    critical = unname(x$coefficient_critical),
    excluded = colSums(x$excludes_zero),
    points = nrow(x$excludes_zero),
    where = apply(x$excludes_zero, 2, function(where) {
      grid_stretches(x$grid, where)
    }),
    half_width_min = apply(half, 2, min),
    half_width_max = apply(half, 2, max),
    row.names = NULL, stringsAsFactors = FALSE
  )
}

#' @rdname kestrova_flm_band-methods
#' @export
summary.kestrova_flm_band <- function(object, ...) {
  structure(
    list(
      title = flm_title(object), setting = flm_setting(object),
      critical_value = object$critical_value,
      critical_se = object$critical_se, tests = object$tests,
      coefficients = flm_table(object)
    ),
    class = "summary.kestrova_flm_band"
  )
}

#' @rdname kestrova_flm_band-methods
#' @export
print.summary.kestrova_flm_band <- function(x, digits = 3, ...) {
  cat(x$title, "\n  ", x$setting, "\n", sep = "")
  cat(sprintf(
    "  joint critical value %s%s\n",
    format(x$critical_value, digits = digits),
    monte_carlo_error(x$critical_se, digits)
  ))
  for (k in seq_len(nrow(x$tests))) {
    row <- x$tests[k, ]
    cat(sprintf(
      "  test of %s: max |t| = %s, p-value = %s%s\n",
      if (row$term == "global") "all terms" else row$term,
      format(row$statistic, digits = digits),
      format(row$p_value, digits = digits),
      monte_carlo_error(row$p_value_se, digits)
    ))
  }
  for (k in seq_len(nrow(x$coefficients))) {
    row <- x$coefficients[k, ]
    cat(sprintf(
      "\n%s: max |t| = %s, own critical value %s; joint half-width %s to %s\n",
      row$term, format(row$statistic, digits = digits),
      format(row$critical, digits = digits),
      format(row$half_width_min, digits = digits),
      format(row$half_width_max, digits = digits)
    ))
    cat(
      if (row$excluded == 0) {
        "  the joint band holds 0 everywhere\n"
      } else {
        sprintf(
          "  the joint band excludes 0 at %d of %d grid points: %s\n",
          row$excluded, row$points, row$where
        )
      }
    )
  }
  invisible(x)
}

#' @rdname kestrova_flm_band-methods
#' @export
as.data.frame.kestrova_flm_band <- function(x, row.names = NULL,
                                            optional = FALSE, joint = TRUE,
                                            ...) {
  view <- flm_view(x, joint)
  labels <- colnames(view$center)
  G <- length(x$grid)
  data.frame(
    term = factor(rep(labels, each = G), levels = labels),
    grid = rep(x$grid, length(labels)),
    estimate = as.vector(view$center),
    lower = as.vector(view$lower),
    upper = as.vector(view$upper),
    excludes_zero = as.vector(view$excludes_zero),
    row.names = row.names, check.names = !optional
  )
}

# The bands as the bands of contrasts are drawn: joint, or each
# coefficient's own.
flm_view <- function(x, joint = TRUE) {
  check_flag(joint, "joint")
  critical <- if (joint) {
    x$critical_value
  } else {
    rep(x$coefficient_critical, each = length(x$grid))
  }
  half <- critical * x$se
  structure(
    list(
      grid = x$grid, center = x$coefficients,
      lower = x$coefficients - half, upper = x$coefficients + half,
      excludes_zero = abs(x$coefficients) > half, reference = 0
    ),
    class = "kestrova_fanova_band"
  )
}

#' @rdname kestrova_flm_band-methods
#' @export
plot.kestrova_flm_band <- function(x, which = NULL, joint = TRUE,
                                   ylab = "Coefficient", ...) {
  plot(flm_view(x, joint), which = which, ylab = ylab, ...)
  invisible(x)
}

#' @rdname kestrova_flm_band-methods
#' @exportS3Method ggplot2::autoplot
autoplot.kestrova_flm_band <- function(object, which = NULL, joint = TRUE,
                                       ...) {
  autoplot.kestrova_fanova_band(flm_view(object, joint), which = which, ...) +
    ggplot2::labs(y = "Coefficient")
}

#' @rdname kestrova_flm_band-methods
#' @export
predict.kestrova_flm_band <- function(object, newdata, ...) {
  x0 <- flm_new_design(object, newdata)
  fit <- list(
    x = object$design, df = object$df_residual, unscaled = object$unscaled,
    hat = object$unscaled %*% t(object$design),
    residuals = t(object$residuals)
  )
  rng <- rng_state()
  statistics <- wild_statistics(
    fit, x0, object$B, object$seed[["wild"]], object$options
  )
  restore_rng_state(rng)
  statistics <- apply(statistics, 1, max)
  critical <- select_order_statistic(statistics, object$level)
  estimate <- object$coefficients %*% t(x0)
  variances <- rowSums((x0 %*% object$unscaled) * x0)
  se <- outer(object$sigma, sqrt(variances))
  G <- length(object$grid)
  structure(
    data.frame(
      row = rep(seq_len(nrow(x0)), each = G),
      grid = rep(object$grid, nrow(x0)),
      estimate = as.vector(estimate), se = as.vector(se),
      lower = as.vector(estimate - critical * se),
      upper = as.vector(estimate + critical * se)
    ),
    critical_value = critical,
    critical_se = critical_se(statistics, list(level = object$level, se = 0))
  )
}

# The design rows of new covariate values, coded as the fit's.
flm_new_design <- function(object, newdata) {
  if (!is.data.frame(newdata) || nrow(newdata) == 0) {
    abort("newdata must be a data frame with at least one row.",
      argument = "newdata")
  }
  frame <- stats::model.frame(
    object$model_terms, newdata, xlev = object$xlevels,
    na.action = stats::na.pass
  )
  if (!all(stats::complete.cases(frame))) {
    abort("newdata must not have missing covariates.", argument = "newdata")
  }
  stats::model.matrix(object$model_terms, frame,
    contrasts.arg = object$contrasts)
}
