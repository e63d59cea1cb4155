# The weight-row check shared by both statistics.

check_row <- function(row) {
  w <- rbind(row)
  x <- matrix(seq_along(row), 2, length(row), byrow = TRUE)
  list(
    confidence = function() kestrova:::confidence_statistics(x, c(0, 0), w, 1),
    prediction = function() kestrova:::prediction_statistics(x, w, 1)
  )
}

sum_msg <- "Each row of boot_weights must sum to one."
sign_msg <- "boot_weights must be finite and nonnegative."

test_that("rows are judged the same way by both statistics", {
  cases <- list(
    list(c(0.5, 0.5 + 2^-27), NULL),
    list(c(0.5, 0.5 - 2^-27), NULL),
    list(c(0.5, 0.5 + 2^-26), sum_msg),
    list(c(0.5, 0.5 - 2^-26), sum_msg),
    list(c(-0, 1), NULL),
    list(c(2, -1), sign_msg),
    list(c(NA, 1), sign_msg),
    list(c(1, NaN), sign_msg),
    list(c(Inf, 0), sign_msg),
    list(c(1, -Inf), sign_msg),
    list(c(0.3, 0.3), sum_msg),
    list(c(0, 0), sum_msg)
  )
  for (case in cases) {
    for (f in check_row(case[[1]])) {
      if (is.null(case[[2]])) {
        expect_no_error(f())
      } else {
        expect_error(f(), case[[2]], fixed = TRUE, class = "Rcpp::exception")
      }
    }
  }
})

test_that("the first failing row decides, entries before the sum", {
  x <- matrix(1:6, 2, 3)
  w <- rbind(c(0.2, 0.2, 0.2), c(-1, 1, 1))
  expect_error(kestrova:::confidence_statistics(x, c(0, 0), w, 1),
               sum_msg, fixed = TRUE)
  expect_error(kestrova:::prediction_statistics(x, w, 1), sum_msg, fixed = TRUE)
  w <- rbind(c(1, 0, 0), c(NA, 2, -1))
  expect_error(kestrova:::prediction_statistics(x, w, 1), sign_msg, fixed = TRUE)
})

test_that("weights are used as given, not renormalised", {
  x <- matrix(c(1, 3), 1, 2)
  w <- rbind(c(0.5, 0.5 + 2^-27))
  mom <- ref_weighted_moments(x, w, 1, 1e-300)
  expect_identical(mom$mean, 0.5 * 1 + (0.5 + 2^-27) * 3)
  expect_bits(kestrova:::prediction_statistics(x, w, 1e-300),
              ref_prediction(x, w, 1e-300))
})
