# Screening the curves of a sample: the robust statistics against literal
# references, the Gaussian method's leave-one-out deviations and p-values,
# adjustment, flags with their kind and place, the verb's inputs, errors and
# methods, and curves set aside.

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


# The robust statistics, written out: pointwise median and MAD by sorting,
# the floor, the largest absolute standardized value and the root mean
# square of the standardized increments, by loops.
ref_median <- function(v) {
  v <- sort(v)
  m <- length(v)
  if (m %% 2 == 1) v[(m + 1) / 2] else (v[m / 2] + v[m / 2 + 1]) / 2
}
ref_standardize <- function(x, ridge) {
  G <- nrow(x)
  n <- ncol(x)
  center <- scale <- numeric(G)
  for (k in seq_len(G)) {
    center[k] <- ref_median(x[k, ])
    scale[k] <- 1.4826 * ref_median(abs(x[k, ] - center[k]))
  }
  floor <- max(max(0.25, min(1, 5 / n)) * ref_median(scale), ridge)
  z <- x
  for (k in seq_len(G)) {
    for (u in seq_len(n)) {
      z[k, u] <- (x[k, u] - center[k]) / max(scale[k], floor)
    }
  }
  z
}
ref_robust_statistics <- function(x, ridge) {
  z <- ref_standardize(x, ridge)
  increments <- x[-1, , drop = FALSE]
  for (k in seq_len(nrow(x) - 1)) {
    increments[k, ] <- x[k + 1, ] - x[k, ]
  }
  dz <- ref_standardize(increments, ridge)
  magnitude <- shape <- numeric(ncol(x))
  for (u in seq_len(ncol(x))) {
    magnitude[u] <- max(abs(z[, u]))
    total <- 0
    for (k in seq_len(nrow(dz))) total <- total + dz[k, u]^2
    shape[u] <- sqrt(total / nrow(dz))
  }
  list(magnitude = magnitude, shape = shape)
}
# The tail-matched score of every curve: the statistic against the median
# and floored MAD of all, divided by the reach of the others' k-th largest.
ref_tail_scores <- function(v) {
  n <- length(v)
  center <- ref_median(v)
  spread <- max(1.4826 * ref_median(abs(v - center)), 0.15 * abs(center))
  score <- (v - center) / spread
  k <- max(2, ceiling(n / 10))
  light <- qnorm(1 - k / (n + 1))
  out <- numeric(n)
  for (u in seq_len(n)) {
    others <- sort(score[-u], decreasing = TRUE)
    out[u] <- score[u] * light / max(others[k], light)
  }
  out
}

test_that("the robust statistics and scores match their literal references", {
  x <- with_seed(11, smooth_curves(12, G = 9))
  cases <- list(
    plain = x,
    # a flat stretch: the floor holds the scale up there
    flat = rbind(matrix(1, 3, 12), x),
    shifted = cbind(x[, 1:11], x[, 12] + 50),
    few = x[, 1:5]
  )
  for (name in names(cases)) {
    y <- cases[[name]]
    got <- kestrova:::robust_screening(y, 1e-8)
    expected <- ref_robust_statistics(y, 1e-8)
    expect_equal(got$magnitude, expected$magnitude, tolerance = 1e-12, label = name)
    expect_equal(got$shape, expected$shape, tolerance = 1e-12, label = name)
    score <- pmax(ref_tail_scores(expected$magnitude), ref_tail_scores(expected$shape))
    expect_equal(got$score, score, tolerance = 1e-12, label = name)
    expect_equal(got$p_value, pmin(1, 2 * pt(score, 5, lower.tail = FALSE)),
                 tolerance = 1e-12, label = name)
  }
})

test_that("screen_curves() flags a shift, a peak and a shape, and says which and where", {
  x <- with_seed(12, smooth_curves(30, G = 40))
  colnames(x) <- paste0("c", 1:30)
  spread <- apply(x, 1, stats::sd)
  x[, 3] <- x[, 3] + 8 * spread
  x[20:22, 7] <- x[20:22, 7] + 6 * spread[20:22]
  grid <- seq(0, 1, length.out = 40)
  x[, 11] <- rowMeans(x) + 1.5 * spread * sin(12 * pi * grid)
  screened <- screen_curves(x, grid = grid)
  expect_s3_class(screened, "kestrova_screening")
  curves <- screened$curves
  expect_identical(curves$curve[curves$outlier], c("c3", "c7", "c11"))
  expect_identical(curves$kind[curves$outlier], c("magnitude", "magnitude", "shape"))
  expect_true(curves$at[7] >= grid[19] && curves$at[7] <= grid[23])
  expect_true(curves$from[7] <= curves$at[7] && curves$at[7] <= curves$to[7])
  expect_true(all(is.na(curves$kind[!curves$outlier])))
  expect_equal(curves$p_adjusted, stats::p.adjust(curves$p_value, "holm"))
  expect_false(any(curves$close))
  # no random numbers: the seed is untouched and irrelevant
  set.seed(1)
  before <- .Random.seed
  again <- screen_curves(x, grid = grid)
  expect_identical(.Random.seed, before)
  expect_identical(again$curves, curves)
  # another adjustment and level are one setting away
  none <- screen_curves(x, level = 0.99, adjust = "none", grid = grid)
  expect_identical(none$curves$outlier, none$curves$p_value <= 0.01)
})

test_that("screen_curves() reads what as_curves() reads", {
  x <- with_seed(13, smooth_curves(8, G = 6))
  x[, 2] <- x[, 2] + 40
  colnames(x) <- paste0("s", 1:8)
  expected <- screen_curves(x)$curves$outlier
  long <- data.frame(
    id = rep(colnames(x), each = 6), t = rep(1:6, 8), y = as.vector(x)
  )
  inputs <- list(
    matrix = list(x),
    data_frame = list(as.data.frame(x)),
    long = list(long, id = "id", arg = "t", value = "y"),
    ts = list(stats::ts(x))
  )
  for (name in names(inputs)) {
    got <- do.call(screen_curves, inputs[[name]])
    expect_identical(unname(got$curves$outlier), expected, label = name)
  }
  skip_if_not_installed("fda")
  basis <- fda::create.bspline.basis(c(1, 6), nbasis = 6)
  fd <- fda::Data2fd(1:6, x, basis)
  got <- screen_curves(fd, grid = 1:6)
  expect_identical(got$curves$curve[got$curves$outlier], "s2")
})

test_that("screen_curves() errors name the argument at fault", {
  x <- with_seed(14, smooth_curves(8, G = 6))
  cases <- list(
    list(args = list(x, level = 1.5), class = "kestrova_error_argument", argument = "level"),
    list(args = list(x, method = "depth"), class = "kestrova_error_argument", argument = "method"),
    list(args = list(x, adjust = "tukey"), class = "kestrova_error_argument", argument = "adjust"),
    list(args = list(x, colour = 2), class = "kestrova_error_argument", argument = "colour"),
    list(args = list(x[, 1:4]), class = "kestrova_error_data", argument = "curves"),
    list(args = list(x, transform = "log"), class = "kestrova_error_data", argument = "transform")
  )
  set.seed(2)
  before <- .Random.seed
  for (case in cases) {
    err <- expect_error(do.call(screen_curves, case$args), class = case$class)
    expect_identical(err$argument, case$argument)
  }
  expect_identical(.Random.seed, before)
})

test_that("print(), summary(), plot() and autoplot() of a screening", {
  x <- matrix(datasets::nottem, nrow = 12, dimnames = list(month.abb, 1920:1939))
  x[, 3] <- x[, 3] + 30
  screened <- screen_curves(x)
  expect_snapshot(print(screened))
  expect_snapshot(print(summary(screened)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(screened), screened)
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::ggplot_build(ggplot2::autoplot(screened)), "ggplot_built")
})

test_that("the Gaussian method: reproducible, chunk-free, p-values never below 1 / (1 + R n)", {
  x <- with_seed(2, smooth_curves(10, G = 12))
  x[, 4] <- x[, 4] + 8 * apply(x, 1, stats::sd)
  one <- with_seed(3, screen_curves(x, method = "gaussian", screening_replicates = 300))
  again <- with_seed(3, screen_curves(
    x, method = "gaussian", screening_replicates = 300, chunk_size = 7
  ))
  expect_identical(one$curves$p_value, again$curves$p_value)
  expect_true(all(one$curves$p_value >= 1 / (1 + 300 * 10)))
  expect_identical(which(one$curves$outlier), 4L)
  expect_identical(which.min(one$curves$p_value), 4L)
  # the band's screening is the verb's
  band <- with_seed(3, prediction_band(
    x, B = 200, screening = TRUE, screening_method = "gaussian",
    screening_replicates = 300
  ))
  expect_identical(unname(which(band$outlier)), 4L)
  expect_identical(band$adjust, "holm")
  expect_equal(unname(band$p_adjusted), stats::p.adjust(band$p_value, "holm"))
})

test_that("flags within Monte Carlo error of the cutoff are marked close", {
  result <- list(p_value = c(0.004, 0.02, 0.5), p_se = c(0.001, 0.001, 0.01))
  adjusted <- stats::p.adjust(result$p_value, "holm")
  # 0.012 is 0.038 below the cutoff, 0.04 is 0.01 below (error 0.002)
  expect_identical(kestrova:::near_cutoff(result, adjusted, 0.95), c(FALSE, FALSE, FALSE))
  result$p_value[2] <- 0.0245
  adjusted <- stats::p.adjust(result$p_value, "holm")
  expect_identical(kestrova:::near_cutoff(result, adjusted, 0.95), c(FALSE, TRUE, FALSE))
  expect_false(any(kestrova:::near_cutoff(
    list(p_value = adjusted, p_se = c(0, 0, 0)), adjusted, 0.95
  )))
})

test_that("print() and summary() of a screened band report the flags", {
  x <- with_seed(4, smooth_curves(10, G = 12))
  x[, 2] <- x[, 2] + 8 * apply(x, 1, stats::sd)
  colnames(x) <- letters[1:10]
  band <- with_seed(5, prediction_band(x, B = 200, screening = TRUE))
  expect_s3_class(band$screening, "kestrova_screening")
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
  set_aside <- with_seed(7, confidence_band(wild, B = 200, exclude_outliers = TRUE))
  expect_identical(set_aside$excluded, "c3")
  expect_identical(set_aside$n, 15L)
  expect_false("c3" %in% colnames(set_aside$curves))
  # the band of the rest is as narrow as the band of the clean curves
  expect_lt(max(set_aside$upper - set_aside$lower), 2 * max(plain$upper - plain$lower))
  printed <- paste(utils::capture.output(print(set_aside)), collapse = "\n")
  expect_match(printed, "1 curve set aside as outlier before the band was built: c3", fixed = TRUE)
  pred <- with_seed(7, prediction_band(wild, B = 200, exclude_outliers = TRUE))
  expect_identical(pred$excluded, "c3")
  diff <- with_seed(7, difference_band(
    wild[, 1:8], x[, 9:16], B = 200, exclude_outliers = TRUE
  ))
  expect_identical(diff$excluded, list(curves1 = "c3", curves2 = character(0)))
  # the Gaussian method too
  gauss <- with_seed(7, confidence_band(
    wild, B = 200, exclude_outliers = TRUE, screening_method = "gaussian",
    screening_replicates = 300
  ))
  expect_identical(gauss$excluded, "c3")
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

test_that("exclude_outliers sets aside the most extreme curve first and says when it stops", {
  x <- with_seed(8, matrix(stats::rnorm(60), 10, 6))
  colnames(x) <- letters[1:6]
  x[, 1] <- x[, 1] + 65
  x[, 2] <- x[, 2] + 3650
  for (method in c("robust", "gaussian")) {
    expect_warning(
      band <- with_seed(9, confidence_band(
        x, B = 200, exclude_outliers = TRUE, screening_method = method,
        screening_replicates = 300
      )),
      class = "kestrova_warning_exclusion"
    )
    # the wilder curve goes first; the milder one stays, with a warning
    expect_identical(band$excluded, "b", label = method)
    expect_identical(band$n, 5L)
  }
  warning <- tryCatch(
    with_seed(9, confidence_band(x[, -2], B = 200, exclude_outliers = TRUE)),
    kestrova_warning_exclusion = function(w) w
  )
  expect_identical(warning$kept, "a")
  expect_identical(warning$argument, "exclude_outliers")
  expect_match(conditionMessage(warning), "at least 5 curves", fixed = TRUE)
})
