# The user's own weights, block and stratified weights, and the check for
# serially dependent curves.

# Curves in time order: a functional autoregression with coefficient `rho`.
ar_curves <- function(n, rho, G = 12) {
  x <- smooth_curves(n + 30, G = G) - true_mean(G)
  for (i in 2:(n + 30)) x[, i] <- rho * x[, i - 1] + x[, i]
  x[, 31:(n + 30)] + true_mean(G)
}

# Literal moving-block counts from the drawn block starts.
ref_block_weights <- function(n, B, l, starts) {
  k <- ceiling(n / l)
  w <- matrix(0, B, n)
  for (b in seq_len(B)) {
    taken <- 0
    for (j in seq_len(k)) {
      for (i in seq_len(l)) {
        taken <- taken + 1
        if (taken <= n) {
          # circular: after curve n comes curve 1
          u <- (starts[(b - 1) * k + j] + i - 2) %% n + 1
          w[b, u] <- w[b, u] + 1
        }
      }
    }
  }
  w / n
}

# Counts the warnings of class `class` while evaluating `code`.
count_warnings <- function(code, class = "kestrova_warning_dependence") {
  seen <- list()
  value <- withCallingHandlers(code, warning = function(w) {
    seen[[length(seen) + 1]] <<- w
    invokeRestart("muffleWarning")
  })
  list(
    value = value, warnings = seen,
    n = sum(vapply(seen, inherits, logical(1), class))
  )
}

test_that("the bands use the user's weight rows exactly, in every chunking", {
  x <- with_seed(1, smooth_curves(9, G = 7))
  w <- with_seed(2, bootstrap_weights(9, 23, "bayesian"))
  for (chunk in c(1, 5, 23)) {
    conf <- without_calibration_warnings(
      confidence_band(x, B = 5, weights = w, ridge = 1e-6, chunk_size = chunk)
    )
    expect_identical(
      conf$statistics,
      kestrova:::confidence_statistics(x, rowMeans(x), w, 1e-6)
    )
    expect_identical(conf$B, 23L)
    expect_identical(conf$type, "custom")
    pred <- without_calibration_warnings(
      prediction_band(x, weights = w, ridge = 1e-6, chunk_size = chunk)
    )
    expect_identical(pred$statistics,
                     kestrova:::prediction_statistics(x, w, 1e-6))
  }
})

test_that("a function and a matrix with the same rows give the same band", {
  x <- with_seed(3, smooth_curves(11, G = 6))
  draw <- function(n, B) block_weights(n, B, 3)
  for (fn in band_fns) {
    from_function <- with_seed(4, fn(x, B = 30, weights = draw,
                                     chunk_size = 7))
    from_matrix <- without_calibration_warnings(
      fn(x, weights = with_seed(4, draw(11, 30)))
    )
    expect_identical(band_values(from_function), band_values(from_matrix))
    # the function is called with the number of curves and B
    seen <- NULL
    spy <- function(n, B) {
      seen <<- c(n, B)
      matrix(1 / n, B, n)
    }
    without_calibration_warnings(fn(x, B = 40, weights = spy))
    expect_identical(seen, c(11L, 40L))
  }
})

test_that("bad user weights get the compiled check's verdict as an error, naming the row", {
  x <- with_seed(5, smooth_curves(3, G = 4))
  shape <- paste(
    "weights must be a numeric matrix with one row per replicate and",
    "3 columns, one per curve."
  )
  sign <- "weights must be finite and nonnegative (row "
  total <- "Each row of weights must sum to one (row "
  cases <- list(
    list(matrix(1 / 3, 2, 4), shape),
    list(c(1 / 3, 1 / 3, 1 / 3), shape),
    list(matrix("a", 1, 3), shape),
    list(rbind(c(0.5, 0.5, 0), c(-0.5, 1, 0.5)), sign),
    list(rbind(c(NA, 0.5, 0.5)), sign),
    list(rbind(c(Inf, 0, 0)), sign),
    list(rbind(c(0.5, 0.5, 2^-26)), total),
    list(rbind(c(0.5, 0.5, 0), c(0.2, 0.2, 0.2)), total),
    # an earlier bad sum decides over a later negative entry
    list(rbind(c(0.2, 0.2, 0.2), c(-1, 1, 1)), total)
  )
  for (case in cases) {
    for (fn in band_fns) {
      expect_error(fn(x, weights = case[[1]]), case[[2]], fixed = TRUE,
                   class = "kestrova_error_weights")
      expect_error(fn(x, weights = function(n, B) case[[1]]), case[[2]],
                   fixed = TRUE, class = "kestrova_error_weights")
    }
  }
  # rows the compiled statistics accept are accepted
  x <- with_seed(5, smooth_curves(5, G = 4))
  near <- rbind(c(0.25, 0.25, 0.25, 0.25, 2^-27), c(0, 1, 0, 0, 0))
  expect_identical(
    suppressWarnings(
      confidence_band(x, weights = near, ridge = 1, level = 0.4),
      classes = "kestrova_warning_calibration"
    )$statistics,
    kestrova:::confidence_statistics(x, rowMeans(x), near, 1)
  )
})

test_that("block weights count whole blocks of consecutive curves", {
  cases <- data.frame(
    n = c(10, 10, 7, 12, 5, 1),
    B = c(6, 4, 9, 3, 5, 2),
    l = c(3, 1, 7, 4, 2, 1)
  )
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    B <- cases$B[i]
    l <- cases$l[i]
    w <- with_seed(i, block_weights(n, B, l))
    starts <- with_seed(
      i, sample.int(n, ceiling(n / l) * B, replace = TRUE)
    )
    expect_identical(w, ref_block_weights(n, B, l, starts))
    expect_true(all(w >= 0))
    expect_equal(rowSums(w), rep(1, B))
    # drawn replicate by replicate: the first rows do not depend on B
    first <- with_seed(i, block_weights(n, 2, l))
    expect_identical(first, w[1:2, , drop = FALSE])
  }
  expect_identical(with_seed(1, block_weights(6, 3, 6)), matrix(1 / 6, 3, 6))
  # circular blocks: every curve, first and last included, has expected
  # weight 1 / n (blocks that stop at the last curve gave the ends less)
  w <- with_seed(3, block_weights(12, 20000, 5))
  expect_equal(colMeans(w), rep(1 / 12, 12), tolerance = 0.03)
})

test_that("stratified weights keep each stratum's total weight", {
  strata <- c("b", "a", "b", "c", "a", "b", "b")
  n <- length(strata)
  for (type in c("multinomial", "bayesian")) {
    w <- with_seed(7, stratified_weights(n, 40, strata, type))
    expect_true(all(w >= 0))
    for (s in unique(strata)) {
      inside <- strata == s
      expect_equal(rowSums(w[, inside, drop = FALSE]),
                   rep(sum(inside) / n, 40))
    }
    expect_identical(with_seed(7, stratified_weights(n, 3, strata, type)),
                     w[1:3, ])
  }
  # multinomial: counts drawn uniformly within the stratum, read literally
  w <- with_seed(8, stratified_weights(n, 5, strata))
  u <- with_seed(8, stats::runif(n * 5))
  members <- split(seq_len(n), strata)
  ref <- matrix(0, 5, n)
  for (b in 1:5) {
    slot <- 0
    for (s in names(members)) {
      for (i in seq_along(members[[s]])) {
        slot <- slot + 1
        size <- length(members[[s]])
        pick <- members[[s]][floor(u[(b - 1) * n + slot] * size) + 1]
        ref[b, pick] <- ref[b, pick] + 1
      }
    }
  }
  expect_identical(w, ref / n)
  # a single stratum holding every curve is an ordinary bootstrap in law;
  # one curve per stratum keeps every weight at 1 / n
  expect_identical(with_seed(1, stratified_weights(4, 3, 1:4)),
                   matrix(0.25, 3, 4))
  # the band's strata setting uses these weights (unfloored here; the
  # floored statistic against its reference: test-floor.R)
  x <- with_seed(9, smooth_curves(n, G = 5))
  band <- with_seed(10, confidence_band(x, B = 40, strata = strata,
                                        ridge = 1e-6, chunk_size = 5,
                                        scale_floor = 0))
  expect_identical(
    band$statistics,
    kestrova:::confidence_statistics(
      x, rowMeans(x), with_seed(10, stratified_weights(n, 40, strata)), 1e-6
    )
  )
  expect_identical(band$strata, strata)
})

test_that("a block band uses block weights and corrects its critical value", {
  x <- with_seed(11, ar_curves(40, 0.7))
  band <- with_seed(12, confidence_band(x, level = 0.9, B = 50,
                                        type = "block", block_length = 4,
                                        ridge = 1e-6, chunk_size = 9))
  w <- with_seed(12, block_weights(40, 50, 4))
  expected <- kestrova:::confidence_statistics(x, rowMeans(x), w, 1e-6)
  expect_identical(band$statistics, expected)
  expect_identical(band$type, "block")
  expect_identical(band$block_length, 4L)
  expect_gt(band$block_correction, 1)
  # ceiling(0.9 * 51) = 46: the rank of the quantile among B + 1
  expect_identical(band$critical_value,
                   sort(expected)[46] * band$block_correction)
  expect_equal(band$upper - band$center, band$critical_value * band$scale)
  pred <- with_seed(12, prediction_band(x, B = 50, type = "block",
                                        block_length = 4, ridge = 1e-6))
  expect_identical(pred$statistics,
                   kestrova:::prediction_statistics(x, w, 1e-6))
  expect_null(pred$block_correction)
  # the chosen block length grows with the dependence
  chosen <- function(rho) {
    with_seed(13, confidence_band(ar_curves(200, rho), B = 40,
                                  type = "block"))$block_length
  }
  expect_identical(with_seed(1, chosen(0)), 1L)
  expect_gt(with_seed(1, chosen(0.8)), with_seed(1, chosen(0.3)))
})

test_that("the correction is the share of the long-run variance blocks keep", {
  # autoregressive scores with coefficients `rho` (after the bias
  # adjustment) and variances `lambda`: l Var(block mean) / long-run
  # variance, summed over the components, from the autocovariances
  n <- 100
  cases <- list(
    list(rho = 0.6, lambda = 1, l = 10),
    list(rho = c(0.5, 0.2), lambda = c(2, 1), l = 4),
    list(rho = c(0.9, 0), lambda = c(1, 3), l = 1),
    list(rho = 0, lambda = 1, l = 5)
  )
  for (case in cases) {
    raw <- (case$rho - 1 / n) / (1 + 3 / n)
    serial <- list(n = n, rho = raw, lambda = case$lambda)
    kept <- 0
    long_run <- 0
    for (k in seq_along(case$rho)) {
      r <- case$rho[k]
      block_var <- 0
      for (i in seq_len(case$l)) {
        for (j in seq_len(case$l)) block_var <- block_var + r^abs(i - j)
      }
      kept <- kept + case$lambda[k] * block_var / case$l
      long_run <- long_run + case$lambda[k] * (1 + r) / (1 - r)
    }
    expect_equal(kestrova:::block_correction(serial, case$l),
                 1 / sqrt(kept / long_run))
  }
})

test_that("dependent curves get one dependence warning, independent none", {
  # (with fewer than about 30 curves only extreme dependence reaches the
  # strict threshold); curves named by consecutive years are plausibly in
  # time order, so they are tested
  years <- function(n) as.character(1950 + seq_len(n))
  for (n in c(40, 60)) {
    dependent <- with_seed(14, ar_curves(n, 0.97))
    independent <- with_seed(14, smooth_curves(n, G = 12))
    colnames(dependent) <- colnames(independent) <- years(n)
    for (fn in band_fns) {
      for (type in c("multinomial", "bayesian")) {
        seen <- count_warnings(with_seed(1, fn(dependent, B = 40, type = type)))
        expect_identical(seen$n, 1L)
        w <- seen$warnings[[1]]
        expect_s3_class(w, "kestrova_warning")
        expect_match(conditionMessage(w), 'type = "block"', fixed = TRUE)
        expect_lt(w$p_value, 0.001)
        expect_gt(w$autocorrelation, 0.5)
        expect_true(w$component %in% 1:3)
        expect_warning(
          with_seed(1, list(
            fn(independent, B = 40, type = type),
            fn(dependent, B = 40, type = type, dependence_check = FALSE),
            fn(dependent, B = 40, type = "block"),
            fn(dependent, weights = matrix(1 / n, 40, n)),
            fn(dependent, B = 40, strata = rep(1:2, length.out = n),
               dependence_check = FALSE),
            fn(unname(dependent), B = 40, type = type)
          )),
          regexp = NA
        )
      }
    }
  }
  # strata resample within groups: curves grouped in strata are not a
  # series, so there is no check
  seen <- count_warnings(
    with_seed(1, confidence_band(dependent, B = 40, strata = rep(1:2, 30)))
  )
  expect_identical(seen$n, 0L)
  for (n in c(10, 20)) {
    expect_warning(
      suppressWarnings(
        with_seed(1, confidence_band(smooth_curves(n, G = 12), B = 40)),
        classes = "kestrova_warning_calibration"
      ),
      regexp = NA
    )
  }
  # unnamed curves are tested in no order; named by years they are tested
  # in the order of the years, whatever their order in the data
  shuffled <- dependent[, with_seed(2, sample.int(60))]
  expect_warning(
    suppressWarnings(
      with_seed(1, confidence_band(unname(shuffled), B = 40)),
      classes = "kestrova_warning_calibration"
    ),
    regexp = NA
  )
  seen <- count_warnings(with_seed(1, confidence_band(shuffled, B = 40)))
  expect_identical(seen$n, 1L)
  expect_match(
    conditionMessage(seen$warnings[[which(vapply(
      seen$warnings, inherits, logical(1), "kestrova_warning_dependence"
    ))]]),
    'use type = "block" with the curves sorted by their years;',
    fixed = TRUE
  )
})

test_that("settings for blocks and strata are checked", {
  x <- with_seed(15, smooth_curves(6, G = 4))
  cases <- list(
    list(list(block_length = 2), 'block_length needs type = "block".'),
    list(list(type = "block", block_length = 0),
         "block_length must be a single whole number of at least 1."),
    list(list(type = "block", block_length = 2.5),
         "block_length must be a single whole number of at least 1."),
    list(list(type = "block", block_length = 7), paste(
      "block_length must be a single whole number between 1 and 6,",
      "the number of curves."
    )),
    list(list(type = "block", strata = rep(1:2, 3)),
         'strata needs type = "multinomial" or "bayesian" and no weights.'),
    list(list(weights = matrix(1 / 6, 2, 6), strata = rep(1:2, 3)),
         'strata needs type = "multinomial" or "bayesian" and no weights.'),
    list(list(strata = 1:5), paste(
      "strata must be a vector or factor of 6 values without missing",
      "values, one per curve."
    )),
    list(list(strata = c(1:5, NA)), paste(
      "strata must be a vector or factor of 6 values without missing",
      "values, one per curve."
    )),
    list(list(dependence_check = NA), "dependence_check must be TRUE or FALSE.")
  )
  for (case in cases) {
    for (fn in band_fns) {
      set.seed(1)
      before <- .Random.seed
      expect_error(do.call(fn, c(list(x, B = 5), case[[1]])), case[[2]],
                   fixed = TRUE, class = "kestrova_error")
      expect_identical(.Random.seed, before)
    }
  }
})
