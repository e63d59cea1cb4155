# Inputs that reach every branch of the compiled kernels: grid sizes around
# the vector widths (1, 4 and 8 doubles), the tiles of the moments (64 grid
# points), the group length of the prediction kernel (up to 64 grid points)
# and its tiles (512 grid points, 64 groups of the portable path), curve
# counts around the chunks of gathered weights (1024 and 256 curves), replicate
# counts around the block of 4, one and two curves, non-finite values, magnitudes near 1e+-300, and
# ridges inside and outside the range where the prediction kernel divides
# only at candidate grid points (2^-1000 to 2^1000), subnormal included.

kernel_shapes <- rbind(
  # G,  n, B
  c(1,   1, 1), c(1,   2, 5), c(2,   2, 4), c(3,   3, 3), c(4,   2, 8),
  c(5,   3, 2), c(7,   2, 9), c(8,   5, 8), c(9,   4, 1), c(12,  3, 6),
  c(15,  3, 6), c(16,  6, 5), c(17,  2, 7), c(24,  7, 4), c(31,  5, 3),
  c(32,  4, 5), c(33,  9, 9), c(63,  3, 2), c(64,  4, 4), c(65,  5, 5),
  c(96,  1, 3), c(129, 3, 6), c(200, 6, 5), c(257, 2, 3),
  # several prediction tiles on each path (8, 32 and 64 points per group)
  c(600, 3, 2), c(2100, 2, 2), c(4200, 3, 2),
  # around the tiles of 512 grid points of the prediction kernel
  c(511, 2, 3), c(512, 3, 5), c(513, 2, 4), c(1030, 5, 3),
  # around the tiles of 64 grid points of the moments, with 0 to 5
  # replicates (none, a part of a block, a block and one more)
  c(63,  2, 0), c(64,  1, 1), c(65,  2, 2), c(127, 3, 3), c(128, 2, 4),
  c(129, 1, 5), c(191, 4, 0), c(192, 5, 1), c(193, 2, 5), c(320, 9, 4)
)
# Around the gathered weights: a block's weights are gathered whole up to
# 1024 curves and in chunks of 256 above (16 and 8 in the tests' builds with
# short chunks), so curve counts just below, at and just above those, and a
# few chunks, on grids that reach every kind of register tile of the moments.
chunk_shapes <- rbind(
  # G,    n, B
  c(70,    7, 5), c(13,    8, 4), c(600,   9, 3), c(70,   16, 2),
  c(130,  17, 5), c(13,   19, 3), c(70,   35, 4), c(9,  1023, 3),
  c(13, 1024, 2), c(70, 1025, 5), c(5,  1283, 6)
)
kernel_ridges <- c(1, 1e-8, 1e-300, 5e-324, 2^-1000, 2^-1000 * (1 - 2^-53),
                   0.3, 1e300, 2^1000, 2^1001, 2.5e-310, 1e-100)
kernel_magnitudes <- c(1, 1e-300, 1e300, 1e-5, 1e5, 1e-150, 1e150)

# Curves whose terms |x - mean| / scale differ in the last bits only: with
# weights (1/2, 1/2, 0, ...) on curves c and -c the mean is 0 and the scale is
# about |c|, and the other curves are c times 1 + a few units in the last
# place, so the largest term is decided in the last bits.
near_tie_case <- function(G, B) {
  c0 <- stats::runif(G, 0.5, 2) * 10^stats::runif(G, -3, 3)
  bump <- function() 1 + sample(0:4, G, replace = TRUE) * 2^-52
  x <- cbind(c0, -c0, c0 * bump(), -c0 * bump(), c0 * bump())
  w <- matrix(c(0.5, 0.5, 0, 0, 0), B, 5, byrow = TRUE)
  w[-1, ] <- random_weights(B - 1, 5, zeros = 0.3)
  w[seq(1, B, by = 2), ] <- rep(c(0.5, 0.5, 0, 0, 0), each = length(seq(1, B, by = 2)))
  list(x = x, w = w, ridge = 1e-12)
}

# A list of cases: curves, weights, reference curve and ridge.
kernel_cases <- function(seed = 20261216) {
  set.seed(seed)
  cases <- list()
  for (s in seq_len(nrow(kernel_shapes))) {
    G <- kernel_shapes[s, 1]
    n <- kernel_shapes[s, 2]
    B <- kernel_shapes[s, 3]
    magnitude <- kernel_magnitudes[(s - 1) %% length(kernel_magnitudes) + 1]
    for (ridge in kernel_ridges[c(s %% 12 + 1, (s + 5) %% 12 + 1)]) {
      x <- random_curves(G, n, non_finite = sample(0:2, 1), magnitude = magnitude)
      w <- if (n == 1) matrix(1, B, 1) else random_weights(B, n)
      mu <- stats::rnorm(G, sd = magnitude)
      cases[[length(cases) + 1]] <- list(x = x, w = w, mu = mu, ridge = ridge)
    }
  }
  # the chunks' sums are carried from chunk to chunk, so non-finite values
  # and zero weights are put in every chunk
  for (s in seq_len(nrow(chunk_shapes))) {
    G <- chunk_shapes[s, 1]
    n <- chunk_shapes[s, 2]
    B <- chunk_shapes[s, 3]
    x <- random_curves(G, n, non_finite = max(3, n %/% 8),
                       magnitude = kernel_magnitudes[s %% 3 + 1])
    mu <- stats::rnorm(G)
    mu[sample.int(G, 1)] <- NA
    w <- random_weights(B, n, zeros = 0.3)
    cases[[length(cases) + 1]] <- list(x = x, w = w, mu = mu,
                                       ridge = kernel_ridges[s])
  }
  for (G in c(40, 200)) {
    tie <- near_tie_case(G, 6)
    tie$mu <- numeric(G)
    cases[[length(cases) + 1]] <- tie
  }
  # the largest terms at the far end of a long grid: the scale is the ridge
  # everywhere and the deviations grow along the grid
  for (G in c(600, 2100, 4200)) {
    x <- matrix(stats::rnorm(G * 3), G, 3) * (seq_len(G) / G)^8 * 1e-3
    cases[[length(cases) + 1]] <- list(x = x, w = random_weights(3, 3),
                                       mu = numeric(G), ridge = 1)
  }
  # every term zero (equal curves), and terms all below 2^-900
  cases[[length(cases) + 1]] <- list(x = matrix(3, 20, 3), w = random_weights(5, 3),
                                     mu = rep(3, 20), ridge = 1)
  cases[[length(cases) + 1]] <- list(x = matrix(stats::rnorm(60, sd = 1e-290), 20, 3),
                                     w = random_weights(5, 3), mu = numeric(20),
                                     ridge = 1)
  # quotients that overflow, next to finite ones
  cases[[length(cases) + 1]] <- list(x = cbind(c(1e308, 1, -1e308, 5), c(-1e308, 2, 1e308, 5), c(0, 3, 1, 5)),
                                     w = rbind(c(1, 0, 0), c(0.5, 0.5, 0), c(0, 0, 1)),
                                     mu = c(0, 0, 0, 0), ridge = 1e-10)
  cases
}

# Statistics of every case, with errors reported as their messages.
kernel_results <- function(cases, confidence, prediction) {
  lapply(cases, function(case) {
    run <- function(expr) tryCatch(expr, error = conditionMessage)
    list(
      confidence = if (ncol(case$x) >= 2) run(confidence(case$x, case$mu, case$w, case$ridge)),
      prediction = run(prediction(case$x, case$w, case$ridge))
    )
  })
}

# The test that rebuilds the package capped at each instruction-set path
# (four builds: minutes) runs unless KESTROVA_TEST_KERNEL_BUILDS is "false".
# .ci/run turns it off in the suite and runs it once as a step of its own;
# tools/sanitizers.sh and tools/valgrind.sh turn it off (their rebuilt
# children would not be instrumented), and it is off by default under either
# (KESTROVA_MEMORY_TOOL set) unless asked for.
skip_unless_kernel_builds <- function() {
  setting <- tolower(Sys.getenv("KESTROVA_TEST_KERNEL_BUILDS"))
  if (setting == "false" || (setting == "" && nzchar(Sys.getenv("KESTROVA_MEMORY_TOOL")))) {
    testthat::skip("capped kernel builds are off (KESTROVA_TEST_KERNEL_BUILDS)")
  }
}
