# print, summary, plot and as.data.frame for kestrova_band objects.

nottem_curves <- function() matrix(datasets::nottem, nrow = 12)

test_that("print() says what the band is", {
  conf <- with_seed(1, confidence_band(nottem_curves(), level = 0.9, B = 50))
  out <- capture.output(res <- print(conf))
  expect_identical(res, conf)
  expect_identical(
    out[1:2],
    c(
      "<kestrova_band> 90% simultaneous confidence band for the mean curve",
      "  20 curves on 12 grid points; 50 multinomial bootstrap replicates"
    )
  )
  expect_match(out[3], "critical value", fixed = TRUE)
  x <- nottem_curves()
  x[, 3] <- x[, 3] + 40
  pred <- with_seed(1, prediction_band(x, B = 50, type = "bayesian"))
  out <- capture.output(print(pred))
  expect_identical(out[1], "<kestrova_band> 95% simultaneous prediction band for a new curve")
  expect_identical(
    out[2], "  20 curves on 12 grid points; 50 Bayesian bootstrap replicates"
  )
  expect_identical(out[4], "  1 of 20 curves leave the band: 3")
  x[c(2, 9), 1] <- NA
  pred <- suppressWarnings(with_seed(1, prediction_band(
    x, B = 50, na_action = "drop_points"
  )))
  out <- capture.output(print(pred))
  expect_identical(out[4], "  2 grid points left out (non-finite values)")
  x[9, 1] <- 1
  conf <- suppressWarnings(with_seed(1, confidence_band(
    x, B = 50, na_action = "drop_points"
  )))
  out <- capture.output(print(conf))
  expect_identical(out[4], "  1 grid point left out (non-finite values)")
})

test_that("summary() collects the statistics and the curves that leave the band", {
  x <- nottem_curves()
  x[, 7] <- x[, 7] - 40
  x[1, 2] <- NA
  pred <- suppressWarnings(with_seed(2, prediction_band(
    x, B = 40, na_action = "drop_points", screening = TRUE
  )))
  s <- summary(pred)
  expect_s3_class(s, "summary.kestrova_band")
  expect_identical(s$critical_value, pred$critical_value)
  expect_identical(s$missing, 1L)
  expect_identical(s$curves$curve[1], "7")
  expect_true(s$curves$outlier[1])
  expect_identical(nrow(s$curves), 20L)
  expect_false(is.unsorted(rev(s$curves$deviation)))
  out <- capture.output(res <- print(s))
  expect_identical(res, s)
  expect_true(any(grepl("Curves leaving the band: 1 of 20", out, fixed = TRUE)))
  expect_true(any(grepl("Grid points left out (non-finite values): 1", out, fixed = TRUE)))
  conf <- summary(with_seed(2, confidence_band(
    nottem_curves(), B = 40, calibrate = TRUE
  )))
  expect_null(conf$curves)
  expect_output(print(conf), "Bootstrap statistics:")
  # the level the quantile was taken at: calibrated when asked, not with
  # the user's own weights; by default with multinomial weights, the
  # small-sample level
  level <- format(conf$calibration$level, digits = 3)
  expect_output(print(conf), paste0("Calibrated level: ", level), fixed = TRUE)
  own <- bootstrap_weights(20, 40)
  plain <- summary(without_calibration_warnings(
    confidence_band(nottem_curves(), weights = own)
  ))
  expect_output(print(plain), "Level not calibrated", fixed = TRUE)
  default <- summary(with_seed(2, confidence_band(nottem_curves(), B = 40)))
  expect_output(
    print(default),
    paste0(
      "Quantile taken at the small-sample level ",
      format(default$calibration$level, digits = 3)
    ),
    fixed = TRUE
  )
})

test_that("as.data.frame() gives one row per grid point", {
  x <- nottem_curves()
  x[4, 1] <- NaN
  for (fn in list(confidence_band, prediction_band)) {
    band <- suppressWarnings(with_seed(3, fn(
      x, B = 30, grid = 101:112, na_action = "drop_points"
    )))
    df <- as.data.frame(band)
    expect_identical(names(df), c("grid", "center", "lower", "upper", "scale"))
    expect_identical(nrow(df), 12L)
    expect_identical(df$grid, as.double(101:112))
    for (name in names(df)) expect_identical(df[[name]], band[[name]])
    expect_true(is.na(df$upper[4]))
  }
})

test_that("as.data.frame(curves = TRUE) gives the curves in long form", {
  x <- nottem_curves()
  dimnames(x) <- list(month.abb, paste0("y", 1920:1939))
  x[, 3] <- x[, 3] + 40
  pred <- with_seed(1, prediction_band(
    x, B = 50, type = "bayesian", screening = TRUE
  ))
  long <- as.data.frame(pred, curves = TRUE)
  expect_identical(names(long), c("grid", "curve", "value", "label", "outlier"))
  expect_identical(nrow(long), 240L)
  expect_identical(long$value, as.vector(pred$curves))
  expect_identical(long$grid, rep(pred$grid, 20))
  expect_identical(levels(long$curve), colnames(x))
  expect_identical(as.character(long$curve[13]), "y1921")
  expect_identical(levels(long$label), month.abb)
  expect_identical(long$outlier, rep(unname(pred$outlier), each = 12))
  expect_true(all(long$outlier[long$curve == "y1922"]))
  conf <- with_seed(1, confidence_band(
    nottem_curves(), B = 30, transform = "log"
  ))
  long <- as.data.frame(conf, curves = TRUE)
  expect_identical(names(long), c("grid", "curve", "value"))
  expect_equal(long$value, as.vector(nottem_curves()))
})

test_that("help pages read as plain text; examples use exported functions", {
  db <- tools::Rd_db("kestrova")
  expect_gt(length(db), 0)
  for (name in names(db)) {
    text <- utils::capture.output(tools::Rd2txt(db[[name]], out = stdout()))
    expect_identical(grep("\\\\[A-Za-z{}#]", text, value = TRUE), character(0),
      label = name
    )
    examples <- utils::capture.output(tools::Rd2ex(db[[name]], out = stdout()))
    expect_false(any(grepl(":::", examples, fixed = TRUE)), label = name)
  }
})
