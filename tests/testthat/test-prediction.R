test_that("the worked example gives rows (1, 1, 1) and (8, 0, 0)", {
  out <- with(worked_example, pred(x, w, ridge))
  expect_identical(out, worked_example$prediction)
  expect_identical(names(attributes(out)), "dim")
})

test_that("results equal the literal reference bit for bit", {
  expect_reference_bits("prediction", seed = 42)
})

test_that("curves with weight 0 are still measured against the replicate", {
  x <- rbind(c(0, 2, 10), c(1, 1, 1))
  w <- rbind(c(0.5, 0.5, 0))
  out <- pred(x, w, 0.25)
  expect_identical(out, matrix(c(1, 1, 9), 1, 3))
})

test_that("a non-finite value drops its grid point for every curve", {
  x <- worked_example$x
  w <- worked_example$w
  for (bad in list(NA_real_, NaN, Inf, -Inf)) {
    expect_identical(pred(rbind(x, c(100, 0, bad)), w, 0.5), pred(x, w, 0.5))
  }
  x <- matrix(c(1, NA, 2, 3), 2, 2)
  x[1, 2] <- NaN
  expect_identical(pred(x, rbind(c(0.5, 0.5)), 1), matrix(0, 1, 2))
})

test_that("an overflowing quotient gives +Inf, never NaN", {
  x <- rbind(c(0, 1e300), c(-1.5e308, 1.5e308))
  out <- pred(x, rbind(c(1, 0), c(0.5, 0.5)), 1e-300)
  expect_false(anyNA(out))
  # infinite V: the scale absorbs it
  expect_identical(out, rbind(c(0, Inf), c(0, 0)))
})

test_that("shape checks and edge shapes", {
  x <- worked_example$x
  w <- worked_example$w
  expect_error(pred(x, matrix(0.5, 1, 2), -1),
               native_message$prediction_columns, fixed = TRUE,
               class = "Rcpp::exception")
  expect_error(pred(x, matrix(-1, 1, 3), 0), native_message$ridge,
               fixed = TRUE)
  # B = 0: no rows, n columns, even with no curves at all
  expect_identical(pred(x, matrix(0, 0, 3), 1), matrix(0, 0, 3))
  expect_identical(pred(matrix(0, 2, 0), matrix(0, 0, 0), 1), matrix(0, 0, 0))
  # n = 0 with a replicate: the empty row cannot sum to one
  expect_error(pred(matrix(0, 2, 0), matrix(0, 1, 0), 1),
               native_message$row_sums, fixed = TRUE)
  # n = 1: the curve is its own mean
  expect_identical(pred(matrix(1:4, 4, 1), matrix(1, 3, 1), 1), matrix(0, 3, 1))
  expect_error(pred(matrix(1:4, 4, 1), matrix(0.9, 1, 1), 1),
               native_message$row_sums, fixed = TRUE)
  # G = 0: every row validated, zeros
  expect_identical(pred(matrix(0, 0, 3), w, 1), matrix(0, 2, 3))
  expect_error(pred(matrix(0, 0, 3), rbind(w, c(1, 1, -1)), 1),
               native_message$weight_values, fixed = TRUE)
})

test_that("equal weights give the deviation scaled by the divisor-n SD", {
  set.seed(5)
  x <- matrix(stats::rnorm(30), 6, 5)
  sd_n <- apply(x, 1, function(v) sqrt(mean((v - mean(v))^2)))
  expected <- apply(abs(x - rowMeans(x)) / sd_n, 2, max)
  expect_equal(pred(x, matrix(0.2, 1, 5), 1e-300)[1, ], expected)
})

test_that("the band does not screen unless asked, and still says who leaves it", {
  x <- with_seed(21, smooth_curves(30, G = 15))
  x[, 5] <- x[, 5] + 25
  colnames(x) <- paste0("c", 1:30)
  band <- with_seed(22, prediction_band(x, B = 100))
  expect_identical(band$screened, "no")
  expect_null(band$screening)
  for (name in c("deviation", "p_value", "p_adjusted", "outlier")) {
    expect_true(all(is.na(band[[name]])), label = name)
  }
  # leaving the band: the largest standardized distance from the center
  distance <- apply(abs(x - band$center) / band$scale, 2, max)
  expect_equal(band$distance, distance)
  expect_identical(band$outside, distance > band$critical_value)
  expect_identical(names(which(band$outside)), "c5")
  printed <- utils::capture.output(print(band))
  expect_true(any(grepl("1 of 30 curves leave the band: c5", printed, fixed = TRUE)))
  expect_false(any(grepl("screen|flagged", printed)))
  summarised <- utils::capture.output(print(summary(band)))
  expect_true(any(grepl("Largest standardized distances from the center", summarised)))
  # the band is the same with screening; the screening adds the flags
  screened <- with_seed(22, prediction_band(x, B = 100, screening = TRUE))
  expect_identical(screened$critical_value, band$critical_value)
  expect_identical(screened$screened, "yes")
  expect_s3_class(screened$screening, "kestrova_screening")
  expect_identical(names(which(screened$outlier)), "c5")
  expect_identical(
    unname(screened$p_value), screen_curves(x)$curves$p_value
  )
  expect_error(prediction_band(x, screening = NA), class = "kestrova_error_argument")
  expect_error(
    prediction_band(x, screening = TRUE, screening_method = "depth"),
    class = "kestrova_error_argument"
  )
})
