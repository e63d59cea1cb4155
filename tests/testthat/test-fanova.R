# fanova_band(): the largest studentized contrast of several groups, its
# relabellings and bootstrap, the bands of all contrasts, and its methods.

# The largest studentized contrast of one relabelling by plain loops:
# `labels` lists the first group's curves, then the second's, and so on;
# every sum is formed curve after curve in that order, and group after
# group over the coefficients that are not zero, one double operation at a
# time.
literal_contrasts <- function(x, labels, sizes, contrasts, ridge) {
  last <- cumsum(sizes)
  members <- lapply(seq_along(sizes), function(g) {
    labels[seq.int(last[g] - sizes[g] + 1, last[g])]
  })
  largest <- -Inf
  for (k in seq_len(nrow(contrasts))) {
    for (t in seq_len(nrow(x))) {
      estimate <- NULL
      spread <- NULL
      for (g in seq_along(sizes)) {
        coefficient <- contrasts[k, g]
        if (coefficient == 0) next
        total <- 0
        for (u in members[[g]]) total <- total + x[t, u]
        m <- total / sizes[g]
        squares <- 0
        for (u in members[[g]]) squares <- squares + (x[t, u] - m) * (x[t, u] - m)
        v <- squares / (sizes[g] - 1)
        term <- coefficient * m
        variance <- coefficient * coefficient * v / sizes[g]
        if (is.null(estimate)) {
          estimate <- term
          spread <- variance
        } else {
          estimate <- estimate + term
          spread <- spread + variance
        }
      }
      scale <- sqrt(spread)
      if (scale < ridge) scale <- ridge
      value <- abs(estimate) / scale
      if (value > largest) largest <- value
    }
  }
  largest
}

test_that("a relabelling's statistic is the literal largest studentized contrast, in any chunk", {
  x <- with_seed(1, smooth_curves(23, G = 6))
  x[2, ] <- x[2, ] + 1e6
  x[4, 1:5] <- x[4, 1]
  sizes <- c(5L, 7L, 6L, 5L)
  contrasts <- rbind(
    kestrova:::pairwise_contrasts(c("a", "b", "c", "d")),
    c(1, -1 / 3, -1 / 3, -1 / 3), c(0.5, 0.5, -0.5, -0.5)
  )
  draw <- kestrova:::relabelling_stream(23L, sizes, 9L)
  labels <- draw(25, 1)
  statistic <- kestrova:::relabelled_contrasts_of(x, sizes, contrasts, 1e-8)
  whole <- statistic(labels)
  literal <- vapply(seq_len(nrow(labels)), function(j) {
    literal_contrasts(x, labels[j, ], sizes, contrasts, 1e-8)
  }, numeric(1))
  expect_identical(whole, literal)
  for (size in c(1, 7)) {
    starts <- seq.int(1, 25, by = size)
    chunked <- unlist(lapply(starts, function(first) {
      statistic(draw(min(size, 26 - first), first))
    }))
    expect_identical(chunked, whole, label = paste("chunks of", size))
  }
  # each row is a split of all curves into groups of the sizes, each
  # group's curves in increasing order
  last <- cumsum(sizes)
  for (j in c(1, 25)) {
    expect_identical(sort(labels[j, ]), seq_len(23L))
    for (g in seq_along(sizes)) {
      expect_false(is.unsorted(labels[j, seq.int(last[g] - sizes[g] + 1, last[g])]))
    }
  }
})

test_that("two groups give difference_band()'s answer bit for bit", {
  x <- with_seed(2, smooth_curves(19, G = 9))
  x[, 1:8] <- x[, 1:8] + 0.3
  x[3, 4] <- NA
  x[6, 12] <- Inf
  x[1, 2] <- NaN
  group <- rep(c("early", "late"), c(8, 11))
  fields <- c(
    "center", "lower", "upper", "scale", "critical_value", "critical_se",
    "statistic", "p_value", "p_value_se", "excludes_zero", "statistics",
    "ridge", "missing"
  )
  for (na_action in c("interpolate", "drop_points")) {
    quietly <- function(code) {
      suppressWarnings(code, classes = "kestrova_warning_missing")
    }
    reference <- quietly(with_seed(3, difference_band(
      x[, 1:8], x[, 9:19], B = 99, na_action = na_action
    )))
    bands <- list(
      list = quietly(with_seed(3, fanova_band(
        list(early = x[, 1:8], late = x[, 9:19]), B = 99,
        na_action = na_action
      ))),
      factor = quietly(with_seed(3, fanova_band(
        x, factor(group), B = 99, na_action = na_action
      )))
    )
    for (form in names(bands)) {
      band <- bands[[form]]
      for (field in fields) {
        expect_identical(
          unname(drop(band[[field]])), unname(reference[[field]]),
          label = paste(form, na_action, field)
        )
      }
    }
  }
})

test_that("the test and every contrast's band agree with the relabelled statistics", {
  x <- with_seed(4, smooth_curves(24, G = 8))
  x[, 1:8] <- x[, 1:8] + 0.5
  group <- rep(c("a", "b", "c"), each = 8)
  B <- 199L
  band <- with_seed(5, fanova_band(x, group, B = B))
  statistics <- band$statistics
  expect_identical(band$critical_value, sort(statistics)[ceiling(0.95 * (B + 1))])
  K <- sum(statistics >= band$statistic)
  expect_identical(band$p_value, (1 + K) / (B + 1))
  expect_identical(band$statistic, max(band$contrast_statistic))
  for (k in seq_along(band$contrast_statistic)) {
    expected <- (1 + sum(statistics >= band$contrast_statistic[k])) / (B + 1)
    expect_identical(unname(band$contrast_p_value[k]), expected)
    expect_identical(
      any(band$excludes_zero[, k]), band$contrast_p_value[[k]] <= 0.05 + 1e-9
    )
  }
  expect_identical(any(band$excludes_zero), band$p_value <= 0.05 + 1e-9)
  # the observed statistic is that of the identity relabelling
  identity <- matrix(seq_len(24), 1)
  statistic <- kestrova:::relabelled_contrasts_of(
    x, c(8L, 8L, 8L), band$contrasts, band$ridge
  )
  expect_equal(statistic(identity), band$statistic, tolerance = 1e-12)
  # estimates and bands
  means <- sapply(c("a", "b", "c"), function(g) rowMeans(x[, group == g]))
  expect_equal(unname(band$center[, "a - c"]), unname(means[, "a"] - means[, "c"]))
  expect_identical(band$lower, band$center - band$critical_value * band$scale)
  expect_identical(colnames(band$center), c("a - b", "a - c", "b - c"))
  expect_identical(band$sizes, c(a = 8L, b = 8L, c = 8L))
})

test_that("contrasts of your own: columns by name, labels, and zero coefficients", {
  x <- with_seed(6, smooth_curves(21, G = 7))
  group <- rep(c("a", "b", "c"), each = 7)
  pairwise <- with_seed(7, fanova_band(x, group, B = 50))
  one <- with_seed(7, fanova_band(
    x, group, B = 50, contrasts = matrix(c(-1, 0, 1), 1,
      dimnames = list("a vs c", c("c", "b", "a"))
    )
  ))
  expect_identical(one$contrasts, matrix(c(1, 0, -1), 1,
    dimnames = list("a vs c", c("a", "b", "c"))
  ))
  expect_identical(one$center[, 1], pairwise$center[, "a - c"])
  expect_identical(one$scale[, 1], pairwise$scale[, "a - c"])
  mixed <- with_seed(7, fanova_band(x, group, B = 50, contrasts = rbind(
    c(1, -0.5, -0.5), c(0, 1, -1)
  )))
  expect_identical(colnames(mixed$center), c("a - 0.5 b - 0.5 c", "b - c"))
  expect_identical(mixed$center[, 2], pairwise$center[, "b - c"])
})

test_that("the bootstrap method centres each group at its mean", {
  x <- with_seed(8, smooth_curves(18, G = 5))
  xs <- list(x[, 1:6], x[, 7:12], x[, 13:18])
  contrasts <- kestrova:::pairwise_contrasts(c("a", "b", "c"))
  statistic <- kestrova:::bootstrap_contrasts_of(xs, contrasts, 1e-8)
  # the sample itself (equal weights) deviates from itself nowhere (up to
  # the rounding of its centred curves)
  equal <- rep(list(matrix(1 / 6, 2, 6)), 3)
  expect_lt(max(statistic(equal)), 1e-12)
  # one replicate by hand
  w <- with_seed(9, lapply(1:3, function(g) {
    counts <- tabulate(sample.int(6, 6, replace = TRUE), 6)
    matrix(counts / 6, 1)
  }))
  moments <- lapply(1:3, function(g) {
    centred <- xs[[g]] - rowMeans(xs[[g]])
    deviation <- drop(centred %*% w[[g]][1, ])
    spread <- drop(centred^2 %*% w[[g]][1, ]) - deviation^2
    list(deviation = deviation, variance = spread / 5)
  })
  by_hand <- max(sapply(1:3, function(k) {
    pair <- which(contrasts[k, ] != 0)
    difference <- moments[[pair[1]]]$deviation - moments[[pair[2]]]$deviation
    max(abs(difference) / sqrt(moments[[pair[1]]]$variance +
      moments[[pair[2]]]$variance))
  }))
  expect_equal(statistic(w), by_hand, tolerance = 1e-12)
  band <- with_seed(10, fanova_band(
    x, rep(1:3, each = 6), B = 60, method = "bootstrap"
  ))
  expect_identical(band$method, "bootstrap")
  expect_identical(band$type, "multinomial")
  expect_identical(band$calibration$outer, 0L)
})

test_that("the bands are the same for every chunk size", {
  x <- with_seed(11, smooth_curves(20, G = 6))
  group <- rep(c("a", "b", "c"), c(6, 7, 7))
  for (method in c("permutation", "bootstrap")) {
    band <- function(...) {
      with_seed(12, fanova_band(x, group, B = 40, method = method, ...))
    }
    whole <- band()
    for (size in c(1, 7, 40)) {
      expect_equal(
        band_values(band(chunk_size = size)), band_values(whole),
        tolerance = if (method == "permutation") 0 else 1e-12,
        label = paste(method, "chunk_size", size)
      )
    }
  }
})

test_that("the permutation bands are the same with future workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  x <- with_seed(13, smooth_curves(18, G = 5))
  group <- rep(1:3, each = 6)
  band <- function(...) with_seed(14, fanova_band(x, group, B = 30, ...))
  whole <- band()
  local_two_free_workers()
  parallel <- expect_silent(
    band(chunk_size = 4, parallel = TRUE, verbose = FALSE)
  )
  expect_identical(band_values(parallel), band_values(whole))
})

test_that("every input form gives the same bands", {
  x <- with_seed(15, smooth_curves(15, G = 6))
  group <- rep(c("u", "v", "w"), each = 5)
  reference <- with_seed(16, fanova_band(x, group, B = 30))
  forms <- list(
    factor = list(x, factor(group)),
    list = list(list(u = x[, 1:5], v = x[, 6:10], w = x[, 11:15])),
    curves_list = list(list(
      u = as_curves(x[, 1:5]), v = as_curves(x[, 6:10]),
      w = as_curves(x[, 11:15])
    )),
    rows = list(t(x), group, curves_in = "rows")
  )
  for (form in names(forms)) {
    band <- with_seed(16, do.call(fanova_band, c(forms[[form]], B = 30)))
    expect_identical(band$center, reference$center, label = form)
    expect_identical(band$statistics, reference$statistics, label = form)
  }
  skip_if_not_installed("fda.usc")
  fdata <- fda.usc::fdata(t(x), argvals = seq(0, 1, length.out = 6))
  band <- with_seed(16, fanova_band(fdata, group, B = 30))
  expect_identical(band$statistics, reference$statistics)
  expect_identical(band$grid, seq(0, 1, length.out = 6))
  # numbers as groups: the groups in increasing order
  numbered <- with_seed(16, fanova_band(x, rep(c(3, 1, 2), each = 5), B = 30))
  expect_identical(colnames(numbered$center), c("1 - 2", "1 - 3", "2 - 3"))
})

test_that("wrong groups, grids and contrasts are classed errors that draw nothing", {
  x <- with_seed(17, smooth_curves(15, G = 6))
  group <- rep(c("a", "b", "c"), each = 5)
  cases <- list(
    list(list(x, rep(c("a", "b", "c"), c(4, 6, 5))), "kestrova_error_data", "groups"),
    list(list(list(a = x[, 1:4], b = x[, 5:15])), "kestrova_error_data", "curves"),
    list(list(x, rep("a", 15)), "kestrova_error_argument", "groups"),
    list(list(list(a = x)), "kestrova_error_argument", "curves"),
    list(list(x, group[-1]), "kestrova_error_argument", "groups"),
    list(list(x, replace(group, 3, NA)), "kestrova_error_argument", "groups"),
    list(list(x), "kestrova_error_argument", "groups"),
    list(list(list(a = x[, 1:7], b = x[, 8:15]), group), "kestrova_error_argument", "groups"),
    list(
      list(stats::setNames(list(x[, 1:7], x[, 8:15]), c("a", "a"))),
      "kestrova_error_argument", "curves"
    ),
    list(list(list(a = x[, 1:7], b = x[-1, 8:15])), "kestrova_error_data", 'curves[["b"]]'),
    list(
      list(list(a = x[, 1:7], b = `rownames<-`(x[, 8:15], 2:7))),
      "kestrova_error_data", 'curves[["b"]]'
    ),
    list(list(x, group, contrasts = rbind(c(1, 1, -1))), "kestrova_error_argument", "contrasts"),
    list(list(x, group, contrasts = rbind(c(1, -1))), "kestrova_error_argument", "contrasts"),
    list(list(x, group, contrasts = rbind(c(0, 0, 0))), "kestrova_error_argument", "contrasts"),
    list(list(x, group, contrasts = "a - b"), "kestrova_error_argument", "contrasts"),
    list(
      list(x, group, contrasts = matrix(c(1, -1, 0), 1, dimnames = list(NULL, c("a", "b", "d")))),
      "kestrova_error_argument", "contrasts"
    ),
    list(list(x, group, method = "anova"), "kestrova_error_argument", "method"),
    list(list(x, group, calibrate = TRUE), "kestrova_error_argument", "calibrate"),
    list(list(x, group, strata = rep(1:2, length.out = 15)), "kestrova_error_argument", "strata"),
    list(list(x, group, B = 0), "kestrova_error_argument", "B")
  )
  set.seed(1)
  seed <- .Random.seed
  for (case in cases) {
    error <- expect_error(do.call(fanova_band, case[[1]]), class = case[[2]])
    expect_identical(error$argument, case[[3]], label = conditionMessage(error))
    expect_identical(.Random.seed, seed, label = conditionMessage(error))
  }
})

test_that("methods: print, summary, data frame and plots", {
  x <- with_seed(18, smooth_curves(18, G = 10))
  x[3:6, 1:6] <- x[3:6, 1:6] + 2
  group <- rep(c("a", "b", "c"), each = 6)
  band <- with_seed(19, fanova_band(x, group, B = 99))
  expect_snapshot(print(band))
  expect_snapshot(print(summary(band)))
  long <- as.data.frame(band)
  expect_identical(
    names(long), c("contrast", "grid", "estimate", "lower", "upper", "excludes_zero")
  )
  expect_identical(levels(long$contrast), c("a - b", "a - c", "b - c"))
  expect_identical(long$upper[long$contrast == "b - c"], unname(band$upper[, 3]))
  expect_identical(long$excludes_zero, as.vector(band$excludes_zero))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(band), band)
  expect_identical(plot(band, which = "a - c", main = "one"), band)
  expect_error(plot(band, which = 4), class = "kestrova_error_argument")
  skip_if_not_installed("ggplot2")
  figure <- ggplot2::autoplot(band, which = 1:2)
  expect_s3_class(figure, "ggplot")
  built <- ggplot2::ggplot_build(figure)
  expect_identical(length(unique(built$data[[1]]$PANEL)), 2L)
})
