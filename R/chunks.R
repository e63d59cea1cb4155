# Evaluation of the bootstrap replicates in chunks.
#
# A chunk's weights are drawn with the plan's draw() just before the chunk
# is evaluated, so only one chunk's weights exist at a time in each
# process. Weights of generated types depend only on the seed and the
# replicate numbers (see R/weights.R), so the result is the same whatever
# the chunk size and wherever the chunks run. The loop over chunks runs in
# R, so a user interrupt is honoured between two compiled calls.
#
# With parallel = TRUE the first chunks run here and are timed; the rest go
# to the future plan only when the measured time says that the workers can
# beat the cost of starting futures. Each future gets one contiguous share
# of whole chunks and draws its weights itself (user weights are sent).

# Runs `statistic(weights)` over the plan's B replicates and binds the
# results in replicate order: c() for vectors, rbind() for matrices.
# `data_size` is the size in bytes of what every future has to receive.
# With `reduce`, a list of add(summary, result, first) and merge(summary1,
# summary2), the results are not kept: each chunk's result (for replicates
# first, first + 1, ...) is folded into a summary as soon as it exists
# (starting from NULL), the summaries of future shares are merged in
# order, and the summary is returned.
run_replicates <- function(plan, chunk_size, statistic,
                           progress = FALSE, parallel = FALSE,
                           verbose = FALSE, data_size = 0, reduce = NULL) {
  B <- plan$B
  starts <- seq.int(1L, B, by = chunk_size)
  sizes <- pmin(chunk_size, B - starts + 1L)
  bar <- progress_start(progress, B)
  on.exit(progress_close(bar), add = TRUE)
  workers <- if (parallel) future_workers() else 1L
  if (parallel && workers < 2) {
    say(verbose, paste(
      "Running the replicates sequentially: the future plan has only one",
      "worker."
    ))
    parallel <- FALSE
  }
  results <- vector("list", if (is.null(reduce)) length(starts) else 0L)
  summary <- NULL
  keep <- function(i, value) {
    if (is.null(reduce)) {
      results[[i]] <<- value
    } else {
      summary <<- reduce$add(summary, value, starts[i])
    }
  }
  started <- proc.time()
  done <- 0L
  for (i in seq_along(starts)) {
    if (parallel && done > 0 &&
      proc.time()[["elapsed"]] - started[["elapsed"]] >= local_time()) {
      break
    }
    keep(i, statistic(draw_range(plan, starts[i], sizes[i])))
    done <- i
    progress_update(bar, starts[i] + sizes[i] - 1L)
  }
  spent <- proc.time()[["elapsed"]] - started[["elapsed"]]
  if (parallel && done == length(starts)) {
    say(verbose, sprintf(
      paste(
        "Ran the replicates sequentially: they took %.2g s, too little for",
        "%d future workers to pay off."
      ),
      spent, workers
    ))
  }
  if (done < length(starts)) {
    rest <- seq.int(done + 1L, length(starts))
    remaining <- spent / (starts[rest[1]] - 1L) * (B - starts[rest[1]] + 1L)
    reason <- sequential_reason(
      remaining, workers, data_size, busy_here(started, spent)
    )
    if (parallel && is.null(reason)) {
      shares <- run_shares(
        plan, starts[rest], sizes[rest], statistic, workers, remaining, bar,
        reduce, summary, data_size
      )
      if (!is.null(reduce)) {
        return(shares)
      }
      return(bind_results(c(results[seq_len(done)], shares)))
    }
    if (parallel) {
      say(verbose, reason)
    }
    for (i in rest) {
      keep(i, statistic(draw_range(plan, starts[i], sizes[i])))
      progress_update(bar, starts[i] + sizes[i] - 1L)
    }
  }
  if (!is.null(reduce)) {
    return(summary)
  }
  bind_results(results)
}

# Workers of a multisession or multicore plan share this machine's cores:
# when this process got less than three quarters of a core while it timed
# its first chunks, the cores are taken and more processes would not run
# faster. Returns the share of a core it got, or NA when the cores are free,
# the workers are elsewhere or futures are taken to cost nothing.
busy_here <- function(started, spent) {
  if (!inherits(future::plan(), c("multisession", "multicore")) ||
    spent < 0.02 || future_cost(0) == 0) {
    return(NA_real_)
  }
  used <- proc.time() - started
  share <- (used[["user.self"]] + used[["sys.self"]]) / spent
  if (share < 0.75) share else NA_real_
}

# Why the remaining `seconds` of work should stay in this process, or NULL
# when futures pay off.
sequential_reason <- function(seconds, workers, data_size, busy) {
  if (!is.na(busy)) {
    return(sprintf(
      paste(
        "Running the replicates sequentially: this machine's cores are",
        "busy (this process got %.0f%% of one), so future workers on it",
        "would not be faster."
      ),
      100 * busy
    ))
  }
  if (!parallel_pays_off(seconds, workers, data_size)) {
    return(sprintf(
      paste(
        "Running the replicates sequentially: the rest takes about %.2g s",
        "here, too little for %d future workers to pay off."
      ),
      seconds, workers
    ))
  }
  NULL
}

say <- function(verbose, text) {
  if (verbose) {
    message(text)
  }
}

# Assumed cost in seconds of one future: starting it and collecting its
# value (about 0.1 s with warm multisession workers, up to a second when a
# fresh worker first loads the package; set with
# options(kestrova.future_cost = ); 0 uses futures whenever there are two
# workers or more), and as much again for every 25 MB of data it is sent.
# With the default, parallel runs start at about 1.7 s of sequential work.
future_cost <- function(data_size) {
  package_option("future_cost", 0.25) * (1 + data_size / 2.5e7)
}

# Seconds of work timed in the calling process before a parallel run
# decides whether to use the workers: half the cost of one future.
local_time <- function() {
  future_cost(0) / 2
}

# Do `workers` futures, one share each, finish the remaining `seconds` of
# sequential work clearly sooner than this process alone?
parallel_pays_off <- function(seconds, workers, data_size) {
  if (workers < 2) {
    return(FALSE)
  }
  parallel_seconds <- seconds / workers + workers * future_cost(data_size)
  parallel_seconds <= 0.8 * seconds
}

bind_results <- function(results) {
  if (length(results) == 1) {
    return(results[[1]])
  }
  if (is.matrix(results[[1]])) do.call(rbind, results) else unlist(results)
}

# Evaluates the chunks (starts, sizes) on the future plan: they are cut into
# contiguous shares of a few seconds of work at most, at least one per
# worker, each evaluated by one future. Returns the results as a list, one
# element per share (its chunks bound); with `reduce`, the shares'
# summaries merged into `summary` as they come in.
run_shares <- function(plan, starts, sizes, statistic, workers, seconds,
                       bar, reduce = NULL, summary = NULL, data_size = 0) {
  # a share is at least share_time seconds of work, and longer where
  # sending the data makes each future dear (eight times its cost)
  longest <- max(share_time, 8 * future_cost(data_size))
  count <- workers * max(1, ceiling(seconds / workers / longest))
  count <- min(count, length(starts))
  share <- cut_shares(length(starts), count)
  futures <- vector("list", count)
  finished <- FALSE
  on.exit(if (!finished) settle_futures(futures), add = TRUE)
  values <- vector("list", count)
  launched <- 0L
  collected <- 0L
  while (collected < count) {
    # launch while workers are free; collect in order
    if (launched < count && launched - collected < workers) {
      launched <- launched + 1L
      chunks <- which(share == launched)
      futures[[launched]] <- launch_share(
        plan, starts[chunks], sizes[chunks], statistic, reduce
      )
      next
    }
    value <- await_value(futures[[collected + 1L]])
    if (is.null(reduce)) {
      values[[collected + 1L]] <- value
    } else {
      summary <- reduce$merge(summary, value)
    }
    rm(value)
    futures[collected + 1L] <- list(NULL)
    collected <- collected + 1L
    last <- which(share == collected)
    last <- last[length(last)]
    progress_update(bar, starts[last] + sizes[last] - 1L)
  }
  finished <- TRUE
  if (is.null(reduce)) values else summary
}

# Longest stretch of work given to one future, in seconds (also about the
# longest wait for a clean stop after an interrupt).
share_time <- 2

# Share number of each of `chunks` chunks: `count` contiguous runs of
# nearly equal length.
cut_shares <- function(chunks, count) {
  as.integer(ceiling(seq_len(chunks) * count / chunks))
}

# One future evaluating consecutive chunks. Generated weights are drawn by
# the worker from the plan's small draw() closure; other weights are drawn
# here and sent. Interrupts wait until the future is fully sent, so that
# the connection to the worker is never left half written.
launch_share <- function(plan, starts, sizes, statistic, reduce = NULL) {
  draw <- if (isTRUE(plan$remote)) {
    plan$draw
  } else {
    rows_of(draw_range(plan, starts[1], sum(sizes)), starts[1])
  }
  with_worker_errors(suspendInterrupts(
    future::future(
      run_chunks(draw, starts, sizes, statistic, reduce),
      globals = list(
        run_chunks = run_chunks, draw = draw, starts = starts,
        sizes = sizes, statistic = statistic, reduce = reduce
      ),
      packages = character(0), seed = FALSE, lazy = FALSE
    )
  ))
}

# The weights of replicates first, ..., first + size - 1. Plans that are not
# `remote` are only ever asked for the next replicates (see R/weights.R).
draw_range <- function(plan, first, size) {
  if (isTRUE(plan$remote)) plan$draw(size, first) else plan$draw(size)
}

# draw(size, first) for weights already drawn: `weights` holds replicates
# from `first` on (a matrix, or a list of one matrix per group).
rows_of <- function(weights, first) {
  force(weights)
  force(first)
  function(size, from) {
    rows <- seq.int(from - first + 1, length.out = size)
    if (is.matrix(weights)) {
      return(weights[rows, , drop = FALSE])
    }
    lapply(weights, function(w) w[rows, , drop = FALSE])
  }
}

# The body of one future: its chunks, bound (or folded by `reduce`, see
# run_replicates()). The compiled routines and
# dqrng enter R's random-number scope, which would create .Random.seed in a
# fresh worker; the weights come from their own seed, so leave the worker's
# random state as it was found.
run_chunks <- function(draw, starts, sizes, statistic, reduce = NULL) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  on.exit(
    if (!had_seed && exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    },
    add = TRUE
  )
  if (!is.null(reduce)) {
    summary <- NULL
    for (i in seq_along(starts)) {
      summary <- reduce$add(
        summary, statistic(draw(sizes[i], starts[i])), starts[i]
      )
    }
    return(summary)
  }
  results <- vector("list", length(starts))
  for (i in seq_along(starts)) {
    results[[i]] <- statistic(draw(sizes[i], starts[i]))
  }
  bind_results(results)
}

# The value of a future, polled so that an interrupt never lands in the
# middle of reading a result from a worker.
await_value <- function(future) {
  with_worker_errors({
    while (!suspendInterrupts(future::resolved(future))) {
      Sys.sleep(0.005)
    }
    suspendInterrupts(future::value(future))
  })
}

# `code`, with the errors of the future plan itself (a worker that died, a
# connection lost: future's FutureError) raised as kestrova errors of class
# "kestrova_error_worker" that keep future's condition as `parent`. Errors
# of the evaluated code come through as they are.
with_worker_errors <- function(code) {
  tryCatch(code, FutureError = function(e) {
    abort(
      paste(
        "A worker of the future plan failed before returning its",
        "replicates:", first_line(conditionMessage(e)), "Set the plan",
        "again (future::plan()) or run with parallel = FALSE."
      ),
      class = "worker", parent = e
    )
  })
}

first_line <- function(text) {
  line <- trimws(strsplit(text, "\n", fixed = TRUE)[[1]][1])
  if (grepl("[.!?]$", line)) line else paste0(line, ".")
}

# After an interrupt or an error: wait for the futures still out and drop
# their values, so that the workers are free and the plan usable again.
settle_futures <- function(futures) {
  suspendInterrupts(
    for (future in futures) {
      if (!is.null(future)) {
        try(future::value(future, stdout = FALSE, signal = FALSE),
          silent = TRUE
        )
      }
    }
  )
}

future_workers <- function(workers = future::nbrOfWorkers()) {
  if (length(workers) == 1 && is.numeric(workers) && is.infinite(workers) &&
    workers > 0) {
    # a plan without a limit (a scheduler, say): futures enough to share the
    # work widely, each still paying its cost
    return(unlimited_workers)
  }
  workers <- suppressWarnings(as.integer(workers))
  if (length(workers) != 1 || is.na(workers) || workers < 1) 1L else workers
}

unlimited_workers <- 32L

# A text progress bar over the B replicates that appears only once the run
# is expected to take longer than getOption("kestrova.progress_delay", 2)
# seconds, and, where progressr is installed, its progress updates (shown
# by whatever progressr::handlers() the user set, with_progress() or
# handlers(global = TRUE), on every future plan: the replicates are counted
# here as the chunks and the futures' shares come back). The state is an
# environment, updated in place.
progress_start <- function(enabled, total) {
  state <- new.env(parent = emptyenv())
  state$enabled <- isTRUE(enabled) && total > 1
  state$total <- total
  state$started <- proc.time()[["elapsed"]]
  state$delay <- package_option("progress_delay", 2)
  state$bar <- NULL
  state$reported <- 0
  state$progressor <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = total, on_exit = FALSE)
  }
  state
}

progress_update <- function(state, done) {
  if (!is.null(state$progressor) && done > state$reported) {
    state$progressor(amount = done - state$reported)
    state$reported <- done
  }
  if (!state$enabled) {
    return(invisible(state))
  }
  if (is.null(state$bar)) {
    elapsed <- proc.time()[["elapsed"]] - state$started
    expected <- elapsed / done * state$total
    if (done >= state$total || expected < state$delay) {
      return(invisible(state))
    }
    state$bar <- utils::txtProgressBar(min = 0, max = state$total, style = 3)
  }
  utils::setTxtProgressBar(state$bar, done)
  invisible(state)
}

progress_close <- function(state) {
  if (!is.null(state$bar)) {
    close(state$bar)
  }
  if (!is.null(state$progressor) && state$reported < state$total) {
    # stopped early (an error, an interrupt): the handlers close their bar
    state$progressor(type = "finish")
  }
  invisible()
}
