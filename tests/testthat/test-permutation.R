# difference_band()'s permutation method: the relabellings, the Welch
# max-t statistic of a relabelling, and the band and test from the same
# relabellings.

# The Welch max-t statistic of one relabelling by plain loops: `labels`
# lists the first group's curves, then the second's; every sum is formed
# curve after curve in that order, one double operation at a time.
literal_welch <- function(x, labels, n1, ridge) {
  n <- ncol(x)
  groups <- list(labels[seq_len(n1)], labels[seq.int(n1 + 1, n)])
  largest <- -Inf
  for (t in seq_len(nrow(x))) {
    means <- numeric(2)
    variances <- numeric(2)
    for (g in 1:2) {
      total <- 0
      for (u in groups[[g]]) total <- total + x[t, u]
      m <- total / length(groups[[g]])
      squares <- 0
      for (u in groups[[g]]) squares <- squares + (x[t, u] - m) * (x[t, u] - m)
      means[g] <- m
      variances[g] <- squares / (length(groups[[g]]) - 1)
    }
    scale <- sqrt(variances[1] / n1 + variances[2] / (n - n1))
    if (scale < ridge) scale <- ridge
    value <- abs(means[1] - means[2]) / scale
    if (value > largest) largest <- value
  }
  largest
}

test_that("a relabelling's statistic is the literal Welch max-t, in any chunk", {
  x <- with_seed(1, smooth_curves(11, G = 7))
  # a large offset: the variances come from deviations, not from squares
  x[2, ] <- x[2, ] + 1e6
  n1 <- 6L
  draw <- kestrova:::relabelling_stream(11L, n1, 77L)
  labels <- draw(30, 1)
  statistic <- kestrova:::permutation_statistic_of(x, n1, 1e-8)
  whole <- statistic(labels)
  literal <- vapply(seq_len(nrow(labels)), function(j) {
    literal_welch(x, labels[j, ], n1, 1e-8)
  }, numeric(1))
  expect_identical(whole, literal)
  # the same relabellings in chunks of 1 and 7 rows, drawn by range
  for (size in c(1, 7)) {
    starts <- seq.int(1, 30, by = size)
    chunked <- unlist(lapply(starts, function(first) {
      statistic(draw(min(size, 31 - first), first))
    }))
    expect_identical(chunked, whole, label = paste("chunks of", size))
  }
  # the ridge floors the scale: equal curves in both groups give 0, not NaN
  flat <- matrix(1, 3, 11)
  expect_identical(
    kestrova:::permutation_statistic_of(flat, n1, 0.5)(labels[1:2, ]),
    c(0, 0)
  )
})

test_that("relabellings split the curves at random and do not depend on how they are asked for", {
  n <- 210L
  n1 <- 70L
  draw <- kestrova:::relabelling_stream(n, n1, 5L)
  block <- kestrova:::weight_block_size(n)
  all <- draw(2 * block + 5, 1)
  # every row: the first group's curves in order, then the second's, a
  # permutation of all curves
  for (j in c(1, block, block + 1, nrow(all))) {
    row <- all[j, ]
    expect_identical(sort(row), seq_len(n))
    expect_false(is.unsorted(row[seq_len(n1)]))
    expect_false(is.unsorted(row[-seq_len(n1)]))
  }
  # across the blocks' streams, in pieces and out of order
  pieces <- rbind(
    draw(block - 3, 1), draw(10, block - 2), draw(nrow(all) - block - 7, block + 8)
  )
  expect_identical(pieces, all)
  expect_identical(draw(4, block + 1), all[block + 1:4, ])
  # another seed, other relabellings; the user's dqrng state is kept
  dqrng::dqset.seed(3)
  before <- dqrng::dqrunif(1)
  dqrng::dqset.seed(3)
  other <- kestrova:::relabelling_stream(n, n1, 6L)(5, 1)
  expect_identical(dqrng::dqrunif(1), before)
  expect_false(identical(other, all[1:5, ]))
  # each curve goes to the first group in about n1 / n of the relabellings
  share <- tabulate(all[, seq_len(n1)], n) / nrow(all)
  expect_lt(max(abs(share - n1 / n)), 0.12)
})

test_that("the permutation band is the same for every chunk size and with future workers", {
  skip_if_not_installed("future")
  x <- with_seed(2, smooth_curves(17, G = 6))
  dimnames(x) <- list(time = NULL, curve = NULL)
  band <- function(...) {
    with_seed(8, difference_band(x[, 1:9], x[, 10:17], B = 60, ...))
  }
  whole <- band()
  for (size in c(1, 7, 60)) {
    expect_identical(
      band_values(band(chunk_size = size)), band_values(whole),
      label = paste("chunk_size", size)
    )
  }
  local_two_free_workers()
  parallel <- expect_silent(band(chunk_size = 4, parallel = TRUE))
  expect_identical(band_values(parallel), band_values(whole))
})

test_that("the permutation band and its p-value come from the same relabellings", {
  x <- with_seed(3, smooth_curves(20, G = 8))
  x[, 1:10] <- x[, 1:10] + 0.4
  B <- 99L
  band <- with_seed(4, difference_band(x[, 1:10], x[, 11:20], B = B))
  expect_identical(band$method, "permutation")
  expect_identical(band$type, "permutation")
  expect_identical(band$calibration$outer, 0L)
  expect_identical(band$calibration$level, 0.95)
  statistics <- band$statistics
  K <- sum(statistics >= band$statistic)
  expect_identical(band$p_value, (1 + K) / (B + 1))
  x_level <- (B - K) / (B + 1)
  expect_identical(band$p_value_se, sqrt(x_level * (1 - x_level) / B))
  expect_identical(band$critical_value, sort(statistics)[ceiling(0.95 * (B + 1))])
  # the observed statistic is the statistic of the identity relabelling
  identity <- matrix(1:20, 1)
  statistic <- kestrova:::permutation_statistic_of(x, 10L, band$ridge)
  expect_equal(statistic(identity), band$statistic, tolerance = 1e-12)
  # at the level where p = 1 - level exactly the band leaves out zero, one
  # step of 1 / (B + 1) lower it does not; and at many levels in between
  boundary <- 1 - band$p_value
  levels <- c(boundary, boundary + 0.01, boundary - 0.01, 0.5, 0.8, 0.9, 0.99)
  levels <- levels[levels > 0 & levels < 1]
  for (level in levels) {
    at <- with_seed(4, difference_band(x[, 1:10], x[, 11:20], level, B = B))
    expect_identical(at$statistics, statistics)
    expect_identical(
      any(at$excludes_zero), at$p_value <= 1 - level + 1e-9,
      label = paste("level", level)
    )
  }
  at <- with_seed(4, difference_band(x[, 1:10], x[, 11:20], boundary, B = B))
  expect_true(any(at$excludes_zero))
  at <- with_seed(4, difference_band(
    x[, 1:10], x[, 11:20], boundary + 1 / (B + 1), B = B
  ))
  expect_false(any(at$excludes_zero))
})

test_that("bootstrap settings choose the bootstrap, and contradict an explicit permutation", {
  x <- with_seed(5, smooth_curves(16, G = 5))
  g1 <- x[, 1:8]
  g2 <- x[, 9:16]
  weights <- list(
    with_seed(1, bootstrap_weights(8, 40)), with_seed(2, bootstrap_weights(8, 40))
  )
  quiet <- function(code) {
    suppressWarnings(code, classes = "kestrova_warning_calibration")
  }
  chosen <- list(
    # arguments, method used
    list(list(), "permutation"),
    list(list(method = "perm"), "permutation"),
    list(list(method = "bootstrap"), "bootstrap"),
    list(list(type = "multinomial"), "bootstrap"),
    list(list(type = "bayesian"), "bootstrap"),
    list(list(weights = weights), "bootstrap"),
    list(list(calibrate = TRUE), "bootstrap"),
    list(list(calibrate = FALSE), "permutation"),
    list(list(method = "bootstrap", type = "bayesian"), "bootstrap")
  )
  for (case in chosen) {
    band <- quiet(with_seed(6, do.call(
      difference_band, c(list(g1, g2, B = 40), case[[1]])
    )))
    expect_identical(band$method, case[[2]], label = deparse1(case[[1]]))
  }
  refused <- list(
    # arguments, argument at fault
    list(list(method = "permutation", type = "bayesian"), "type"),
    list(list(method = "permutation", weights = weights), "weights"),
    list(list(method = "permutation", calibrate = TRUE), "calibrate"),
    list(list(method = "jackknife"), "method"),
    list(list(method = NA), "method")
  )
  for (case in refused) {
    error <- expect_error(
      with_seed(6, do.call(difference_band, c(list(g1, g2, B = 40), case[[1]]))),
      class = "kestrova_error_argument", label = deparse1(case[[1]])
    )
    expect_identical(error$argument, case[[2]])
  }
  # the bootstrap asked for by name is the bootstrap of its settings
  expect_identical(
    band_values(quiet(with_seed(7, difference_band(g1, g2, B = 40, method = "bootstrap")))),
    band_values(quiet(with_seed(7, difference_band(g1, g2, B = 40, type = "multinomial"))))
  )
})

test_that("print() and summary() name the method", {
  x <- with_seed(9, smooth_curves(12, G = 5))
  perm <- with_seed(1, difference_band(x[, 1:6], x[, 7:12], B = 40))
  out <- capture.output(print(perm))
  expect_match(out[2], "permutation method, 40 random relabellings", fixed = TRUE)
  out <- capture.output(summary(perm))
  expect_true(any(grepl("Permutation statistics:", out, fixed = TRUE)))
  expect_true(any(grepl("Not calibrated (none needed)", out, fixed = TRUE)))
  expect_false(any(grepl("Bootstrap", out, fixed = TRUE)))
  boot <- suppressWarnings(with_seed(1, difference_band(
    x[, 1:6], x[, 7:12], B = 40, method = "bootstrap"
  )))
  out <- capture.output(print(boot))
  expect_match(out[2], "bootstrap method, 40 multinomial bootstrap replicates", fixed = TRUE)
})
