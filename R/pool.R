# The pooled statistics of a prediction band of many curves, streamed.
#
# A prediction band's critical value is an order statistic of its B x n
# pooled statistics, its critical value's Monte Carlo error takes the same
# order statistic in ten interleaved batches of replicates, and its
# p-values count the pooled statistics at or above each curve's deviation.
# Up to pool_limit() statistics the band keeps them (its `statistics`).
# Above, they pass chunk by chunk through one summary and are dropped, so
# that only a chunk's statistics exist at any time:
#
# * the values in a window around the quantile at the level in the first
#   replicates are kept, with their batch, and every replicate's count of
#   values (not missing), of those in the window and of those above. An
#   order statistic whose rank falls in the window is then that of the kept
#   values at its rank less the count below. When one falls outside (the
#   window missed, a rare event), the replicates are drawn again from the
#   band's seed: a pass counts their values by cell (cells of equal width
#   up to twice the largest value of the first replicates, one below zero
#   and one beyond: one monotone, non-decreasing function of the value),
#   and the next keeps the values of its cell. The result is the same
#   either way;
# * given deviations d to count the pool against, the values are counted
#   by cell too: a value in a cell above those where factor * v >= d may
#   fail counts for d whole, and only the values in the cells of some d are
#   compared with the deviations one by one. (The band itself counts none:
#   its p-values are the screening's; predict() counts new curves'
#   deviations in a pass of its own.)

# Everything is counted in doubles (counts can pass 2^31) and every count
# is a sum of whole numbers, so the summary is the same for every chunk
# size and on any future plan, and the results are identical to those of
# the kept statistics (prediction_critical() and critical_se()).

# Largest number of pooled statistics (B x n) a prediction band keeps:
# 2^24 (128 MiB), or options(kestrova.pool_limit = ).
pool_limit <- function() {
  package_option("pool_limit", 2^24)
}

# The settings of a streamed pool: values of the first replicates that
# place the cells and the window (`probe`), values per chunk (`chunk`),
# the half-width of the window in levels (`window`; negative: no window,
# every order statistic from the passes again).
pool_settings <- function() {
  list(
    probe = package_option("pool_probe", 2^20),
    chunk = package_option("pool_chunk", 2^20),
    window = package_option("pool_window", 0.005)
  )
}

# Does the band stream its pool? Above the limit, or above
# parallel_pool_limit() when it runs on the future plan (its workers then
# send back their shares' summaries, not their statistics), when its
# weights come from a seed (so that the replicates can be drawn again) and
# the level is not calibrated (the calibration asks for quantiles at levels
# only known after the replicates).
streams_pool <- function(fit) {
  if (is.null(fit$kind$pooled)) {
    return(FALSE)
  }
  size <- as.double(fit$plan$B) * fit$kind$pooled(fit)
  size > fit_pool_limit(fit) && isTRUE(fit$plan$remote) &&
    !calibration_wanted(fit)
}

# The most pooled statistics the fit keeps.
fit_pool_limit <- function(fit) {
  if (isTRUE(fit$options$parallel)) {
    min(pool_limit(), parallel_pool_limit())
  } else {
    pool_limit()
  }
}

# Pooled statistics a prediction band run in parallel keeps: 2^20 (8 MiB),
# few enough that workers sending them back cost little next to computing
# them. Above, the workers' shares are streamed like a pool above
# pool_limit().
parallel_pool_limit <- function() {
  2^20
}

# The streamed pool of a prediction fit: its critical value, critical_se,
# p-values of the curves' deviations and what a band needs to count
# against the pool again (replay()).
stream_pool <- function(fit, chunk_size, deviation) {
  n <- fit$groups[[1]]$n
  B <- fit$plan$B
  settings <- pool_settings()
  statistic <- fit$kind$statistic(fit)
  if (is.null(fit$options$chunk_size)) {
    chunk_size <- max(chunk_size, ceiling(settings$chunk / n))
  }
  chunk_size <- as.integer(min(chunk_size, B))
  replay <- pool_replay(fit$plan, statistic, chunk_size, fit$options)
  # the probe runs here before any share goes to the workers: on a future
  # plan a quarter of it places the window well enough (the window's ends
  # are found the same way; only how often a second pass is needed could
  # change, never the result)
  probe_size <- settings$probe
  if (isTRUE(fit$options$parallel)) {
    probe_size <- probe_size / 4
  }
  first <- as.integer(min(B, max(1, ceiling(probe_size / n))))
  probe <- statistic(fit$plan$draw(first, 1L))
  layout <- pool_layout(
    probe, prediction_factor(n), fit$level, deviation, n, B, settings$window
  )
  summary <- pool_reducer(layout)$add(NULL, probe, 1L)
  rm(probe)
  if (first < B) {
    rest <- run_replicates(
      shifted_plan(fit$plan, first), chunk_size, statistic,
      progress = fit$options$progress, parallel = fit$options$parallel,
      verbose = fit$options$verbose,
      data_size = 8 * length(fit$groups[[1]]$x),
      reduce = pool_reducer(layout, offset = first)
    )
    summary <- merge_pool(summary, rest)
  }
  pool_result(summary, layout, replay, fit_pool_limit(fit))
}

# The plan without its first `offset` replicates.
shifted_plan <- function(plan, offset) {
  draw <- plan$draw
  force(offset)
  plan$B <- plan$B - offset
  plan$draw <- function(size, first) draw(size, first + offset)
  plan
}

# A pass over all replicates again, folded by `reduce`.
pool_replay <- function(plan, statistic, chunk_size, options) {
  force(plan)
  force(statistic)
  force(chunk_size)
  options <- options[c("progress", "parallel", "verbose")]
  function(reduce) {
    run_replicates(
      plan, chunk_size, statistic,
      progress = options$progress, parallel = options$parallel,
      verbose = options$verbose, reduce = reduce
    )
  }
}

# Cell of statistics: floor(v * per_unit + 2) from zero to cells / per_unit
# (cells 2 to cells + 1), 1 below zero, cells + 2 beyond; NA for a missing
# value. Monotone non-decreasing in v (products, sums, clamps and
# truncation all are), so the
# order of the cells is that of the values and of the pooled values
# factor * v (a product by factor > 0 keeps the order, rounding included).
pool_cell <- function(v, per_unit, cells) {
  scaled <- v * per_unit + 2
  ends <- suppressWarnings(range(scaled))
  if (!is.na(ends[1]) && ends[1] >= 1 && ends[2] < cells + 2) {
    # nothing to clamp (and no missing value): the same cells, faster
    return(as.integer(scaled))
  }
  as.integer(pmax(pmin(scaled, cells + 2), 1))
}

# The fixed part of a pass: the factor, level, cells, the sorted deviations
# and the cells where a statistic v may be on either side of one
# (factor * v >= d holds for every v in a higher cell and for none in a
# lower one: the thresholds d / factor with a margin far beyond rounding on
# both sides, as in pool_tail()), and the window of kept values (from the
# first replicates' `probe` statistics; none when `window` is negative).
pool_layout <- function(probe, ratio, level, deviation, n, B, window) {
  probe <- as.vector(probe)
  probe <- probe[!is.na(probe)]
  finite <- probe[is.finite(probe)]
  top <- if (length(finite) > 0) max(finite) else 0
  sorted <- sort(deviation)
  # many cells only where deviations are counted: few values then fall in
  # a cell of one
  cells <- as.integer(
    if (length(sorted) == 0) 2^16 else min(2^22, max(2^16, 16 * n))
  )
  per_unit <- if (top > 0) cells / (2 * top) else 1
  marked <- logical(cells + 2L)
  if (length(sorted) > 0) {
    threshold <- sorted / ratio
    margin <- abs(threshold) * 1e-9 + 1e-300
    first <- pool_cell(threshold - margin, per_unit, cells)
    last <- pool_cell(threshold + margin, per_unit, cells)
    infinite <- is.infinite(threshold)
    first[infinite] <- last[infinite] <- pool_cell(
      threshold[infinite], per_unit, cells
    )
    marked[unlist(Map(seq.int, first, last))] <- TRUE
  }
  ends <- c(Inf, -Inf)
  if (window >= 0 && length(probe) > 0) {
    ends <- c(
      select_order_statistic(probe, max(0, level - window)),
      select_order_statistic(probe, min(1, level + window))
    )
  }
  list(
    ratio = ratio, level = level, n = n, B = B, cells = cells,
    per_unit = per_unit, sorted = sorted, marked = marked,
    last = if (length(sorted) > 0) last else integer(0),
    window = ends, batches = 10L
  )
}

# add(summary, statistics, first) and merge() of a pass over replicates
# first, first + 1, ... (numbered from offset + 1): see the top of this
# file. Per replicate: its values below the window, in it and above (the
# missing ones are in none).
pool_reducer <- function(layout, offset = 0L) {
  force(layout)
  force(offset)
  list(
    add = function(summary, values, first) {
      add_to_pool(summary, values, first + offset, layout)
    },
    merge = merge_pool
  )
}

add_to_pool <- function(summary, values, first, layout) {
  B <- layout$B
  if (is.null(summary)) {
    summary <- list(
      counts = numeric(layout$cells + 2L),
      exact = numeric(length(layout$sorted) + 1L),
      places = numeric(3 * B), kept = list(), kept_batch = list()
    )
  }
  rows <- length(values) %/% layout$n
  dim(values) <- c(rows, layout$n)
  if (length(layout$sorted) > 0) {
    cell <- pool_cell(values, layout$per_unit, layout$cells)
    summary$counts <- summary$counts + tabulate(cell, layout$cells + 2L)
    near <- which(layout$marked[cell])
    rm(cell)
    if (length(near) > 0) {
      summary$exact <- summary$exact + tabulate(
        findInterval(layout$ratio * values[near], layout$sorted) + 1L,
        length(layout$sorted) + 1L
      )
    }
    rm(near)
  }
  # by replicate: its values (not missing) at r, those in the window at
  # B + r and above it at 2 B + r
  replicates <- seq.int(first, length.out = rows)
  present <- if (anyNA(values)) rowSums(!is.na(values)) else layout$n
  reached <- which(values >= layout$window[1])
  row <- (reached - 1L) %% rows + 1L
  higher <- values[reached] > layout$window[2]
  summary$places[replicates] <- present
  summary$places[B + replicates] <- tabulate(row[!higher], rows)
  summary$places[2 * B + replicates] <- tabulate(row[higher], rows)
  inside <- reached[!higher]
  if (length(inside) > 0) {
    summary$kept <- c(summary$kept, list(values[inside]))
    summary$kept_batch <- c(summary$kept_batch, list(as.integer(
      (first - 1 + (inside - 1) %% rows) %% layout$batches + 1
    )))
  }
  summary
}

merge_pool <- function(a, b) {
  if (is.null(a)) {
    return(b)
  }
  if (is.null(b)) {
    return(a)
  }
  for (name in c("counts", "exact", "places")) {
    a[[name]] <- a[[name]] + b[[name]]
  }
  a$kept <- c(a$kept, b$kept)
  a$kept_batch <- c(a$kept_batch, b$kept_batch)
  a
}

# The band's numbers from a pass's summary (and further passes where an
# order statistic falls outside the window).
pool_result <- function(summary, layout, replay, limit = pool_limit()) {
  B <- layout$B
  level <- layout$level
  kept <- unlist(summary$kept)
  kept_batch <- unlist(summary$kept_batch)
  summary$kept <- summary$kept_batch <- NULL
  batch_of <- rep_len(seq_len(layout$batches), B)
  # the targets: the pool (batch 0) and, with enough replicates, each batch
  batches <- if (B >= 2 * layout$batches) c(0L, seq_len(layout$batches)) else 0L
  places <- matrix(summary$places, B, 3)
  targets <- lapply(batches, function(j) {
    rows <- if (j == 0) TRUE else batch_of == j
    counts <- colSums(places[rows, , drop = FALSE])
    list(
      batch = j, rank = order_rank(counts[[1]], level),
      below = counts[[1]] - counts[[2]] - counts[[3]], inside = counts[[2]]
    )
  })
  values <- vapply(targets, function(t) {
    k <- t$rank - t$below
    if (k < 1 || k > t$inside) {
      return(NA_real_)
    }
    in_batch <- if (t$batch == 0) kept else kept[kept_batch == t$batch]
    sort(in_batch, partial = k)[k]
  }, numeric(1))
  rm(kept, kept_batch)
  missed <- which(is.na(values))
  if (length(missed) > 0) {
    values[missed] <- pool_order_again(targets[missed], layout, replay)
  }
  critical_se <- NA_real_
  if (length(values) > 1) {
    critical_se <- batch_error(values[-1], layout$ratio)
  }
  counts <- summary$counts
  counts[layout$marked] <- 0
  list(
    critical = layout$ratio * values[1],
    critical_se = critical_se,
    at_least = pool_at_least(counts, summary$exact, layout),
    size = as.double(B) * layout$n,
    level = level, ratio = layout$ratio, replay = replay,
    limit = limit
  )
}

# #{pooled >= d} for the sorted deviations d: the whole cells above the
# last cell marked for d (`counts` without the marked cells) and the values
# of marked cells counted one by one (`exact`, by interval of the sorted
# deviations).
pool_at_least <- function(counts, exact, layout) {
  sorted <- layout$sorted
  above <- c(rev(cumsum(rev(counts))), 0)
  exact_above <- rev(cumsum(rev(exact)))
  list(
    sorted = sorted,
    count = above[layout$last + 1L] + exact_above[seq_along(sorted) + 1L]
  )
}

# The order statistics of `targets` outside the window, from passes over
# the replicates drawn again: the cell of each, from counts by cell of the
# values of its batch (0: all), then the values of that cell.
pool_order_again <- function(targets, layout, replay) {
  batches <- vapply(targets, function(t) t$batch, integer(1))
  per_batch <- replay(pool_cell_reducer(layout, batches))
  places <- lapply(seq_along(targets), function(i) {
    t <- targets[[i]]
    cell_counts <- per_batch[[i]]
    below <- cumsum(cell_counts)
    cell <- match(TRUE, below >= t$rank)
    list(
      batch = t$batch, cell = cell,
      rank = t$rank - (below[cell] - cell_counts[cell])
    )
  })
  values <- replay(pool_value_reducer(layout, places))
  vapply(seq_along(places), function(i) {
    k <- places[[i]]$rank
    sort(values[[i]], partial = k)[k]
  }, numeric(1))
}

# A pass counting the cells of the values of some batches.
pool_cell_reducer <- function(layout, batches) {
  force(layout)
  force(batches)
  list(
    add = function(summary, values, first) {
      if (is.null(summary)) {
        summary <- lapply(batches, function(j) numeric(layout$cells + 2L))
      }
      cell <- pool_values_cells(values, layout)
      batch <- (first - 1 + seq_len(nrow(cell)) - 1) %% layout$batches + 1
      for (i in seq_along(batches)) {
        rows <- if (batches[i] == 0) TRUE else batch == batches[i]
        summary[[i]] <- summary[[i]] + tabulate(
          cell[rows, , drop = FALSE], layout$cells + 2L
        )
      }
      summary
    },
    merge = function(a, b) {
      if (is.null(a)) b else if (is.null(b)) a else Map(`+`, a, b)
    }
  )
}

# A pass keeping the values of one cell (and batch; 0 for all) per place.
pool_value_reducer <- function(layout, places) {
  force(layout)
  force(places)
  list(
    add = function(summary, values, first) {
      if (is.null(summary)) {
        summary <- lapply(places, function(place) numeric(0))
      }
      cell <- pool_values_cells(values, layout)
      dim(values) <- dim(cell)
      batch <- (first - 1 + seq_len(nrow(cell)) - 1) %% layout$batches + 1
      for (i in seq_along(places)) {
        rows <- if (places[[i]]$batch == 0) TRUE else batch == places[[i]]$batch
        hit <- values[rows, , drop = FALSE][cell[rows, , drop = FALSE] == places[[i]]$cell]
        summary[[i]] <- c(summary[[i]], hit[!is.na(hit)])
      }
      summary
    },
    merge = function(a, b) {
      if (is.null(a)) b else if (is.null(b)) a else Map(c, a, b)
    }
  )
}

pool_values_cells <- function(values, layout) {
  rows <- length(values) %/% layout$n
  cell <- pool_cell(values, layout$per_unit, layout$cells)
  dim(cell) <- c(rows, layout$n)
  cell
}

# #{pooled >= d} for deviations d of new curves, from a pass over the
# replicates drawn again (a band that did not keep its statistics).
pool_counts_again <- function(pool, deviation) {
  sorted <- sort(deviation)
  bins <- pool$replay(interval_reducer(sorted, pool$ratio))
  at_least <- rev(cumsum(rev(bins)))[seq_along(sorted) + 1L]
  at_least[match(deviation, sorted)]
}

# A pass counting the pooled values by interval of `sorted` (in doubles).
interval_reducer <- function(sorted, ratio) {
  force(sorted)
  force(ratio)
  list(
    add = function(summary, values, first) {
      bins <- tabulate(
        findInterval(ratio * values, sorted) + 1L, length(sorted) + 1L
      )
      if (is.null(summary)) as.double(bins) else summary + bins
    },
    merge = function(a, b) if (is.null(a)) b else if (is.null(b)) a else a + b
  )
}
