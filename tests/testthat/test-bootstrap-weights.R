# bootstrap_weights(): shape, row sums, the two distributions, and the order
# in which the random stream is consumed.

test_that("rows sum to one and have the right shape", {
  cases <- expand.grid(
    n = c(1, 2, 7, 250), B = c(1, 5, 40),
    type = c("multinomial", "bayesian"), stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    w <- with_seed(i, bootstrap_weights(cases$n[i], cases$B[i], cases$type[i]))
    expect_identical(dim(w), as.integer(c(cases$B[i], cases$n[i])))
    expect_true(is.double(w))
    expect_true(all(abs(rowSums(w) - 1) < 1e-12))
    expect_true(all(w >= 0))
  }
})

# The weights from a literal reading of the stream: one seed from R's
# stream; replicate r comes from dqrng stream (r - 1) %/% block of it, after
# the n values of the replicates before it in its block.
reference_weights <- function(n, B, type, seed) {
  set.seed(seed)
  stream_seed <- sample.int(.Machine$integer.max, 1L)
  block <- kestrova:::weight_block_size(n)
  w <- matrix(0, B, n)
  for (r in seq_len(B)) {
    before <- (r - 1) %% block
    dqrng::dqRNGkind("Xoroshiro128++")
    dqrng::dqset.seed(stream_seed, stream = (r - 1) %/% block)
    if (type == "multinomial") {
      values <- dqrng::dqsample.int(n, n * (before + 1), replace = TRUE)
      for (k in n * before + seq_len(n)) {
        w[r, values[k]] <- w[r, values[k]] + 1
      }
      w[r, ] <- w[r, ] / n
    } else {
      values <- dqrng::dqrexp(n * (before + 1))[n * before + seq_len(n)]
      w[r, ] <- values / sum(values)
    }
  }
  dqrng::dqRNGkind("default")
  w
}

test_that("rows are drawn replicate by replicate from the seed's block streams", {
  # n curves give blocks of a few replicates, so B replicates cross blocks
  cases <- data.frame(
    n = c(6, 20000, 30000, 20000), B = c(9, 8, 5, 7),
    type = c("multinomial", "multinomial", "bayesian", "bayesian"),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    B <- cases$B[i]
    w <- with_seed(i, bootstrap_weights(n, B, cases$type[i]))
    expected <- reference_weights(n, B, cases$type[i], i)
    if (cases$type[i] == "multinomial") {
      expect_identical(w, expected)
    } else {
      expect_equal(w, expected, tolerance = 1e-15)
    }
  }
  expect_true(all(with_seed(1, bootstrap_weights(5, 40, "bayesian")) > 0))
})

test_that("set.seed() reproduces the weights and the first rows do not depend on B", {
  for (type in c("multinomial", "bayesian")) {
    for (n in c(10, 9000)) {
      a <- with_seed(1, bootstrap_weights(n, 30, type))
      b <- with_seed(1, bootstrap_weights(n, 30, type))
      expect_identical(a, b)
      for (k in c(1, 7, 8, 12)) {
        expect_identical(a[1:k, , drop = FALSE], with_seed(1, bootstrap_weights(n, k, type)))
      }
      expect_false(identical(a, with_seed(2, bootstrap_weights(n, 30, type))))
    }
  }
})

test_that("a plan draws any range of replicates as the same rows", {
  # without `first`, the next replicates
  plan <- with_seed(4, kestrova:::seeded_plan(30L, 40, "bayesian"))
  parts <- list(plan$draw(3), plan$draw(1), plan$draw(36))
  expect_identical(do.call(rbind, parts), with_seed(4, bootstrap_weights(30, 40, "bayesian")))
  # n = 9000 curves: blocks of 7 replicates
  for (type in c("multinomial", "bayesian")) {
    all_rows <- with_seed(4, bootstrap_weights(9000, 40, type))
    plan <- with_seed(4, kestrova:::seeded_plan(9000L, 40, type))
    ranges <- list(c(1, 40), c(1, 1), c(7, 1), c(8, 7), c(6, 3), c(13, 20), c(40, 1))
    # in any order, as future workers would
    for (range in rev(ranges)) {
      rows <- seq.int(range[1], length.out = range[2])
      expect_identical(plan$draw(range[2], range[1]), all_rows[rows, , drop = FALSE])
    }
  }
})

test_that("one number is taken from R's stream, whatever dqrng was set to", {
  for (type in c("multinomial", "bayesian")) {
    reference <- with_seed(5, bootstrap_weights(50, 20, type))
    after <- runif(1)
    set.seed(5)
    sample.int(.Machine$integer.max, 1L)
    expect_identical(runif(1), after)
    dqrng::dqRNGkind("pcg64")
    dqrng::dqset.seed(99)
    w <- with_seed(5, bootstrap_weights(50, 20, type))
    dqrng::dqRNGkind("default")
    expect_identical(w, reference)
  }
})

test_that("the user's dqrng generator is left as it was: kind and state", {
  x <- with_seed(2, smooth_curves(12, G = 6))
  calls <- list(
    function() bootstrap_weights(7, 3),
    function() bootstrap_weights(7, 3, "bayesian"),
    function() confidence_band(x, B = 50),
    function() suppressWarnings(prediction_band(x, B = 50)),
    function() difference_band(x[, 1:6], x[, 7:12], B = 50)
  )
  for (kind in c("pcg64", "Xoshiro256++", "Xoroshiro128+")) {
    for (call in calls) {
      dqrng::dqRNGkind(kind)
      dqrng::dqset.seed(42)
      before <- dqrng::dqrng_get_state()
      suppressWarnings(with_seed(1, call()))
      expect_identical(dqrng::dqrng_get_state(), before)
      expect_identical(dqrng::dqrunif(3), {
        dqrng::dqrng_set_state(before)
        dqrng::dqrunif(3)
      })
    }
  }
  dqrng::dqRNGkind("default")
})

test_that("the default type is multinomial and the weights look right on average", {
  w <- with_seed(3, bootstrap_weights(20, 2000))
  expect_identical(w, with_seed(3, bootstrap_weights(20, 2000, "multinomial")))
  expect_true(all(w * 20 == round(w * 20)))
  expect_equal(mean(w == 0), (1 - 1 / 20)^20, tolerance = 0.03)
  v <- with_seed(3, bootstrap_weights(20, 2000, "bayesian"))
  expect_equal(colMeans(v), rep(1 / 20, 20), tolerance = 0.05)
  # Dirichlet(1, ..., 1): each weight is Beta(1, n - 1), variance (n-1)/(n^2 (n+1))
  expect_equal(var(as.vector(v)), 19 / (400 * 21), tolerance = 0.05)
})

test_that("bad arguments give clear errors", {
  cases <- list(
    list(quote(bootstrap_weights(0, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(2.5, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights("3", 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(NA_real_, 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(c(2, 3), 5)), "n must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, 0)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, Inf)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, -1)), "B must be a single whole number of at least 1."),
    list(quote(bootstrap_weights(3, 5, "normal")), 'type must be either "multinomial" or "bayesian".'),
    list(quote(bootstrap_weights(3, 5, NA)), 'type must be either "multinomial" or "bayesian".'),
    list(quote(bootstrap_weights(3, 5, c("bayesian", "multinomial"))), 'type must be either "multinomial" or "bayesian".')
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "kestrova_error")
  }
})

test_that("rows of many curves still pass the compiled check of the row sums", {
  n <- 1e5
  x <- matrix(0, 1, n)
  for (type in c("multinomial", "bayesian")) {
    w <- with_seed(10, bootstrap_weights(n, 3, type))
    expect_true(all(abs(rowSums(w) - 1) < 1e-12))
    expect_identical(kestrova:::confidence_statistics(x, 0, w, 1), c(0, 0, 0))
  }
})
