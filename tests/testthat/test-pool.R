# The pooled statistics of a prediction band streamed through chunks of
# replicates (R/pool.R): the critical value, its Monte Carlo error and the
# counts behind every p-value must be identical to those of the kept
# statistics, whatever the chunks, the window of kept values and the plan.

# A fit whose replicate b has the statistics S[b, ]: the plan's "weights"
# are the replicate numbers, so the pass sees exactly the rows of S.
pool_fit <- function(S, level, chunk_size = NULL) {
  force(S)
  n <- ncol(S)
  list(
    kind = list(
      statistic = function(fit) {
        function(weights) S[weights[, 1], , drop = FALSE]
      },
      pooled = function(fit) n
    ),
    groups = list(list(n = n, x = matrix(0, 1, n))),
    plan = list(
      B = nrow(S), remote = TRUE,
      draw = function(size, first) {
        matrix(seq.int(first, length.out = size), size, 1)
      }
    ),
    level = level,
    options = list(
      chunk_size = chunk_size, progress = FALSE, parallel = FALSE,
      verbose = FALSE
    )
  )
}

# Literal references: the pool sorted in full, counts one deviation at a
# time, and the batches of critical_se() by replicate number.
literal_order <- function(values, level) {
  values <- values[!is.na(values)]
  sort(values)[kestrova:::order_rank(length(values), level)]
}

literal_at_least <- function(pooled, deviation) {
  vapply(deviation, function(d) {
    if (is.na(d)) NA_real_ else as.double(sum(pooled >= d, na.rm = TRUE))
  }, numeric(1))
}

literal_batches <- function(S, level) {
  batch <- (seq_len(nrow(S)) - 1) %% 10 + 1
  vapply(1:10, function(j) literal_order(S[batch == j, ], level), numeric(1))
}

# Statistics with ties, missing values and deviations of every kind: equal
# to pooled values, repeated, missing and infinite.
pool_cases <- function() {
  set.seed(11)
  B <- 43
  n <- 17
  smooth <- matrix(stats::rexp(B * n), B, n)
  ratio <- kestrova:::prediction_factor(n)
  tied <- round(smooth * 4) / 4
  holed <- smooth
  holed[sample(length(holed), 30)] <- NA
  deviations <- function(S) {
    c(
      ratio * S[c(5, 77, 300)], ratio * S[5], stats::rexp(6) * 2, 0, -1,
      NA, Inf, -Inf, ratio * max(S, na.rm = TRUE) * 3
    )
  }
  list(
    list(name = "continuous", S = smooth, deviation = deviations(smooth)),
    list(name = "ties", S = tied, deviation = deviations(tied)),
    list(name = "missing", S = holed, deviation = deviations(holed))
  )
}

test_that("a streamed pool gives the kept pool's numbers bit for bit", {
  settings <- expand.grid(
    chunk = c(1, 5, 43), window = c(0.005, 0.3, -1),
    level = c(0.5, 0.95, 0.999), stringsAsFactors = FALSE
  )
  for (case in pool_cases()) {
    S <- case$S
    n <- ncol(S)
    ratio <- kestrova:::prediction_factor(n)
    deviation <- case$deviation
    for (i in seq_len(nrow(settings))) {
      s <- settings[i, ]
      opts <- options(
        kestrova.pool_probe = 3 * n, kestrova.pool_window = s$window
      )
      pool <- kestrova:::stream_pool(
        pool_fit(S, s$level, chunk_size = s$chunk), s$chunk, deviation
      )
      options(opts)
      label <- sprintf(
        "%s, chunks of %d, window %s, level %s",
        case$name, s$chunk, s$window, s$level
      )
      kept <- kestrova:::prediction_critical(n, S, deviation, s$level)
      streamed <- kestrova:::streamed_critical(pool, deviation, s$level)
      expect_identical(streamed, kept, label = label)
      expect_identical(
        pool$critical, ratio * literal_order(S, s$level), label = label
      )
      expect_identical(
        streamed$p_value,
        (1 + literal_at_least(ratio * S, deviation)) / (1 + length(S)),
        label = label
      )
      calibration <- list(level = s$level, se = 0)
      expect_identical(
        pool$critical_se, kestrova:::critical_se(S, calibration, ratio),
        label = label
      )
      expect_identical(
        pool$critical_se,
        ratio * sqrt((stats::sd(literal_batches(S, s$level)) / sqrt(10))^2),
        label = label
      )
    }
  }
})

test_that("predict() counts against a pool it did not keep", {
  case <- pool_cases()[[3]]
  S <- case$S
  ratio <- kestrova:::prediction_factor(ncol(S))
  pool <- kestrova:::stream_pool(pool_fit(S, 0.9, 4), 4, case$deviation)
  new <- c(case$deviation, ratio * S[9], 0.3)
  expect_identical(
    kestrova:::pool_counts_again(pool, new),
    literal_at_least(ratio * S, new)
  )
})

test_that("few replicates for batches leave the streamed error NA", {
  S <- matrix(stats::rexp(19 * 30), 19, 30)
  pool <- kestrova:::stream_pool(pool_fit(S, 0.9), 3, 1)
  expect_identical(pool$critical_se, NA_real_)
  expect_identical(pool$critical_se, kestrova:::critical_se(S, list(level = 0.9, se = 0)))
})

# A band whose pool is streamed because the limit is set low, and the same
# band keeping its statistics.
streamed_and_kept <- function(x, ..., seed = 2) {
  kept <- with_seed(seed, prediction_band(x, ...))
  opts <- options(kestrova.pool_limit = 50, kestrova.pool_probe = 200)
  on.exit(options(opts))
  streamed <- with_seed(seed, prediction_band(x, ...))
  list(kept = kept, streamed = streamed)
}

same_band <- function(streamed, kept) {
  expect_null(streamed$statistics)
  expect_false(is.null(kept$statistics))
  expect_null(kept$pool)
  fields <- setdiff(names(kept), c("call", "statistics"))
  expect_identical(
    unclass(streamed)[fields], unclass(kept)[fields]
  )
}

test_that("bands stream their pool above the limit with the same result", {
  x <- with_seed(1, smooth_curves(40, G = 12))
  for (chunk in list(NULL, 1, 7, 60)) {
    pair <- streamed_and_kept(x, B = 60, chunk_size = chunk)
    same_band(pair$streamed, pair$kept)
    new <- x[, 1:4]
    new[5, 2] <- new[5, 2] + 9
    new[6, 3] <- NA
    expect_identical(
      predict(pair$streamed, new), predict(pair$kept, new),
      ignore_attr = "band"
    )
  }
  # below the limit nothing changes: the kept statistics and no pool
  pair <- streamed_and_kept(x, B = 1)
  expect_false(is.null(pair$streamed$statistics))
})

test_that("a two-worker future plan streams the pool bit for bit", {
  skip_if_not_installed("future")
  local_two_free_workers()
  x <- with_seed(1, smooth_curves(30, G = 8))
  pair <- streamed_and_kept(x, B = 50, chunk_size = 3, parallel = TRUE)
  same_band(pair$streamed, pair$kept)
  new <- x[, 1:3] * 1.5
  expect_identical(
    predict(pair$streamed, new), predict(pair$kept, new),
    ignore_attr = "band"
  )
})

test_that("a parallel band streams from 2^20 pooled statistics, bit for bit", {
  skip_if_not_installed("future")
  # 16 curves x 65,537 replicates: just above 2^20 pooled statistics, below
  # pool_limit(); sequentially the band keeps them, on workers it streams
  x <- with_seed(3, smooth_curves(16, G = 4))
  B <- 2^16 + 1
  kept <- with_seed(5, prediction_band(x, B = B, chunk_size = 5000))
  local_two_free_workers()
  streamed <- with_seed(
    5, prediction_band(x, B = B, chunk_size = 5000, parallel = TRUE)
  )
  same_band(streamed, kept)
  expect_output(print(summary(streamed)), "more than 1,048,576")
  new <- x[, 1:2] * 1.2
  expect_identical(
    predict(streamed, new), predict(kept, new), ignore_attr = "band"
  )
})

test_that("a band without its statistics prints, summarises and plots", {
  x <- with_seed(1, smooth_curves(30, G = 8))
  band <- streamed_and_kept(x, B = 40)$streamed
  expect_output(print(band), "prediction band")
  expect_output(
    print(summary(band)), "not kept: 1,200 pooled statistics, more than 50"
  )
  expect_s3_class(as.data.frame(band), "data.frame")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(band))
})

test_that("calibrated bands and your own weights keep their statistics", {
  x <- with_seed(1, smooth_curves(10, G = 8))
  opts <- options(kestrova.pool_limit = 50)
  on.exit(options(opts))
  calibrated <- with_seed(1, prediction_band(x, B = 40))
  expect_false(is.null(calibrated$statistics))
  own <- without_calibration_warnings(prediction_band(
    x, weights = with_seed(2, bootstrap_weights(10, 40))
  ))
  expect_false(is.null(own$statistics))
})

test_that("the screening's replicates fall with the number of curves", {
  cases <- data.frame(
    n = c(10, 200, 201, 1000, 1e6, 1000, 1000),
    level = c(0.95, 0.95, 0.95, 0.95, 0.95, 0.99, 0.8),
    expected = c(1000, 1000, 996, 200, 200, 1000, 200)
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(
      kestrova:::screening_replicates_for(cases$n[i], cases$level[i]),
      as.integer(cases$expected[i]),
      label = sprintf("n = %d at level %s", cases$n[i], cases$level[i])
    )
  }
  expect_identical(kestrova:::screening_replicates_for(1e6, 0.95, 7L), 7L)
  # the p-values' denominator: 1 + R n draws
  opts <- options(kestrova.screening_replicates = NULL)
  on.exit(options(opts))
  x <- with_seed(3, smooth_curves(400, G = 5))
  band <- with_seed(3, prediction_band(
    x, B = 20, screening = TRUE, screening_method = "gaussian"
  ))
  draws <- band$p_value * (1 + 500 * 400)
  expect_true(all(abs(draws - round(draws)) < 1e-6))
  expect_true(any(abs(band$p_value * (1 + 200 * 400) - round(band$p_value * (1 + 200 * 400))) > 1e-3))
})
