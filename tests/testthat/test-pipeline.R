# The one path every band kind takes: the same guards and errors for every
# kind, conditions that name the user's call, and pinned random streams.

nottem_curves <- function() {
  matrix(datasets::nottem, nrow = 12, dimnames = list(month.abb, 1920:1939))
}

# The three band kinds as functions of one set of curves: the difference
# band compares its first and second halves.
band_kinds <- list(
  confidence = function(x, ...) confidence_band(x, ...),
  prediction = function(x, ...) prediction_band(x, ...),
  difference = function(x, ...) {
    half <- ncol(x) %/% 2
    difference_band(
      x[, seq_len(half), drop = FALSE], x[, -seq_len(half), drop = FALSE], ...
    )
  }
)

test_that("every band kind refuses the same degenerate samples the same way", {
  x <- with_seed(1, smooth_curves(8, G = 6))
  # one curve eight times among ten: a tenth of the resamples hold it only
  copies <- x[, c(1, 2, rep(3, 8))]
  cases <- list(
    # curves, arguments, error class
    list(x, list(level = 1.5), "kestrova_error_argument"),
    list(x, list(B = 0), "kestrova_error_argument"),
    list(x, list(type = "normal"), "kestrova_error_argument"),
    list(x, list(frobnicate = 1), "kestrova_error_argument"),
    list(x[, 1:4], list(), "kestrova_error_data"),
    list(copies, list(type = "multinomial"), "kestrova_error_data"),
    list(-x, list(transform = "log"), "kestrova_error_data")
  )
  for (kind in names(band_kinds)) {
    for (case in cases) {
      expect_error(
        with_seed(1, do.call(band_kinds[[kind]], c(list(case[[1]]), case[[2]]))),
        class = case[[3]], label = paste(kind, deparse1(case[[2]]))
      )
    }
  }
  # the difference band's two methods, each asked for by name (the
  # permutation takes no `type`: its copies case leaves it out)
  for (method in c("permutation", "bootstrap")) {
    for (case in cases) {
      arguments <- case[[2]]
      if (method == "permutation" && identical(names(arguments), "type") &&
        identical(case[[3]], "kestrova_error_data")) {
        arguments <- list()
      }
      expect_error(
        with_seed(1, do.call(
          band_kinds$difference,
          c(list(case[[1]]), arguments, list(method = method))
        )),
        class = case[[3]], label = paste(method, deparse1(arguments))
      )
    }
  }
})

test_that("every band kind keeps what was done about missing values", {
  x <- with_seed(2, smooth_curves(12, G = 8))
  x[3, 2] <- NA
  for (kind in names(band_kinds)) {
    band <- suppressWarnings(with_seed(3, band_kinds[[kind]](x, B = 60)))
    report <- band$missing_values
    if (kind == "difference") {
      expect_named(report, c("curves1", "curves2"))
      report <- report$curves1
    }
    expect_identical(report$interpolated, 1L, label = kind)
    expect_s3_class(band, paste0("kestrova_", kind, "_band"))
    expect_s3_class(band, "kestrova_band")
  }
})

test_that("conditions name the call the user made and the argument at fault", {
  x <- nottem_curves()
  expect_snapshot(error = TRUE, {
    confidence_band(x, level = 2)
    prediction_band(x, B = -1)
    difference_band(x[, 1:10], x[, 11:13])
    mean_test(x, mu0 = 1:3)
    confidence_band(x, weights = matrix(0.5, 3, 20))
    bootstrap_weights(5, 2, type = "block")
  })
  error <- tryCatch(
    prediction_band(x, ridge = -1),
    kestrova_error = function(e) e
  )
  expect_identical(conditionCall(error), quote(prediction_band(x, ridge = -1)))
  expect_identical(error$argument, "ridge")
  set.seed(1)
  warning <- tryCatch(
    confidence_band(x, B = 40),
    kestrova_warning = function(w) w
  )
  expect_s3_class(warning, "kestrova_warning_calibration")
  expect_identical(conditionCall(warning), quote(confidence_band(x, B = 40)))
})

test_that("an unknown weight type is an error, not another type", {
  expect_error(
    kestrova:::weight_type("jackknife"), 'Unknown weight type "jackknife".',
    fixed = TRUE, class = "kestrova_error_argument"
  )
  expect_null(kestrova:::weight_registry$block$inner)
})

test_that("seeded weights and bands are pinned: a change of stream fails here", {
  # Any change in how weights are drawn (generator, seeding, order) changes
  # these numbers and belongs in NEWS under "Breaking changes".
  x <- nottem_curves()
  w <- with_seed(2026, bootstrap_weights(5, 3))
  expect_identical(w * 5, rbind(c(0, 0, 1, 3, 1), c(1, 1, 1, 1, 1), c(1, 1, 1, 1, 1)))
  expect_identical(
    sprintf("%.15g", with_seed(2026, bootstrap_weights(4, 2, "bayesian"))[1, ]),
    c("0.0436310750596122", "0.860848071276101", "0.0320483372134968", "0.0634725164507898")
  )
  expect_identical(
    with_seed(2026, block_weights(6, 2, 3)) * 6,
    rbind(c(2, 1, 1, 0, 1, 1), c(2, 2, 1, 0, 0, 1))
  )
  # the default band: the plain bootstrap-t, the quantile at the
  # small-sample level of 20 curves
  band <- with_seed(2026, confidence_band(x, B = 500))
  expect_identical(
    sprintf("%.15g", c(band$critical_value, band$calibration$level, band$statistics[1:3])),
    c("3.44696981265907", "0.937534440287726", "2.42762341587655", "2.30394457745041", "1.96742179623008")
  )
  # the floored band of earlier versions, the quantile at the level itself
  band <- with_seed(2026, confidence_band(x, B = 500, scale_floor = 0.4))
  expect_identical(
    sprintf("%.15g", c(band$critical_value, band$calibration$level, band$statistics[1:3])),
    c("3.57665802144444", "0.95", "2.42762341587659", "2.3039445774504", "1.96742179623006")
  )
  # the band of earlier versions (no floor, calibrated) is still this one
  band <- with_seed(2026, confidence_band(x, B = 500, scale_floor = 0, calibrate = TRUE))
  expect_identical(
    sprintf("%.15g", c(band$critical_value, band$calibration$level, band$statistics[1:3])),
    c("3.35727239475431", "0.932792207792208", "2.42762341587655", "2.30394457745041", "1.96742179623008")
  )
  band <- with_seed(2026, prediction_band(x, B = 300))
  expect_identical(
    sprintf("%.15g", c(band$critical_value, band$statistics[1, 1:2])),
    c("3.75128855790013", "3.01102295506599", "3.01687331153224")
  )
  band <- with_seed(2026, difference_band(
    x[, 1:10], x[, 11:20], B = 300, method = "bootstrap"
  ))
  expect_identical(sprintf("%.15g", band$critical_value), "3.4793127322228")
  # the difference band's default, the permutation method: its relabellings
  band <- with_seed(2026, difference_band(x[, 1:10], x[, 11:20], B = 300))
  expect_identical(
    sprintf("%.15g", c(band$critical_value, band$p_value, band$statistics[1:2])),
    c("3.20680590867201", "0.106312292358804", "1.80273787694195", "1.61173304169252")
  )
  expect_identical(
    kestrova:::relabelling_stream(6L, 2L, 1L)(2, 1),
    rbind(c(1L, 3L, 2L, 4L, 5L, 6L), c(3L, 5L, 1L, 2L, 4L, 6L))
  )
})
