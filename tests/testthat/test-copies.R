# The R layer's handling of curves without whole copies: missing values in
# one pass, long tables keyed by a number, copies of curves found by
# comparing columns. Results are checked against literal readings.

# Missing values handled as the help of as_curves() says, written out with
# loops over grid points and curves.
literal_na_action <- function(x, grid, na_action) {
  G <- nrow(x)
  n <- ncol(x)
  absent <- matrix(FALSE, G, n)
  for (j in seq_len(n)) {
    for (i in seq_len(G)) {
      absent[i, j] <- !is.finite(x[i, j])
    }
  }
  counts <- integer(n)
  for (j in seq_len(n)) {
    for (i in seq_len(G)) {
      if (absent[i, j]) counts[j] <- counts[j] + 1L
    }
  }
  x[absent] <- NA
  reason <- ifelse(counts / G > 0.5, "mostly", NA)
  ok <- rep(TRUE, G)
  interpolated <- 0L
  if (na_action == "drop_curves") {
    reason[is.na(reason) & counts > 0] <- "any"
  } else if (na_action == "drop_points") {
    for (j in which(is.na(reason))) {
      for (i in seq_len(G)) {
        if (absent[i, j]) ok[i] <- FALSE
      }
    }
  } else {
    left <- matrix(FALSE, G, n)
    for (j in which(is.na(reason))) {
      for (i in which(absent[, j])) {
        before <- which(!absent[, j] & grid < grid[i])
        after <- which(!absent[, j] & grid > grid[i])
        if (length(before) == 0 || length(after) == 0) {
          left[i, j] <- TRUE
          next
        }
        a <- before[which.max(grid[before])]
        b <- after[which.min(grid[after])]
        x[i, j] <- x[a, j] + (x[b, j] - x[a, j]) *
          ((grid[i] - grid[a]) / (grid[b] - grid[a]))
        interpolated <- interpolated + 1L
      }
    }
    edge_curves <- which(apply(left, 2, any))
    edge_points <- apply(left, 1, any)
    kept <- sum(is.na(reason))
    if (length(edge_curves) * G < sum(edge_points) * kept &&
      kept - length(edge_curves) >= 2) {
      reason[edge_curves] <- "edge"
    } else {
      ok <- !edge_points
    }
  }
  list(
    x = x[, is.na(reason), drop = FALSE], ok = ok,
    values = sum(counts), interpolated = interpolated,
    dropped = which(!is.na(reason))
  )
}

test_that("missing values are handled in one pass as the literal reading", {
  set.seed(41)
  for (case in seq_len(60)) {
    G <- sample(c(3, 6, 11), 1)
    n <- sample(4:9, 1)
    x <- matrix(rnorm(G * n), G, n,
                dimnames = list(NULL, if (case %% 2 == 0) letters[seq_len(n)]))
    # distinct grid points in a shuffled order
    grid <- sample(cumsum(runif(G, 0.1, 1)))
    spots <- sample(G * n, sample(1:(G * n %/% 3), 1))
    x[spots] <- sample(c(NA, NaN, Inf, -Inf), length(spots), TRUE)
    # a curve missing at the ends of the grid, sometimes
    if (case %% 3 == 0) x[which.min(grid), 1] <- NA
    given <- x
    for (na_action in c("interpolate", "drop_curves", "drop_points")) {
      expected <- literal_na_action(x, grid, na_action)
      got <- tryCatch(
        suppressWarnings(kestrova:::apply_na_action(x, grid, na_action)),
        kestrova_error_data = function(e) NULL
      )
      if (is.null(got)) {
        # refused: fewer than two curves or no grid point left
        expect_true(length(expected$dropped) > n - 2 || !any(expected$ok))
        next
      }
      reference <- expected$x
      if (length(expected$dropped) > 0 && is.null(colnames(x))) {
        colnames(reference) <- as.character(which(
          !seq_len(n) %in% expected$dropped
        ))
      }
      expect_identical(got$x, reference)
      expect_identical(got$ok, expected$ok)
      expect_identical(got$report$values, expected$values)
      expect_identical(got$report$interpolated, expected$interpolated)
      expect_identical(unname(got$report$curves_dropped), expected$dropped)
      expect_identical(got$report$points_dropped, sum(!expected$ok))
    }
    expect_identical(x, given)
  }
})

test_that("complete curves come back as the same object, uncopied", {
  x <- matrix(rnorm(60), 6, 10)
  got <- kestrova:::apply_na_action(x, seq_len(6), "interpolate")
  expect_identical(got$x, x)
  expect_identical(got$ok, rep(TRUE, 6))
  expect_identical(got$report$values, 0L)
  # a sum that overflows is not a missing value
  big <- matrix(c(.Machine$double.xmax, .Machine$double.xmax, 1, 2), 2, 2)
  got <- kestrova:::apply_na_action(big, 1:2, "interpolate")
  expect_identical(got$x, big)
  expect_identical(got$report$values, 0L)
})

test_that("missing values are counted by blocks of columns as a whole", {
  set.seed(3)
  x <- matrix(rnorm(7 * 23), 7, 23)
  x[sample(length(x), 30)] <- rep_len(c(NA, NaN, Inf, -Inf), 30)
  expected <- integer(23)
  for (j in 1:23) for (i in 1:7) {
    if (!is.finite(x[i, j])) expected[j] <- expected[j] + 1L
  }
  for (block in c(1, 7, 20, 2^16)) {
    expect_identical(kestrova:::missing_counts(x, block), expected)
  }
})

# The matrix of a long table, literally: one cell per row.
literal_long_matrix <- function(ids, args, values, curve_ids, points) {
  m <- matrix(NA_real_, length(points), length(curve_ids))
  for (r in seq_along(ids)) {
    m[which(points == args[r]), which(curve_ids == ids[r])] <- values[r]
  }
  m
}

test_that("long tables are placed by a numeric key, exactly", {
  set.seed(5)
  cases <- list(
    list(ids = c("boy10", "boy2", "girl1"), args = c(1, 2.5, 4, 7)),
    list(ids = c(3e9, 17, 12345678901), args = c(0.1, 0.2, 0.3)),
    list(ids = factor(c("z", "a", "m")), args = c(10, -1, 5, 2, 0))
  )
  for (case in cases) {
    long <- expand.grid(arg = case$args, id = case$ids,
                        stringsAsFactors = FALSE)
    long$value <- rnorm(nrow(long))
    # a few rows absent, the rest shuffled
    long <- long[-c(2, nrow(long)), ]
    long <- long[sample(nrow(long)), ]
    curves <- as_curves(long, id = "id", arg = "arg", value = "value")
    curve_ids <- colnames(curves)
    points <- sort(unique(long$arg))
    expected <- literal_long_matrix(
      as.character(long$id), long$arg, long$value, curve_ids, points
    )
    expect_identical(unname(unclass(curves)[, ]), expected)
    expect_identical(attr(curves, "grid"), as.double(points))
    # a second value for one curve at one argument names that curve
    twice <- rbind(long, long[3, ])
    expect_error(
      as_curves(twice, id = "id", arg = "arg", value = "value"),
      sprintf('Curve "%s" has more than one value', as.character(long$id[3])),
      class = "kestrova_error_data"
    )
  }
})

# Groups of identical columns, literally: every pair compared.
literal_copy_groups <- function(x) {
  n <- ncol(x)
  group <- seq_len(n)
  for (v in seq_len(n)) {
    for (u in seq_len(v - 1)) {
      if (group[u] == u && identical(x[, u], x[, v])) {
        group[v] <- u
        break
      }
    }
  }
  tabulate(match(group, unique(group)))
}

test_that("copies of curves are grouped as a literal comparison groups them", {
  set.seed(8)
  base <- matrix(rnorm(5 * 6), 5, 6)
  # equal sums without being copies: a column and its reversal
  base[, 2] <- rev(base[, 1])
  cases <- list(
    base,
    base[, c(1, 2, 1, 3, 2, 1, 4)],
    base[, c(5, 5, 5, 5)],
    cbind(base, base[, c(6, 6)]),
    base[, c(1, 2, 2, 1, 2, 3)]
  )
  for (x in cases) {
    expect_identical(kestrova:::copy_group_sizes(x), literal_copy_groups(x))
  }
})

test_that("Bayesian inner weights sum each curve's shares in drawn order", {
  inner_of <- kestrova:::weight_registry$bayesian$inner
  set.seed(12)
  for (n in c(1L, 2L, 7L)) {
    size <- 4L
    inner <- 3L
    # outer resamples: each row the curves it drew, in order of the curves
    draws <- t(replicate(size, sort(sample.int(n, n, TRUE))))
    dim(draws) <- c(size, n)
    got <- kestrova:::with_weight_generator({
      dqrng::dqset.seed(5)
      inner_of(draws, inner)
    })
    shares <- kestrova:::with_weight_generator({
      dqrng::dqset.seed(5)
      dqrng::dqrexp(n * size * inner)
    })
    rows <- size * inner
    sums <- matrix(0, rows, n)
    for (r in seq_len(rows)) {
      b <- (r - 1) %/% inner + 1
      for (k in seq_len(n)) {
        curve <- draws[b, k]
        sums[r, curve] <- sums[r, curve] + shares[(r - 1) * n + k]
      }
    }
    # normalised as the package normalises every weight row
    expect_identical(got, sums / rowSums(sums))
  }
})
