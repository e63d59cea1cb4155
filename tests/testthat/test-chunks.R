# Chunked and future-based evaluation: results must not depend on how the
# replicates are split or where they run.

test_that("results are identical for every chunk size", {
  # 9 curves: all replicates in one block of weights; 3000 curves on 2 grid
  # points: blocks of 21 replicates, crossed by most chunk sizes
  fixtures <- list(
    list(x = with_seed(1, smooth_curves(9, G = 6)), sizes = c(1, 2, 7, 50, 64, 1000)),
    list(x = with_seed(1, smooth_curves(3000, G = 2)), sizes = c(1, 5, 21, 22, 43, 64))
  )
  for (fixture in fixtures) {
    for (fn in list(confidence_band, prediction_band)) {
      for (type in c("multinomial", "bayesian")) {
        reference <- with_seed(5, fn(fixture$x, B = 64, type = type))
        after <- runif(1)
        for (size in fixture$sizes) {
          band <- with_seed(5, fn(fixture$x, B = 64, type = type, chunk_size = size))
          expect_identical(band_values(band), band_values(reference))
          # the random stream is left in the same place, too
          expect_identical(runif(1), after)
        }
      }
    }
  }
})

test_that("the replicates are the rows of bootstrap_weights() in order", {
  x <- with_seed(2, smooth_curves(5, G = 4))
  w <- with_seed(3, bootstrap_weights(5, 23, "bayesian"))
  band <- with_seed(3, prediction_band(x, B = 23, type = "bayesian", chunk_size = 4, ridge = 1))
  expect_identical(band$statistics, kestrova:::prediction_statistics(x, w, 1))
  x <- with_seed(2, smooth_curves(5000, G = 3))
  w <- with_seed(3, bootstrap_weights(5000, 40))
  band <- with_seed(3, confidence_band(x, B = 40, chunk_size = 9, ridge = 1))
  expect_identical(band$statistics, kestrova:::confidence_statistics(x, rowMeans(x), w, 1))
})

test_that("the default chunk size is whole blocks of weights of enough work", {
  # at least 2^20 element steps (G * n * replicates) per compiled call
  cases <- data.frame(
    n = c(10, 1000, 1e5, 10, 100, 2, 10, 1e5),
    G = c(10, 1000, 1000, 10, 100, 1, 10, 1),
    B = c(1e6, 1000, 50, 20, 10000, 1e7, 30, 50),
    block = c(4096, 65, 1, 4096, 655, 4096, 4096, 1),
    expected = c(12288, 65, 1, 20, 655, 524288, 30, 11)
  )
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], {
      expect_identical(kestrova:::weight_block_size(n), as.integer(block))
      expect_identical(
        kestrova:::replicate_chunk_size(NULL, n, G, B, block),
        as.integer(expected)
      )
    })
  }
  expect_identical(kestrova:::replicate_chunk_size(30, 10, 10, 20), 20L)
  expect_identical(kestrova:::replicate_chunk_size(7, 10, 10, 20, 4096L), 7L)
})

test_that("a two-worker future plan gives the sequential result bit for bit", {
  skip_if_not_installed("future")
  local_two_free_workers()
  x <- with_seed(4, smooth_curves(10, G = 5))
  # dimensions named, so that the reading says nothing
  dimnames(x) <- list(time = NULL, curve = NULL)
  own <- with_seed(9, bootstrap_weights(10, 45, "bayesian"))
  halves <- list(
    with_seed(9, bootstrap_weights(5, 45, "bayesian")),
    with_seed(10, bootstrap_weights(5, 45))
  )
  # every band kind through the same path: one-sample bands and the
  # difference band (whose two groups' weights the workers draw too)
  bands <- list(
    confidence = function(weights, ...) {
      confidence_band(x, weights = weights, ...)
    },
    prediction = function(weights, ...) {
      prediction_band(x, weights = weights, ...)
    },
    difference = function(weights, ...) {
      difference_band(
        x[, 1:5], x[, 6:10],
        weights = if (!is.null(weights)) halves, ...
      )
    }
  )
  for (fn in bands) {
    for (type in c("multinomial", "bayesian", "own")) {
      weights <- if (type == "own") own
      type <- if (type == "own") "multinomial" else type
      # B and n are small on purpose: leave out the calibration warnings
      quiet <- function(code) {
        suppressWarnings(code, classes = "kestrova_warning_calibration")
      }
      sequential <- quiet(with_seed(
        6, fn(B = 45, type = type, weights = weights, chunk_size = 4)
      ))
      after <- runif(1)
      parallel <- expect_silent(quiet(with_seed(
        6, fn(B = 45, type = type, weights = weights, chunk_size = 4,
              parallel = TRUE)
      )))
      expect_identical(band_values(parallel), band_values(sequential))
      expect_identical(runif(1), after)
    }
  }
  # the workers were left with the random state they had
  expect_false(future::value(future::future(exists(".Random.seed", envir = globalenv()))))
  # the plan is the user's: still the one set above
  expect_s3_class(future::plan(), "multisession")
})

test_that("parallel runs that cannot pay off run here, saying so once when verbose", {
  skip_if_not_installed("future")
  x <- with_seed(4, smooth_curves(8, G = 5))
  dimnames(x) <- list(time = NULL, curve = NULL)
  reference <- with_seed(1, confidence_band(x, B = 200, chunk_size = 10))
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_message(
    band <- with_seed(1, confidence_band(x, B = 200, chunk_size = 10, parallel = TRUE, verbose = TRUE)),
    "sequentially: the future plan has only one worker.",
    fixed = TRUE
  )
  expect_identical(band_values(band), band_values(reference))
  future::plan(future::multisession, workers = 2)
  messages <- character(0)
  band <- withCallingHandlers(
    with_seed(1, confidence_band(x, B = 200, chunk_size = 10, parallel = TRUE, verbose = TRUE)),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    }
  )
  # (on a busy machine the reason is the busy cores)
  expect_length(messages, 1)
  expect_match(messages, "the replicates sequentially: ", fixed = TRUE)
  expect_identical(band_values(band), band_values(reference))
  expect_silent(with_seed(1, confidence_band(x, B = 200, chunk_size = 10, parallel = TRUE)))
})

test_that("only futures that beat their cost are used", {
  pays <- kestrova:::parallel_pays_off
  opts <- options(kestrova.future_cost = 0.1)
  on.exit(options(opts), add = TRUE)
  expect_false(pays(100, 1, 0))
  expect_false(pays(0.5, 2, 0))
  expect_true(pays(4, 2, 0))
  # sending the data counts: 1 GB costs 40 start-ups per future
  expect_false(pays(20, 2, 1e9))
  expect_true(pays(40, 2, 1e9))
  reason <- kestrova:::sequential_reason
  expect_null(reason(4, 2, 0, NA))
  expect_match(reason(0.5, 2, 0, NA), "about 0.5 s here, too little for 2", fixed = TRUE)
  expect_match(reason(40, 2, 0, 0.5), "cores are busy (this process got 50% of one)", fixed = TRUE)
  expect_identical(kestrova:::cut_shares(7, 3), c(1L, 1L, 2L, 2L, 3L, 3L, 3L))
  expect_identical(kestrova:::cut_shares(4, 4), 1:4)
  # a plan without a limit on its workers (a scheduler) is used, not taken
  # for one worker; odd answers mean one
  workers <- kestrova:::future_workers
  expect_identical(workers(Inf), 32L)
  expect_identical(workers(3), 3L)
  for (odd in list(NA, -Inf, 0, c(2, 3), "a", NULL)) {
    expect_identical(workers(odd), 1L)
  }
  expect_true(pays(60, workers(Inf), 0))
})

test_that("an interrupted parallel run waits for its futures and leaves the plan usable", {
  skip_if_not_installed("future")
  local_two_free_workers()
  marks <- tempfile("kestrova-share-")
  dir.create(marks)
  on.exit(unlink(marks, recursive = TRUE), add = TRUE)
  # five chunks of 10: the first runs here, the other four in two shares
  # whose weights are drawn here; the user interrupts while drawing the
  # second share's, with the first share's future out
  weights <- with_seed(1, bootstrap_weights(4, 50))
  draws <- 0
  plan <- list(
    n = 4L, B = 50L, type = "custom",
    draw = function(size) {
      draws <<- draws + 1
      if (draws == 3) {
        signalCondition(structure(
          class = c("interrupt", "condition"), list(message = "", call = NULL)
        ))
      }
      rows <- seq.int(sum(!is.na(done_rows)) + 1, length.out = size)
      done_rows[rows] <<- rows
      weights[rows, , drop = FALSE]
    }
  )
  done_rows <- rep(NA, 50)
  statistic <- function(w) {
    Sys.sleep(0.3)
    file.create(file.path(marks, paste0("chunk-", nrow(w), "-", w[1, 1], "-", runif(1))))
    rowSums(w)
  }
  outcome <- tryCatch(
    kestrova:::run_replicates(plan, 10L, statistic, parallel = TRUE),
    interrupt = function(e) "interrupted"
  )
  expect_identical(outcome, "interrupted")
  # the chunk run here and both chunks of the future that was out were done
  # before the run returned
  expect_length(list.files(marks), 3)
  x <- with_seed(4, smooth_curves(8, G = 5))
  expect_identical(
    band_values(with_seed(2, prediction_band(x, B = 30, chunk_size = 3, parallel = TRUE))),
    band_values(with_seed(2, prediction_band(x, B = 30, chunk_size = 3)))
  )
})

test_that("a progress bar appears only when asked for and the run is long", {
  x <- with_seed(5, smooth_curves(6, G = 4))
  old <- options(kestrova.progress_delay = 0)
  on.exit(options(old), add = TRUE)
  shown <- capture.output(invisible(with_seed(1, confidence_band(x, B = 20, chunk_size = 2, progress = TRUE))))
  expect_match(paste(shown, collapse = ""), "100%", fixed = TRUE)
  quiet <- capture.output(invisible(with_seed(1, confidence_band(x, B = 20, chunk_size = 2, progress = FALSE))))
  expect_identical(quiet, character(0))
  options(kestrova.progress = FALSE)
  quiet <- capture.output(invisible(with_seed(1, prediction_band(x, B = 20, chunk_size = 2))))
  expect_identical(quiet, character(0))
  # a run expected to be short shows nothing even when allowed
  options(kestrova.progress_delay = 1e6)
  quiet <- capture.output(invisible(with_seed(1, prediction_band(x, B = 20, chunk_size = 2, progress = TRUE))))
  expect_identical(quiet, character(0))
})

test_that("a cluster of PSOCK workers gives the sequential bands, calibration included", {
  skip_if_not_installed("future")
  # two local PSOCK workers that load kestrova from this session's libraries,
  # as workers on other machines would load it from theirs
  cluster <- parallel::makePSOCKcluster(2)
  parallel::clusterCall(cluster, function(paths) .libPaths(paths), .libPaths())
  old <- future::plan(future::cluster, workers = cluster)
  opts <- options(kestrova.future_cost = 0)
  on.exit({
    future::plan(old)
    options(opts)
    parallel::stopCluster(cluster)
  }, add = TRUE)
  x <- with_seed(4, smooth_curves(10, G = 6))
  # every kind, each calibrated: the confidence band (multinomial, asked
  # for, and Bayesian), the prediction band of 10 curves and the difference
  # band of few curves
  bands <- list(
    confidence = function(...) confidence_band(x, B = 60, calibrate = TRUE, ...),
    bayesian = function(...) confidence_band(x, B = 60, type = "bayesian", ...),
    prediction = function(...) prediction_band(x, B = 60, ...),
    difference = function(...) {
      difference_band(x[, 1:5], x[, 6:10], B = 60, method = "bootstrap", ...)
    }
  )
  for (fn in bands) {
    sequential <- with_seed(6, fn(chunk_size = 7))
    expect_gt(sequential$calibration$outer, 0)
    parallel <- with_seed(6, fn(chunk_size = 7, parallel = TRUE))
    expect_identical(band_values(parallel), band_values(sequential))
  }
  # the work went to the workers: they hold kestrova now
  loaded <- future::value(future::future(
    "kestrova" %in% loadedNamespaces(),
    globals = FALSE, seed = FALSE
  ))
  expect_true(loaded)
})

test_that("a worker that dies is a kestrova error keeping future's condition", {
  skip_if_not_installed("future")
  skip_on_cran()
  skip_on_os("windows")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  dying <- future::future(tools::pskill(Sys.getpid(), tools::SIGKILL), seed = FALSE)
  error <- expect_error(
    kestrova:::await_value(dying), "A worker of the future plan failed",
    class = "kestrova_error_worker"
  )
  expect_s3_class(error$parent, "FutureError")
  # errors of the code the worker runs come through as they are
  failing <- future::future(stop("inside"), seed = FALSE)
  expect_error(kestrova:::await_value(failing), "inside")
})

test_that("progressr hears of every replicate, on every plan", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("future")
  withr::local_options(list(progressr.enable = TRUE))
  x <- with_seed(4, smooth_curves(10, G = 5))
  dimnames(x) <- list(time = NULL, curve = NULL)
  counted <- function(code) {
    steps <- 0
    withCallingHandlers(code, progression = function(p) {
      if (identical(p$type, "update")) steps <<- steps + p$amount
    })
    steps
  }
  expect_identical(
    counted(with_seed(1, confidence_band(x, B = 300, chunk_size = 30))), 300
  )
  local_two_free_workers()
  expect_identical(
    counted(with_seed(1, confidence_band(x, B = 300, chunk_size = 30, parallel = TRUE))),
    300
  )
})
