# flm_band(): least squares at every grid point, the wild bootstrap of the
# residual curves, the Freedman-Lane tests of the terms, and the methods.

# A small data set: two groups, a numeric covariate, curves in rows.
flm_data <- function(n = 24, G = 12, seed = 1) {
  withr::with_seed(seed, {
    people <- data.frame(
      group = factor(rep(c("a", "b"), length.out = n)),
      age = stats::runif(n, 20, 60)
    )
    people$curves <- t(smooth_curves(n, G)) +
      outer(people$age / 10, seq(0, 1, length.out = G)) +
      outer(people$group == "b", rep(0.5, G))
    people
  })
}

# One wild-bootstrap replicate's largest studentized deviation of every
# coefficient by plain loops: signs times the residual curves, coefficients
# of the errors from the rows of (X'X)^-1 X' summed curve after curve,
# residuals coefficient after coefficient, one double operation at a time.
literal_wild <- function(signs, residuals, x, hat, unscaled, df) {
  n <- nrow(x)
  p <- ncol(x)
  G <- ncol(residuals)
  largest <- rep(-Inf, p)
  for (t in seq_len(G)) {
    e <- numeric(n)
    for (i in seq_len(n)) e[i] <- signs[i] * residuals[i, t]
    d <- numeric(p)
    for (j in seq_len(p)) {
      total <- hat[j, 1] * e[1]
      for (i in seq_len(n)[-1]) total <- total + hat[j, i] * e[i]
      d[j] <- total
    }
    squares <- 0
    for (i in seq_len(n)) {
      r <- e[i]
      for (j in seq_len(p)) r <- r - x[i, j] * d[j]
      squares <- squares + r * r
    }
    variance <- squares / df
    for (j in seq_len(p)) {
      z <- abs(d[j]) / sqrt(unscaled[j, j] * variance)
      if (is.nan(z)) z <- 0
      if (z > largest[j]) largest[j] <- z
    }
  }
  largest
}

test_that("coefficient functions and standard errors are those of lm() at every grid point", {
  people <- flm_data()
  band <- with_seed(1, flm_band(curves ~ group * age, people, B = 20))
  for (t in seq_len(ncol(people$curves))) {
    fit <- summary(lm(people$curves[, t] ~ group * age, people))$coefficients
    expect_equal(band$coefficients[t, ], fit[, "Estimate"], tolerance = 1e-10)
    expect_equal(band$se[t, ], fit[, "Std. Error"], tolerance = 1e-10)
  }
  expect_equal(
    band$fitted + band$residuals, t(unclass(people$curves)),
    tolerance = 1e-12, ignore_attr = TRUE
  )
})

test_that("a wild-bootstrap replicate's statistics are the literal ones, in any chunk", {
  people <- flm_data(n = 11, G = 5)
  x <- model.matrix(~ group + age, people)
  fit <- kestrova:::flm_fit(t(people$curves), x)
  fit$residuals[3, 2] <- 0
  fit$residuals[, 4] <- 0
  draw <- kestrova:::sign_stream(11L, 5L)
  signs <- draw(9, 1)
  statistic <- kestrova:::refit_statistic_of(
    fit, diag(3), function(s, i) outer(s[, i], fit$residuals[i, ])
  )
  whole <- statistic(signs)
  literal <- t(vapply(seq_len(nrow(signs)), function(b) {
    literal_wild(signs[b, ], fit$residuals, x, fit$hat, fit$unscaled, fit$df)
  }, numeric(3)))
  expect_identical(whole, literal)
  expect_identical(rbind(statistic(signs[1:4, ]), statistic(signs[5:9, ])), whole)
  expect_identical(draw(5, 5), signs[5:9, ])
  expect_true(all(signs %in% c(-1, 1)))
})

test_that("bands and tests are the same for every chunk size and leave R's stream to set.seed()", {
  people <- flm_data()
  whole <- with_seed(3, flm_band(curves ~ group + age, people, B = 60))
  chunked <- with_seed(3, flm_band(curves ~ group + age, people, B = 60,
    chunk_size = 7))
  expect_identical(chunked$statistics, whole$statistics)
  expect_identical(chunked$tests, whole$tests)
  expect_identical(chunked$lower, whole$lower)
  again <- with_seed(3, flm_band(curves ~ group + age, people, B = 60))
  expect_identical(again$statistics, whole$statistics)
})

test_that("the response may be a matrix column of data or curves in the formula's environment", {
  people <- flm_data()
  in_data <- with_seed(2, flm_band(curves ~ age, people, B = 30))
  covariates <- people["age"]
  heights <- t(unclass(people$curves)) # G x n, curves in columns
  outside <- with_seed(2, flm_band(heights ~ age, covariates, B = 30))
  expect_equal(outside$coefficients, in_data$coefficients, tolerance = 1e-12)
  expect_identical(outside$statistics, in_data$statistics)
  curves <- as_curves(heights, grid = seq(0, 1, length.out = 12))
  read <- with_seed(2, flm_band(curves ~ age, covariates, B = 30))
  expect_equal(read$grid, seq(0, 1, length.out = 12))
  expect_identical(read$statistics, in_data$statistics)
})

test_that("with one factor of two groups the group coefficient is the difference of means", {
  people <- flm_data(n = 20)
  band <- with_seed(1, flm_band(curves ~ group, people, B = 40))
  means <- rowsum(unclass(people$curves), people$group) / 10
  expect_equal(band$coefficients[, "groupb"], means["b", ] - means["a", ],
    tolerance = 1e-12, ignore_attr = TRUE)
  expect_equal(band$coefficients[, "(Intercept)"], means["a", ],
    tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(band$tests$term, "global")
})

test_that("the critical values are order statistics of the replicates' maxima", {
  people <- flm_data()
  band <- with_seed(4, flm_band(curves ~ group + age, people, B = 99))
  s <- band$statistics
  expect_identical(s[, "joint"], apply(s[, -1], 1, max))
  expect_identical(band$critical_value, sort(s[, "joint"])[95])
  expect_identical(unname(band$coefficient_critical), unname(apply(s[, -1], 2, function(v) sort(v)[95])))
  expect_equal(band$upper - band$coefficients, band$critical_value * band$se)
  expect_true(all(band$coefficient_critical <= band$critical_value))
  expect_true(is.finite(band$critical_se) && band$critical_se > 0)
})

test_that("the tests are Freedman-Lane permutation tests with p = (1 + K) / (B + 1)", {
  people <- flm_data()
  withr::with_seed(9, people$noise <- stats::rnorm(nrow(people)))
  band <- with_seed(5, flm_band(curves ~ age + noise, people, B = 59))
  tests <- band$tests
  expect_identical(tests$term, c("global", "age", "noise"))
  observed <- apply(abs(band$coefficients) / band$se, 2, max)
  expect_equal(tests$statistic[2:3], unname(observed[c("age", "noise")]))
  expect_true(all(tests$p_value * 60 == round(tests$p_value * 60)))
  expect_true(all(tests$p_value >= 1 / 60 & tests$p_value <= 1))
  expect_lt(tests$p_value[2], 0.05)
})

test_that("predict() gives x0' beta(t) with a band from the same replicates", {
  people <- flm_data()
  band <- with_seed(6, flm_band(curves ~ group + age, people, B = 60))
  state <- .Random.seed
  one <- predict(band, data.frame(group = "a", age = 0))
  expect_identical(.Random.seed, state)
  expect_identical(attr(one, "critical_value"), band$coefficient_critical[[1]])
  expect_equal(one$estimate, band$coefficients[, 1], ignore_attr = TRUE)
  expect_equal(one$upper, band$coefficients[, 1] + band$coefficient_critical[[1]] * band$se[, 1])
  new <- data.frame(group = c("b", "a"), age = c(30, 50))
  two <- predict(band, new)
  x0 <- cbind(1, c(1, 0), c(30, 50))
  expect_equal(
    matrix(two$estimate, ncol = 2), band$coefficients %*% t(x0),
    ignore_attr = TRUE
  )
  expect_gte(attr(two, "critical_value"), 0)
  expect_error(predict(band, data.frame(group = NA_character_, age = 1)),
    class = "kestrova_error_argument")
})

test_that("unusable models are refused with classed errors before any draw", {
  people <- flm_data(n = 12)
  people$twice <- 2 * people$age
  people$gap <- people$age
  people$gap[c(2, 5)] <- NA
  heights <- t(unclass(people$curves))[, 1:10]
  cases <- list(
    list(~age, "kestrova_error_argument", "response"),
    list(curves ~ age + twice, "kestrova_error_data", "twice"),
    list(curves ~ gap, "kestrova_error_data", "2 of the 12 rows"),
    list(curves ~ group * (age + I(age^2) + I(age^3)), "kestrova_error_data", "at least 13"),
    list(heights ~ age, "kestrova_error_data", "10 curves")
  )
  for (case in cases) {
    set.seed(1)
    state <- .Random.seed
    expect_error(flm_band(case[[1]], people, B = 10), case[[3]],
      class = case[[2]])
    expect_identical(.Random.seed, state)
  }
  expect_error(flm_band(curves ~ age, as.list(people)), class = "kestrova_error_argument")
  expect_error(flm_band(curves ~ height, people), "height",
    class = "kestrova_error_argument")
  expect_error(flm_band(unknown ~ age, people), "unknown",
    class = "kestrova_error_argument")
  expect_error(flm_band(curves ~ age, people, calibrate = TRUE), "calibrate",
    class = "kestrova_error_argument")
})

test_that("methods print, summarise, convert and draw the bands", {
  people <- flm_data()
  band <- with_seed(7, flm_band(curves ~ group + age, people, B = 40))
  expect_snapshot(print(band))
  expect_snapshot(print(summary(band)))
  long <- as.data.frame(band)
  expect_named(long, c("term", "grid", "estimate", "lower", "upper", "excludes_zero"))
  expect_identical(levels(long$term), colnames(band$coefficients))
  own <- as.data.frame(band, joint = FALSE)
  expect_true(all(own$upper - own$lower <= long$upper - long$lower + 1e-12))
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(band, which = "age"))
  mean_only <- with_seed(7, flm_band(curves ~ 1, people, B = 40))
  expect_identical(nrow(mean_only$tests), 0L)
  expect_output(print(mean_only), "(Intercept)", fixed = TRUE)
  skip_if_not_installed("ggplot2")
  expect_s3_class(ggplot2::autoplot(band), "ggplot")
})

test_that("a permutation's statistic is that of lm() refitted to the reduced fit plus permuted residuals", {
  people <- flm_data(n = 14, G = 6)
  people$noise <- withr::with_seed(2, stats::rnorm(14))
  x <- model.matrix(~ age + noise, people)
  y <- t(unclass(people$curves))
  fit <- kestrova:::flm_fit(y, x)
  fit$model <- list(y = y)
  reduced <- lm(unclass(people$curves) ~ age, people)
  order <- kestrova:::shuffle_stream(14L, 3L)(4, 1)
  statistic <- kestrova:::refit_statistic_of(
    fit, diag(3)[3, , drop = FALSE],
    function(o, i) residuals(reduced)[o[, i], , drop = FALSE]
  )
  by_chunk <- statistic(order)
  for (b in 1:4) {
    permuted <- fitted(reduced) + residuals(reduced)[order[b, ], ]
    t_values <- vapply(seq_len(ncol(permuted)), function(t) {
      coef(summary(lm(permuted[, t] ~ age + noise, people)))["noise", "t value"]
    }, numeric(1))
    expect_equal(by_chunk[b, 1], max(abs(t_values)), tolerance = 1e-8)
  }
  expect_true(all(apply(order, 1, function(o) setequal(o, 1:14))))
})

test_that("bands, tests and predictions are the same on future workers", {
  skip_on_cran()
  skip_if_not_installed("future")
  people <- flm_data()
  band <- function(...) {
    with_seed(8, flm_band(curves ~ group + age, people, B = 40, ...))
  }
  whole <- band()
  local_two_free_workers()
  parallel <- band(chunk_size = 4, parallel = TRUE)
  expect_identical(parallel$statistics, whole$statistics)
  expect_identical(parallel$tests, whole$tests)
  new <- data.frame(group = "b", age = 40)
  expect_identical(predict(parallel, new), predict(whole, new))
})
