# Evaluation of the bootstrap replicates in chunks.
#
# The weights of every chunk are drawn in the calling process, chunk after
# chunk, replicate after replicate (see draw_weights()), so the random stream
# is consumed the same way whatever the chunk size and whether the chunks are
# evaluated here or on future workers. Only one chunk's weights (one batch of
# chunks when parallel) exist at a time. The loop over chunks runs in R, so a
# user interrupt is honoured between two compiled calls.

# Runs `statistic(weights)` over the plan's B replicates and binds the results in
# replicate order: c() for vectors, rbind() for matrices.
run_replicates <- function(plan, chunk_size, statistic,
                           progress = FALSE, parallel = FALSE) {
  B <- plan$B
  starts <- seq.int(1L, B, by = chunk_size)
  sizes <- pmin(chunk_size, B - starts + 1L)
  bar <- progress_start(progress, length(sizes))
  on.exit(progress_close(bar), add = TRUE)
  batch <- if (parallel) 4L * future_workers() else 1L
  results <- vector("list", length(sizes))
  for (first in seq.int(1L, length(sizes), by = batch)) {
    todo <- seq.int(first, min(first + batch - 1L, length(sizes)))
    weights <- lapply(sizes[todo], plan$draw)
    results[todo] <- if (parallel) {
      future.apply::future_lapply(
        weights, run_chunk,
        statistic = statistic,
        future.seed = FALSE
      )
    } else {
      lapply(weights, statistic)
    }
    bar <- progress_update(bar, max(todo))
  }
  if (is.matrix(results[[1]])) do.call(rbind, results) else unlist(results)
}

# The body of one future: the compiled routine enters R's random-number
# scope, which would create .Random.seed in a fresh worker. It draws nothing,
# so leave the worker's random state as it was found.
run_chunk <- function(weights, statistic) {
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  on.exit(
    if (!had_seed && exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    },
    add = TRUE
  )
  statistic(weights)
}

future_workers <- function() {
  workers <- suppressWarnings(as.integer(future::nbrOfWorkers()))
  if (length(workers) != 1 || is.na(workers) || workers < 1) 1L else workers
}

# A text progress bar that appears only once the run is expected to take
# longer than getOption("kestrova.progress_delay", 2) seconds.
progress_start <- function(enabled, total) {
  list(
    enabled = isTRUE(enabled) && total > 1,
    total = total,
    started = proc.time()[["elapsed"]],
    delay = getOption("kestrova.progress_delay", 2),
    bar = NULL
  )
}

progress_update <- function(state, done) {
  if (!state$enabled) {
    return(state)
  }
  if (is.null(state$bar)) {
    elapsed <- proc.time()[["elapsed"]] - state$started
    expected <- elapsed / done * state$total
    if (done >= state$total || expected < state$delay) {
      return(state)
    }
    state$bar <- utils::txtProgressBar(min = 0, max = state$total, style = 3)
  }
  utils::setTxtProgressBar(state$bar, done)
  state
}

progress_close <- function(state) {
  if (!is.null(state$bar)) {
    close(state$bar)
  }
  invisible()
}
