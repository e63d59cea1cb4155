# Screening the curves of a sample: leave-one-out deviations, p-values
# against the reference, adjustment, flags, and curves set aside.

# Leave-one-out deviation of curve u, written out: the other curves' mean
# and standard deviation (divisor n - 1) at every grid point, by loops.
ref_loo_deviation <- function(x, u, ridge) {
  others <- x[, -u, drop = FALSE]
  largest <- 0
  for (k in seq_len(nrow(x))) {
    m <- 0
    for (v in seq_len(ncol(others))) m <- m + others[k, v]
    m <- m / ncol(others)
    s <- 0
    for (v in seq_len(ncol(others))) s <- s + (others[k, v] - m)^2
    s <- max(sqrt(s / ncol(others)), ridge)
    largest <- max(largest, abs(x[k, u] - m) / s)
  }
  largest
}

test_that("leave-one-out deviations measure each curve against the others", {
  x <- with_seed(1, smooth_curves(9, G = 7))
  cases <- list(
    plain = x,
    # a wild curve: the others' spread is recomputed, not cancelled away
    wild = cbind(x[, 1:8], x[, 9] + 1e6),
    ties = cbind(x[, 1:7], x[, 7], x[, 7])
  )
  for (name in names(cases)) {
    y <- cases[[name]]
    got <- kestrova:::loo_deviations(y, 1e-8)
    expected <- vapply(seq_len(ncol(y)), ref_loo_deviation, numeric(1), x = y, ridge = 1e-8)
    expect_equal(got, expected, tolerance = 1e-9, label = name)
  }
  # the compiled statistic with weight 1 / (n - 1) on the others, 0 on u,
  # measures the same thing (divisor n - 1 there is the weights' own)
  w <- matrix(1 / 8, 9, 9)
  diag(w) <- 0
  compiled <- diag(kestrova:::prediction_statistics(x, w, 1e-8))
  expect_equal(kestrova:::loo_deviations(x, 1e-8), compiled, tolerance = 1e-12)
})

test_that("screening p-values: reproducible, chunk-free, never below 1 / (1 + R n)", {
  x <- with_seed(2, smooth_curves(10, G = 12))
  x[, 4] <- x[, 4] + 8 * apply(x, 1, stats::sd)
  band <- with_seed(3, prediction_band(x, B = 200, screening_replicates = 300))
  again <- with_seed(3, prediction_band(x, B = 200, screening_replicates = 300, chunk_size = 7))
  expect_identical(band$p_value, again$p_value)
  expect_true(all(band$p_value >= 1 / (1 + 300 * 10)))
  # the shifted curve is flagged after Holm, with the smallest p-value
  expect_identical(unname(which(band$outlier)), 4L)
  expect_identical(unname(which.min(band$p_value)), 4L)
  expect_identical(band$adjust, "holm")
  expect_equal(band$p_adjusted, stats::p.adjust(band$p_value, "holm"))
  # the unadjusted p-values stay; another method is one setting away
  none <- with_seed(3, prediction_band(
    x, B = 200, screening_replicates = 300, adjust = "none"
  ))
  expect_identical(none$p_value, band$p_value)
  expect_identical(none$outlier, none$p_value <= 0.05)
  expect_error(
    prediction_band(x, adjust = "tukey"), class = "kestrova_error_argument"
  )
  # leaving the band is kept apart from being flagged
  expect_type(band$outside, "logical")
  off <- with_seed(3, prediction_band(x, B = 200, screening = FALSE))
  expect_true(all(is.na(off$p_value)))
  expect_identical(off$screened, "no")
  expect_identical(band$screened, "yes")
  # by default, bands of more than 10,000 curves are not screened, and say so
  many <- with_seed(5, matrix(stats::rnorm(4 * 10001), 4))
  large <- with_seed(3, prediction_band(many, B = 50))
  expect_identical(large$screened, "too many curves")
  expect_true(all(is.na(large$outlier)))
  expect_output(print(large), "not screened for outliers.*screening = TRUE")
  expect_false(kestrova:::screens(NULL, 10001))
  expect_true(kestrova:::screens(NULL, 10000))
  expect_true(kestrova:::screens(TRUE, 10001))
  expect_false(kestrova:::screens(FALSE, 10))
  # a band without screening still prints and plots
  expect_output(print(off), "leave the band")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(off))
  if (requireNamespace("ggplot2", quietly = TRUE)) {
    expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(off)), "ggplot_built")
  }
})

test_that("print() and summary() report adjusted flags with the method", {
  x <- with_seed(4, smooth_curves(10, G = 12))
  x[, 2] <- x[, 2] + 8 * apply(x, 1, stats::sd)
  colnames(x) <- letters[1:10]
  band <- with_seed(5, prediction_band(x, B = 200, screening_replicates = 300))
  printed <- paste(utils::capture.output(print(band)), collapse = "\n")
  expect_match(printed, "1 flagged as outlier (Holm-adjusted p-value <= 0.05): b", fixed = TRUE)
  summarised <- paste(utils::capture.output(print(summary(band))), collapse = "\n")
  expect_match(summarised, "Holm-adjusted", fixed = TRUE)
  expect_match(summarised, "p_adjusted", fixed = TRUE)
})

test_that("exclude_outliers sets a wild curve aside for every band kind", {
  x <- with_seed(6, smooth_curves(16, G = 10))
  colnames(x) <- paste0("c", 1:16)
  wild <- x
  wild[, 3] <- wild[, 3] + 1000
  plain <- with_seed(7, confidence_band(x[, -3], B = 200))
  set_aside <- with_seed(7, confidence_band(
    wild, B = 200, exclude_outliers = TRUE, screening_replicates = 300
  ))
  expect_identical(set_aside$excluded, "c3")
  expect_identical(set_aside$n, 15L)
  expect_false("c3" %in% colnames(set_aside$curves))
  # the band of the rest is as narrow as the band of the clean curves
  expect_lt(max(set_aside$upper - set_aside$lower), 2 * max(plain$upper - plain$lower))
  printed <- paste(utils::capture.output(print(set_aside)), collapse = "\n")
  expect_match(printed, "1 curve set aside as outlier before the band was built: c3", fixed = TRUE)
  pred <- with_seed(7, prediction_band(
    wild, B = 200, exclude_outliers = TRUE, screening_replicates = 300
  ))
  expect_identical(pred$excluded, "c3")
  diff <- with_seed(7, difference_band(
    wild[, 1:8], x[, 9:16], B = 200, exclude_outliers = TRUE,
    screening_replicates = 300
  ))
  expect_identical(diff$excluded, list(curves1 = "c3", curves2 = character(0)))
  # by default nothing is dropped
  kept <- with_seed(7, confidence_band(wild, B = 200))
  expect_null(kept$excluded)
  expect_identical(kept$n, 16L)
  # weights given per curve cannot follow curves set aside
  expect_error(
    confidence_band(wild, weights = bootstrap_weights(16, 50), exclude_outliers = TRUE),
    class = "kestrova_error_argument"
  )
})
