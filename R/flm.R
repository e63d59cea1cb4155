#' Simultaneous bands for a functional linear model
#'
#' Fits the model \eqn{y_i(t) = x_i' \beta(t) + e_i(t)}{y_i(t) = x_i'
#' beta(t) + e_i(t)} to curves on a common grid, with covariates given by
#' a formula as in [stats::lm()], and builds bands for the coefficient
#' functions \eqn{\beta_j(t)}{beta_j(t)} that hold simultaneously over the
#' grid, for each coefficient and for all of them together. Each term of
#' the model is tested by permutation.
#'
#' @section Method:
#' At every grid point the coefficients are the least-squares estimates
#' (one QR decomposition of the \eqn{n \times p}{n x p} design for all grid
#' points), with standard errors \eqn{se_j(t) = \sqrt{\sigma^2(t)
#' [(X'X)^{-1}]_{jj}}}{se_j(t) = sqrt(sigma^2(t) [(X'X)^-1]_jj)}, where
#' \eqn{\sigma^2(t)} is the residual variance (divisor \eqn{n - p}).
#'
#' **Bands.** In each of `B` wild-bootstrap replicates every residual curve
#' is multiplied as a whole by a random sign (Rademacher weights; Wu, 1986;
#' Mammen, 1993), which keeps the dependence along the grid and allows the
#' variance of the errors to differ between curves. The model is fitted
#' again to the replicate, and the replicate's largest
#' \eqn{|\beta^*_j(t) - \beta_j(t)| / se^*_j(t)}{|beta*_j(t) - beta_j(t)| /
#' se*_j(t)}, with its own standard errors, is taken over the grid (for
#' the band of coefficient \eqn{j}) and over the grid and all coefficients
#' (for the joint bands). The critical value is the
#' \eqn{\lceil level (B + 1) \rceil}{ceiling(level (B + 1))}-th smallest of
#' these maxima and the bands are \eqn{\beta_j(t) \pm q \, se_j(t)}{beta_j(t)
#' +/- q se_j(t)}.
#'
#' **Tests.** A term (a label of [stats::terms()]) is tested by permuting
#' the residual curves of the model without it (Freedman and Lane, 1983;
#' Winkler et al., 2014), with the largest \eqn{|\beta_j(t)| / se_j(t)}{|beta_j(t)|
#' / se_j(t)} over the term's coefficients and the grid as statistic and
#' p-value \eqn{(1 + K) / (B + 1)}, \eqn{K} the number of permutations with a
#' statistic at least as large. The global test takes all terms but the
#' intercept together (with a single term it is that term's test); the
#' p-values of the terms are not adjusted for their number. These tests assume exchangeable errors (in
#' particular the same covariance for all curves); they are then close to
#' exact. The bootstrap bands allow heteroscedastic errors and hold
#' approximately, for a moderate number of curves.
#'
#' The signs and permutations come from seeds taken from R's random-number
#' stream, so `set.seed()` makes the results reproducible, the same for
#' every `chunk_size` and future plan.
#'
#' @param formula A formula such as `curves ~ group + age`. The response is
#'   either a matrix column of `data` with one row per curve (curves in
#'   ROWS: `data$curves` is n x G, as `I(matrix)` or `data$curves <-
#'   matrix`), or a variable of the formula's environment holding the
#'   curves in anything [as_curves()] takes (a G x n matrix has curves in
#'   columns). Factors, interactions and numeric covariates work as in
#'   [stats::lm()].
#' @param data A data frame with one row per curve, holding the covariates
#'   (and possibly the response). Rows with missing covariates are refused:
#'   drop them (and their curves) first. A model of p coefficients needs at
#'   least p + 5 curves with finite values and a design of full rank
#'   (errors of class `kestrova_error_data` say which columns are aliased).
#' @param B Number of wild-bootstrap replicates and of permutations of
#'   each test.
#' @param ... Settings of [band_options()] (`chunk_size`, `progress`,
#'   `parallel`, `verbose`) and arguments of [as_curves()].
#' @inheritParams confidence_band
#' @return An object of class `kestrova_flm_band`, a list with
#' \describe{
#'   \item{grid, coefficients, se}{The grid and, one column per
#'     coefficient, the estimates \eqn{\beta_j(t)}{beta_j(t)} and their
#'     standard errors.}
#'   \item{lower, upper, critical_value, critical_se}{The joint bands
#'     (over all coefficients), their critical value and its Monte Carlo
#'     standard error.}
#'   \item{coefficient_critical, coefficient_critical_se}{The critical
#'     value of each coefficient's own band and its standard error.}
#'   \item{tests}{A data frame of the global test and the test of every
#'     term (`term`, `statistic`, `p_value` and its Monte Carlo standard
#'     error `p_value_se`).}
#'   \item{fitted, residuals, sigma}{Fitted and residual curves (G x n) and
#'     the residual standard deviation at each grid point.}
#' }
#' and `statistics` (the bootstrap maxima, joint then per coefficient),
#' `level`, `B`, `n`, `df_residual`, `call` and what [predict()] needs.
#' @references
#' Freedman, D. and Lane, D. (1983). A nonstochastic interpretation of
#' reported significance levels. *Journal of Business & Economic
#' Statistics*, 1, 292-298.
#'
#' Mammen, E. (1993). Bootstrap and wild bootstrap for high dimensional
#' linear models. *The Annals of Statistics*, 21, 255-285.
#'
#' Winkler, A. M., Ridgway, G. R., Webster, M. A., Smith, S. M. and
#' Nichols, T. E. (2014). Permutation inference for the general linear
#' model. *NeuroImage*, 92, 381-397.
#'
#' Wu, C. F. J. (1986). Jackknife, bootstrap and other resampling methods
#' in regression analysis. *The Annals of Statistics*, 14, 1261-1295.
#' @seealso [fanova_band()] for groups only; [predict.kestrova_flm_band()].
#' @export
#' @examples
#' set.seed(1)
#' grid <- seq(0, 1, length.out = 30)
#' people <- data.frame(
#'   group = factor(rep(c("a", "b"), each = 15)), age = runif(30, 20, 60)
#' )
#' curves <- outer(people$age / 40, sin(2 * pi * grid)) +
#'   outer(people$group == "b", grid) + matrix(rnorm(900, sd = 0.3), 30)
#' people$curves <- curves # one row per curve
#' band <- flm_band(curves ~ group + age, people, B = 300)
#' band
#' plot(band)
#' predict(band, data.frame(group = "b", age = 30))
#'
#' if (requireNamespace("fda", quietly = TRUE)) {
#'   # heights of 39 boys and 54 girls (G x n, curves in columns)
#'   heights <- cbind(fda::growth$hgtm, fda::growth$hgtf)
#'   children <- data.frame(
#'     sex = factor(rep(c("boy", "girl"), c(39, 54)))
#'   )
#'   set.seed(1)
#'   flm_band(heights ~ sex, children, B = 500)
#' }
flm_band <- function(formula, data, level = 0.95, B = 2000, ...) {
  check_flm_settings(names(list(...)))
  options <- options_from_dots(...)
  level <- check_level(level)
  B <- check_count(B, "B")
  model <- flm_model(formula, data, options)
  fit <- flm_fit(model$y, model$x)
  fit$model <- model
  # the draws come after every check, so an error leaves R's stream as it was
  seeds <- c(wild = draw_seed(), permutation = draw_seed())
  statistics <- wild_statistics(fit, diag(ncol(model$x)), B, seeds[["wild"]],
    options)
  statistics <- cbind(apply(statistics, 1, max), statistics)
  colnames(statistics) <- c("joint", colnames(model$x))
  band <- flm_fields(fit, statistics, level)
  band$tests <- flm_tests(fit, B, seeds[["permutation"]], options)
  band$seed <- seeds
  band$options <- options
  band$call <- match.call()
  structure(band, class = "kestrova_flm_band")
}

# The settings of band_options() that flm_band() uses; the others (weights,
# calibration, screening, missing values) belong to the one-sample bands.
flm_settings <- c("chunk_size", "progress", "parallel", "verbose")

check_flm_settings <- function(given) {
  unused <- setdiff(
    intersect(given, names(formals(band_options))), flm_settings
  )
  if (length(unused) > 0) {
    abort(
      sprintf(
        "%s cannot be used with flm_band(), which takes only %s.",
        unused[1], paste(flm_settings, collapse = ", ")
      ),
      argument = unused[1]
    )
  }
  invisible(given)
}

# The response (G x n) and the design (n x p) from a formula and data.
flm_model <- function(formula, data, options) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    abort(
      "formula must have a response on its left, as in curves ~ group + age.",
      argument = "formula"
    )
  }
  if (!is.data.frame(data)) {
    abort("data must be a data frame with one row per curve.",
      argument = "data")
  }
  n <- nrow(data)
  response <- formula[[2]]
  in_data <- all(all.vars(response) %in% names(data))
  rhs <- formula_step(stats::delete.response(stats::terms(formula, data = data)))
  frame <- formula_step(
    stats::model.frame(rhs, data, na.action = stats::na.pass)
  )
  check_complete_covariates(frame)
  y <- if (in_data) {
    flm_response_rows(formula_step(eval(response, data, environment(formula))), n)
  } else {
    curves <- formula_step(eval(response, environment(formula)))
    flm_response_curves(curves, n, options)
  }
  x <- formula_step(stats::model.matrix(rhs, frame))
  check_flm_design(x)
  list(
    y = y$values, grid = y$grid, x = x, terms = rhs,
    xlevels = stats::.getXlevels(rhs, frame),
    contrasts = attr(x, "contrasts")
  )
}

# R's own errors on the way from the formula to the design (a variable not
# found, a covariate of the wrong length), as the package's.
formula_step <- function(code) {
  tryCatch(code, error = function(e) {
    if (inherits(e, "kestrova_error")) {
      stop(e)
    }
    abort(
      sprintf(
        "formula and data do not give a model: %s",
        sub("\\.?\\s*$", ".", conditionMessage(e))
      ),
      argument = "formula"
    )
  })
}

check_complete_covariates <- function(frame) {
  missing <- !stats::complete.cases(frame)
  if (any(missing)) {
    abort(
      sprintf(
        paste(
          "%d of the %d rows of data have missing covariates; drop them and",
          "their curves first, e.g. keep <- complete.cases(data[vars])."
        ),
        sum(missing), length(missing)
      ),
      class = "data", argument = "data"
    )
  }
  invisible(frame)
}

# A response held in data: a matrix with one row per curve.
flm_response_rows <- function(rows, n) {
  if (!is.matrix(rows) || !is.numeric(rows) || nrow(rows) != n) {
    abort(
      sprintf(
        paste(
          "The response in data must be a numeric matrix column with one row",
          "for each of the %d curves."
        ),
        n
      ),
      class = "data", argument = "formula"
    )
  }
  columns <- colnames(rows)
  grid <- suppressWarnings(as.numeric(columns))
  if (is.null(columns) || anyNA(grid)) {
    grid <- seq_len(ncol(rows))
  }
  flm_finite(list(values = t(unclass(rows)), grid = grid))
}

# A response from the formula's environment: anything as_curves() takes.
flm_response_curves <- function(curves, n, options) {
  curves <- do.call(as_curves, c(list(curves), options$reading), quote = TRUE)
  values <- curves_matrix(curves)
  if (ncol(values) != n) {
    abort(
      sprintf(
        "The response has %d curves but data has %d rows; give one row per curve.",
        ncol(values), n
      ),
      class = "data", argument = "formula"
    )
  }
  flm_finite(list(values = values, grid = curve_grid(curves)))
}

flm_finite <- function(y) {
  if (!all(is.finite(y$values))) {
    abort(
      "The response curves must have finite values everywhere.",
      class = "data", argument = "formula"
    )
  }
  dimnames(y$values) <- NULL
  y
}

check_flm_design <- function(x) {
  p <- ncol(x)
  n <- nrow(x)
  if (n < p + 5) {
    abort(
      sprintf(
        "The model has %d coefficients and needs at least %d curves, not %d.",
        p, p + 5, n
      ),
      class = "data", argument = "data"
    )
  }
  qr <- qr(x)
  if (qr$rank < p) {
    aliased <- colnames(x)[qr$pivot[seq.int(qr$rank + 1, p)]]
    abort(
      sprintf(
        "The design is rank deficient: %s %s aliased with other columns.",
        paste0("`", aliased, "`", collapse = ", "),
        if (length(aliased) > 1) "are" else "is"
      ),
      class = "data", argument = "formula"
    )
  }
  invisible(x)
}

# Least squares at every grid point: t(y) is n x G, one QR for all.
flm_fit <- function(y, x) {
  qr <- qr(x)
  p <- ncol(x)
  coefficients <- qr.coef(qr, t(y))
  residuals <- t(y) - qr.fitted(qr, t(y))
  df <- nrow(x) - p
  variance <- colSums(residuals^2) / df
  unscaled <- chol2inv(qr.R(qr))
  list(
    x = x, qr = qr, coefficients = coefficients, residuals = residuals,
    df = df, variance = variance, unscaled = unscaled,
    # rows of (X'X)^-1 X': the coefficients of any response
    hat = unscaled %*% t(x)
  )
}

# The largest studentized deviation over the grid of every linear
# combination (rows of `combinations`) of the coefficients, for each of
# B wild-bootstrap replicates of the residuals (B x rows).
wild_statistics <- function(fit, combinations, B, seed, options) {
  n <- nrow(fit$x)
  plan <- list(
    B = B, type = "wild", remote = TRUE, block = weight_block_size(n),
    draw = sign_stream(n, seed)
  )
  residuals <- fit$residuals
  run_flm_replicates(plan, fit, combinations, options, function(signs, i) {
    outer(signs[, i], residuals[i, ])
  })
}

# draw(size, first) of the signs of `n` curves from `seed`: one Rademacher
# sign per curve and replicate, from dqrng streams as the weights are.
sign_stream <- function(n, seed) {
  force(n)
  force(seed)
  generate <- function(n, rows) {
    matrix(ifelse(dqrng::dqrunif(n * rows) < 0.5, -1, 1), rows, n,
      byrow = TRUE)
  }
  function(size, first) draw_stream_rows(n, generate, seed, first, size)
}

# draw(size, first) of random permutations of `n` curves from `seed`.
shuffle_stream <- function(n, seed) {
  force(n)
  force(seed)
  generate <- function(n, rows) {
    u <- matrix(dqrng::dqrunif(n * rows), rows, n, byrow = TRUE)
    t(apply(u, 1, order))
  }
  function(size, first) draw_stream_rows(n, generate, seed, first, size)
}

run_flm_replicates <- function(plan, fit, combinations, options, error_of) {
  G <- ncol(fit$residuals)
  n <- nrow(fit$x)
  chunk_size <- replicate_chunk_size(
    options$chunk_size, n, G, plan$B, plan$block,
    steps = 2^22 / max(1, ncol(fit$x))
  )
  run_replicates(
    plan,
    chunk_size = chunk_size,
    statistic = refit_statistic_of(fit, combinations, error_of),
    progress = options$progress, parallel = options$parallel,
    verbose = options$verbose, data_size = 8 * length(fit$residuals)
  )
}

# statistic(draws) of a chunk: each replicate's errors e*_i (chunk x G for
# curve i, from error_of(draws, i)) are fitted by least squares, giving the
# coefficients D = (X'X)^-1 X' e* and residuals e* - X D, and for every
# combination c the largest |c'D(t)| / sqrt(c'(X'X)^-1 c sigma*^2(t)) over
# the grid. The sums run curve after curve and coefficient after
# coefficient, one IEEE operation per term and no matrix product, so a
# replicate's statistic does not depend on the chunk it is in.
refit_statistic_of <- function(fit, combinations, error_of) {
  x <- fit$x
  hat <- fit$hat
  df <- fit$df
  variances <- rowSums((combinations %*% fit$unscaled) * combinations)
  force(error_of)
  function(draws) {
    n <- nrow(x)
    p <- ncol(x)
    errors <- lapply(seq_len(n), function(i) error_of(draws, i))
    deviations <- lapply(seq_len(p), function(j) {
      total <- hat[j, 1] * errors[[1]]
      for (i in seq_len(n)[-1]) total <- total + hat[j, i] * errors[[i]]
      total
    })
    squares <- 0
    for (i in seq_len(n)) {
      residual <- errors[[i]]
      for (j in seq_len(p)) residual <- residual - x[i, j] * deviations[[j]]
      squares <- squares + residual^2
    }
    variance <- squares / df
    largest <- lapply(seq_len(nrow(combinations)), function(k) {
      estimate <- combination_of(deviations, combinations[k, ])
      z <- abs(estimate) / sqrt(variances[k] * variance)
      z[is.nan(z)] <- 0
      largest_deviation(z, by = "row")
    })
    matrix(unlist(largest), ncol = length(largest))
  }
}

# sum_j c_j D_j over the coefficients with c_j other than zero, in order.
combination_of <- function(deviations, coefficients) {
  used <- which(coefficients != 0)
  if (length(used) == 0) {
    return(0 * deviations[[1]])
  }
  total <- coefficients[used[1]] * deviations[[used[1]]]
  for (j in used[-1]) total <- total + coefficients[j] * deviations[[j]]
  total
}

# The bands of the coefficients from the bootstrap maxima.
flm_fields <- function(fit, statistics, level) {
  names <- colnames(fit$x)
  coefficients <- t(fit$coefficients)
  se <- sqrt(outer(fit$variance, diag(fit$unscaled)))
  dimnames(coefficients) <- dimnames(se) <- list(NULL, names)
  calibration <- list(level = level, se = 0)
  critical <- apply(statistics, 2, select_order_statistic, level = level)
  errors <- apply(statistics, 2, critical_se, calibration = calibration)
  joint <- critical[["joint"]]
  list(
    grid = fit$model$grid, coefficients = coefficients, se = se,
    lower = coefficients - joint * se, upper = coefficients + joint * se,
    critical_value = joint, critical_se = errors[["joint"]],
    coefficient_critical = critical[names],
    coefficient_critical_se = errors[names],
    excludes_zero = abs(coefficients) / se > joint,
    statistics = statistics, level = level, B = nrow(statistics),
    n = nrow(fit$x), df_residual = fit$df,
    fitted = fit$model$y - t(fit$residuals), residuals = t(fit$residuals),
    sigma = sqrt(fit$variance), design = fit$x, unscaled = fit$unscaled,
    model_terms = fit$model$terms, xlevels = fit$model$xlevels,
    contrasts = fit$model$contrasts
  )
}

# The global test (all coefficients but the intercept) and one test per
# term, each by Freedman-Lane permutation of the reduced model's residuals.
flm_tests <- function(fit, B, seed, options) {
  x <- fit$x
  assign <- attr(x, "assign")
  labels <- attr(fit$model$terms, "term.labels")
  sets <- c(
    list(global = which(assign != 0)),
    stats::setNames(lapply(seq_along(labels), function(k) which(assign == k)),
      labels)
  )
  sets <- sets[lengths(sets) > 0]
  if (length(labels) == 1) {
    sets <- sets["global"]
  }
  plan <- list(
    B = B, type = "permutation", remote = TRUE,
    block = weight_block_size(nrow(x)), draw = shuffle_stream(nrow(x), seed)
  )
  rows <- lapply(names(sets), function(name) {
    freedman_lane_test(fit, sets[[name]], plan, options)
  })
  data.frame(
    term = names(sets),
    statistic = vapply(rows, function(r) r$statistic, numeric(1)),
    p_value = vapply(rows, function(r) r$p_value, numeric(1)),
    p_value_se = vapply(rows, function(r) r$se, numeric(1)),
    row.names = NULL
  )
}

# The test of the coefficients `columns` being zero: the residuals of the
# model without them, permuted, make the replicates' errors; under the
# reduced model the full fit's coefficients of the columns are then those
# of the permuted residuals.
freedman_lane_test <- function(fit, columns, plan, options) {
  reduced <- fit$x[, -columns, drop = FALSE]
  y <- t(fit$model$y)
  residuals <- if (ncol(reduced) == 0) y else qr.resid(qr(reduced), y)
  combinations <- diag(ncol(fit$x))[columns, , drop = FALSE]
  statistics <- run_flm_replicates(plan, fit, combinations, options,
    function(order, i) residuals[order[, i], , drop = FALSE])
  statistics <- apply(statistics, 1, max)
  se <- sqrt(outer(fit$variance, diag(fit$unscaled)[columns]))
  observed <- max(abs(t(fit$coefficients[columns, , drop = FALSE])) / se)
  c(list(statistic = observed),
    band_p_value(statistics, observed, list(level = NA)))
}
