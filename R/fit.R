# The one pipeline of every band kind.
#
#   fit_band():      curves (one or two groups) -> prepared groups -> weight
#                    plan -> bootstrap statistics -> calibration
#   band_at_level(): fit -> calibrated level -> critical value -> band
#                    (R/level.R)
#
# A band kind (confidence, prediction, difference; see band_kind()) says
# only what is its own: its statistic of a chunk of weight rows, its
# calibration statistics, its critical value and the fields of its band. Everything else
# (reading the curves, missing values, the ridge, guards, weights, chunks,
# parallel plans, calibration rules, warnings) is here, the same for all.

# A band kind is a list of `name` and the functions
# * statistic(fit): a function of one chunk's weights (a matrix, or a list
#   of two for two groups) giving the chunk's statistics (a vector, or a
#   matrix with one row per replicate);
# * calibration(fit): the statistics of the calibration's outer resamples
#   and of their inner replicates, and whether a curve's statistic is set
#   against the pooled inner statistics of all curves (R/calibrate.R);
# * band(fit, calibration): the kind's own fields of the band at the
#   calibration's level (center, scale, critical value, ...);
# * pooled(fit), optional: the number of statistics per replicate the
#   critical value is a quantile of (1 when absent; n for the prediction
#   band);
# * stream(fit, chunk_size), optional: what band() needs of the statistics
#   (`fit$pool`), from passes over chunks of replicates that never hold all
#   of them, used instead of `fit$statistics` above pool_limit() pooled
#   statistics (R/pool.R);
# * plan(groups, B, options), optional: the kind's own plan of replicates
#   instead of weights (the difference band's relabellings, R/permutation.R);
#   such a kind's calibration(fit) is NULL;
# * chunk_steps, optional: element steps per chunk (2^20 when absent).

# Everything up to the band at a level. `curves` is a named list of one or
# two groups of curves (names: the arguments they came from), `weights` a
# list of one weight setting per group (NULL, a matrix or a function).
# `default_type(n)`, when given, chooses the weights for `n` curves because
# the user left `type` at its default; `check_groups(groups)`, when given,
# checks further arguments against the prepared curves before any
# replicate runs.
fit_band <- function(kind, curves, level, B, type, weights, options,
                     default_type = NULL, check_groups = NULL) {
  # an error on the way (too few curves, copies, weights of the user's that
  # are no weights) leaves R's random numbers where they were
  rng <- list(state = rng_state())
  done <- FALSE
  on.exit(if (!done) restore_rng_state(rng$state), add = TRUE)
  level <- check_level(level)
  check_spread_floor_kind(kind, options$spread_floor)
  groups <- prepare_groups(curves, options, weights)
  # a ridge of the user's is on the curves' scale, the band is built on the
  # scaled curves (see scale_groups())
  options$ridge <- scaled_ridge(options$ridge, groups[[1]]$unit)
  if (!is.null(check_groups)) {
    check_groups(groups)
  }
  if (options$exclude_outliers) {
    if (!all(vapply(weights, is.null, TRUE))) {
      abort(
        paste(
          "exclude_outliers = TRUE cannot be used with your own weights,",
          "which are given per curve; screen the curves first (see",
          "?screen_curves) and give weights for the curves kept."
        ),
        argument = "exclude_outliers"
      )
    }
    groups <- lapply(groups, exclude_group_outliers, level, options)
  }
  n <- vapply(groups, function(group) group$n, integer(1))
  if (!is.null(default_type) && all(vapply(weights, is.null, TRUE))) {
    type <- default_type(min(n))
    if (type != "multinomial") {
      say(options$verbose, sprintf(
        "With %d curves the band uses %s weights (the default for so few).",
        min(n), type_label(type)
      ))
    }
  }
  plan <- if (is.null(kind$plan)) {
    group_plans(groups, B, type, weights, options)
  } else {
    kind$plan(groups, B, options)
  }
  for (group in groups) {
    check_enough_curves(group, plan$type, level)
  }
  fit <- list(
    kind = kind, groups = groups, grid = groups[[1]]$grid,
    ok = groups[[1]]$ok, level = level, B = plan$B, type = plan$type,
    plan = plan,
    ridge = max(
      common_ridge(groups, options$ridge, groups[[1]]$unit),
      spread_floor_of(kind, groups[[1]], options$spread_floor)
    ),
    unit = groups[[1]]$unit,
    scale_floor = fit_scale_floor(kind, plan$type, options$scale_floor),
    transform = options$transform, options = options
  )
  chunk_size <- replicate_chunk_size(
    options$chunk_size, sum(n), nrow(groups[[1]]$x), plan$B, plan$block,
    steps = if (is.null(kind$chunk_steps)) 2^20 else kind$chunk_steps
  )
  if (!is.null(kind$stream) && streams_pool(fit)) {
    # too many pooled statistics to keep: the kind's numbers from passes
    # over chunks of replicates (R/pool.R); `statistics` stays NULL
    fit$pool <- kind$stream(fit, chunk_size)
  } else {
    fit$statistics <- run_replicates(
      plan,
      chunk_size = chunk_size,
      statistic = kind$statistic(fit),
      progress = options$progress, parallel = options$parallel,
      verbose = options$verbose,
      data_size = 8 * sum(vapply(groups, function(g) length(g$x), numeric(1)))
    )
  }
  # drawn after the band's replicates, so the band does not depend on chunks
  fit$calibration <- calibrate_fit(fit)
  fit$level_factor <- fit_level_factor(fit)
  if (!is.null(kind$screen) && options$screening) {
    fit$screening <- kind$screen(fit)
  }
  # for band_at_level(), whose checks come after the draws
  fit$rng <- rng
  done <- TRUE
  fit
}

# R's random-number state, NULL when there is none yet.
rng_state <- function() {
  env <- globalenv()
  if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    get(".Random.seed", envir = env, inherits = FALSE)
  }
}

restore_rng_state <- function(state) {
  env <- globalenv()
  if (!is.null(state)) {
    assign(".Random.seed", state, envir = env)
  } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
    rm(".Random.seed", envir = env)
  }
}

# The groups of curves, prepared: each read by as_curves(), its missing
# values handled and transformed (prepare_curves()), with its equal-weight
# moments. Several groups keep only the grid points where all are complete.
prepare_groups <- function(curves, options, weights) {
  # how a matrix was read is said once per call, not once per group
  said <- FALSE
  groups <- withCallingHandlers(
    Map(
      function(curves, argument, weights) {
        prepare_curves(curves, options, argument, weights)
      },
      curves, names(curves), weights
    ),
    kestrova_message_layout = function(m) {
      if (said) {
        invokeRestart("muffleMessage")
      }
      said <<- TRUE
    }
  )
  if (length(groups) > 1) {
    for (group in groups[-1]) {
      check_same_grid(groups[[1]], group, options)
    }
    ok <- Reduce(`&`, lapply(groups, function(group) group$ok))
    if (!any(ok)) {
      arguments <- group_arguments(groups)
      abort(
        sprintf(
          paste(
            "Every grid point has a missing or infinite value in some curve of",
            "%s, so there is nothing to build a band on."
          ),
          paste(
            paste(arguments[-length(arguments)], collapse = ", "),
            "or", arguments[length(arguments)]
          )
        ),
        class = "data", argument = arguments[length(arguments)]
      )
    }
    groups <- lapply(groups, restrict_group, ok = ok)
  }
  scale_groups(groups)
}

# Curves far out in the double range (their values beyond 2^256 or below
# 2^-256 in size) are divided by a power of two, the same for both groups,
# so that their largest value is between 1 and 2: squares, sums and
# variances then neither overflow nor underflow. Every band is equivariant
# under a change of scale and a power of two changes no digit, so the band
# is the one of the curves as given, reported on their scale (`unit`, the
# factor back to it, is 1 where nothing was scaled; see new_band()).
scale_groups <- function(groups) {
  unit <- curves_unit(groups)
  lapply(groups, function(group) {
    group$unit <- unit
    if (unit != 1) {
      group <- rescale_group(group, unit)
    }
    group
  })
}

# The power of two the curves are measured in: 1 unless the largest value
# is beyond 2^256 or below 2^-256 in size (read off the moments, where they
# overflowed or vanished: from the values themselves).
curves_unit <- function(groups) {
  extent <- max(vapply(groups, function(group) {
    max(value_extent(group)[group$ok], 0)
  }, numeric(1)))
  if (!is.na(extent) && (extent == 0 ||
    (extent >= 2^-256 && extent <= 2^256))) {
    return(1)
  }
  largest <- max(vapply(groups, function(group) {
    max(abs(used_curves(group)))
  }, numeric(1)))
  if (!is.finite(largest) || largest == 0) {
    return(1)
  }
  2^min(1000, max(-1000, floor(log2(largest))))
}

# A group on the scale `unit`: its curves divided by it, their moments
# computed again (where they overflowed on the curves' own scale), and
# refused where they still are not finite.
rescale_group <- function(group, unit) {
  group$x <- group$x / unit
  moments <- weighted_moments(group$x)
  group$center <- replace(moments$center, !group$ok, NA)
  group$variance <- replace(moments$variance, !group$ok, NA)
  if (!all(is.finite(group$variance[group$ok]))) {
    abort(
      sprintf(
        paste(
          "%s span too wide a range of sizes (up to %s) for their means and",
          "spreads to be computed in double precision; rescale them."
        ),
        group$argument, format(max(abs(used_curves(group))) * unit)
      ),
      class = "data", argument = group$argument
    )
  }
  group
}

# A ridge given on the curves' scale, on the scale `unit` the band is built
# on (kept within the positive doubles).
scaled_ridge <- function(ridge, unit) {
  if (is.null(ridge) || unit == 1) {
    return(ridge)
  }
  min(max(ridge / unit, .Machine$double.xmin), .Machine$double.xmax)
}

# The curves of a group: as_curves() (given the grid setting, where
# functional-data objects are evaluated, and the reading arguments),
# missing values, the transform, then the moments. Returns the G x n double
# matrix `x` (curve names as column names, grid labels as row names), the
# numeric grid, `ok` (grid points without missing values), the report of
# what was done about missing values, `center` and `variance` (divisor n;
# NA where not ok) and the argument the curves came from.
prepare_curves <- function(curves, options, argument = "curves",
                           weights = NULL) {
  with_curves_arg(argument, read_curves(curves, options, argument, weights))
}

read_curves <- function(curves, options, argument, weights) {
  reading <- options$reading
  plain <- is.null(options$grid) &&
    length(setdiff(names(reading), "verbose")) == 0 &&
    is_plain_matrix(curves) && nrow(curves) > 0
  if (plain && matrix_layout(curves, check_verbose(reading$verbose)) ==
    "columns") {
    # already what as_curves() would make of it: used as it is, uncopied
    x <- curves
    grid <- grid_from_labels(rownames(curves), nrow(curves))
    time_ordered <- FALSE
    title <- axis_title(names(dimnames(curves))[1])
    axis_titles <- if (!is.na(title)) c(x = title, y = NA_character_)
  } else {
    if (plain) {
      # a matrix whose dimension names say the curves are its rows
      reading$curves_in <- "rows"
    }
    if (!is.null(options$grid)) {
      reading$grid <- options$grid
    }
    curves <- do.call(as_curves, c(list(curves), reading), quote = TRUE)
    grid <- curve_grid(curves)
    time_ordered <- isTRUE(attr(curves, "time_ordered"))
    x <- plain_matrix(curves)
    attr(x, "time_ordered") <- NULL
    axis_titles <- attr(x, "axis_titles", exact = TRUE)
    attr(x, "axis_titles") <- NULL
  }
  handled <- apply_na_action(x, grid, options$na_action, argument)
  x <- transform_curves(handled$x, options$transform)
  if (ncol(x) < 2) {
    abort(
      sprintf("%s must hold at least two curves (columns).", argument),
      class = "data", argument = argument
    )
  }
  check_dropped_weights(weights, handled$report, argument)
  moments <- weighted_moments(x)
  moments$center[!handled$ok] <- NA
  moments$variance[!handled$ok] <- NA
  list(
    x = x, grid = grid, ok = handled$ok, n = ncol(x),
    center = moments$center, variance = moments$variance,
    report = handled$report, argument = argument,
    time_ordered = time_ordered, axis_titles = axis_titles,
    strata = kept_strata(options$strata, handled$report)
  )
}

# A group on fewer grid points (where the other group is complete too).
restrict_group <- function(group, ok) {
  group$ok <- ok
  group$center[!ok] <- NA
  group$variance[!ok] <- NA
  group
}

# The curves of a group at its grid points without missing values.
used_curves <- function(group) {
  if (all(group$ok)) group$x else group$x[group$ok, , drop = FALSE]
}

# Settings given per curve refer to the curves as given: when curves were
# dropped for missing values, a weight matrix (whose rows would no longer
# sum to one) is refused, and the strata of the dropped curves go too.
check_dropped_weights <- function(weights, report, argument) {
  dropped <- report$curves_dropped
  if (length(dropped) > 0 && is.matrix(weights) &&
    ncol(weights) == report$curves) {
    abort(
      sprintf(
        paste(
          "weights has a column for each of the %d curves of %s, but %d were",
          "dropped for missing values (%s); give weights for the %d curves",
          "kept, or use another na_action."
        ),
        report$curves, argument, length(dropped),
        paste(names(dropped), collapse = ", "),
        report$curves - length(dropped)
      ),
      class = "weights", argument = "weights"
    )
  }
  invisible(weights)
}

kept_strata <- function(strata, report) {
  dropped <- report$curves_dropped
  if (length(dropped) > 0 && length(strata) == report$curves) {
    strata <- strata[-dropped]
  }
  strata
}

check_same_grid <- function(group1, group2, options) {
  G1 <- nrow(group1$x)
  G2 <- nrow(group2$x)
  if (G1 != G2) {
    abort(
      sprintf(
        paste(
          "%s and %s must be on the same grid,",
          "not on %d and %d grid points."
        ),
        group1$argument, group2$argument, G1, G2
      ),
      class = "data", argument = group2$argument
    )
  }
  if (is.null(options$grid) && !isTRUE(all.equal(group1$grid, group2$grid))) {
    abort(
      sprintf(
        paste(
          "%s and %s must be on the same grid, but their grid",
          "points differ; set `grid` to use the same one for both."
        ),
        group1$argument, group2$argument
      ),
      class = "data", argument = group2$argument
    )
  }
  invisible()
}

# One weight plan per group (R/weights.R); for two groups a plan that
# draws a list of both groups' rows for every chunk.
group_plans <- function(groups, B, type, weights, options) {
  two <- length(groups) == 2
  plans <- Map(
    function(group, weights) {
      group_options <- options
      group_options$strata <- group$strata
      if (is.null(options$time_ordered) && group$time_ordered) {
        # known to be in time order (a ts); otherwise the labels tell
        group_options$time_ordered <- TRUE
      }
      weight_plan(
        used_curves(group), B, type, weights, group_options,
        group = if (two) group$argument
      )
    },
    groups, weights
  )
  if (!two) {
    return(plans[[1]])
  }
  if (plans[[1]]$B != plans[[2]]$B) {
    abort(
      sprintf(
        paste(
          "weights must give both groups the same number of replicates,",
          "not %d and %d."
        ),
        plans[[1]]$B, plans[[2]]$B
      ),
      class = "weights", argument = "weights"
    )
  }
  paired_plan(plans[[1]], plans[[2]])
}

# Draws every chunk's weight rows for both groups: a list of two matrices.
# It can be drawn by future workers when both plans can.
paired_plan <- function(plan1, plan2) {
  draw1 <- plan1$draw
  draw2 <- plan2$draw
  remote <- isTRUE(plan1$remote) && isTRUE(plan2$remote)
  list(
    n = c(plan1$n, plan2$n), B = plan1$B, type = plan1$type,
    block = 1L, remote = remote, groups = list(plan1, plan2),
    draw = if (remote) {
      function(size, first) list(draw1(size, first), draw2(size, first))
    } else {
      function(size) list(draw1(size), draw2(size))
    }
  )
}

# The floor of the pointwise scales from the curves' own spread: `share`
# times the median, over the grid points used, of the band's pointwise
# scale (the standard error of the mean for a confidence band, the
# standard deviation of the curves, divisor n, for a prediction band). The
# compiled statistics floor every scale at one number, the ridge, so the
# floor is the ridge (when larger): the band's statistic and its width take
# it alike.
spread_floor_of <- function(kind, group, share) {
  if (is.null(share) || share == 0) {
    return(0)
  }
  scale <- if (kind$name == "confidence") {
    standard_error(group)
  } else {
    sqrt(group$variance)
  }
  share * stats::median(scale[group$ok])
}

check_spread_floor_kind <- function(kind, share) {
  if (!is.null(share) && share > 0 &&
    !kind$name %in% c("confidence", "prediction")) {
    abort(
      paste(
        "spread_floor applies to confidence_band(), mean_test() and",
        "prediction_band() only."
      ),
      argument = "spread_floor"
    )
  }
  invisible()
}

# The ridge of a band: the user's, or the largest of the groups' defaults,
# on curves scaled by `unit` at least the smallest normal double on the
# curves' own scale (as it is for curves not scaled).
common_ridge <- function(groups, ridge, unit = 1) {
  if (!is.null(ridge)) {
    return(ridge)
  }
  max(vapply(groups, function(group) {
    default_ridge(group$x, group$center, group$variance, group$ok)
  }, numeric(1)), .Machine$double.xmin / unit)
}

# The transforms a band can be built on: the function, its inverse, and
# the values it takes (above `lowest`).
transforms <- list(
  identity = list(forward = identity, back = identity, lowest = -Inf),
  log = list(forward = log, back = exp, lowest = 0),
  log1p = list(forward = log1p, back = expm1, lowest = -1)
)

transform_curves <- function(x, transform) {
  if (transform == "identity") {
    return(x)
  }
  if (!in_transform_domain(x, transform)) {
    abort(
      if (transform == "log") {
        paste(
          'transform = "log" needs curves with positive values only; for',
          'curves with zeros use transform = "log1p", the logarithm of 1 + x.'
        )
      } else {
        'transform = "log1p" needs curves with values above -1 only.'
      },
      class = "data", argument = "transform"
    )
  }
  transforms[[transform]]$forward(x)
}

in_transform_domain <- function(x, transform) {
  !any(x <= transforms[[transform]]$lowest, na.rm = TRUE)
}

untransform <- function(values, transform) {
  if (transform == "identity") values else transforms[[transform]]$back(values)
}

# A double matrix with no attributes but its dimensions and their names.
is_plain_matrix <- function(x) {
  is.double(x) && is.matrix(x) &&
    all(names(attributes(x)) %in% c("dim", "dimnames"))
}

# The curves as a plain matrix with their dimnames: the attributes of the
# curves object are dropped in place when nobody else holds it.
plain_matrix <- function(curves) {
  attr(curves, "grid") <- NULL
  oldClass(curves) <- NULL
  curves
}

# Default floor of the scales: a tiny multiple of the spread of the values
# at the grid points the band is built on (the standard deviation of all
# of them, from the moments at every grid point by the law of total
# variance), so that it only matters where the curves (nearly) coincide.
default_ridge <- function(x, center, variance, ok) {
  n <- ncol(x)
  values <- n * sum(ok)
  spread <- 0
  if (values > 1) {
    grand <- mean(center[ok])
    squares <- n * (sum(variance[ok]) + sum((center[ok] - grand)^2))
    spread <- sqrt(squares / (values - 1))
  }
  if (!is.finite(spread) || spread == 0) {
    used <- if (all(ok)) x else x[ok, , drop = FALSE]
    spread <- max(abs(range(used)))
  }
  if (!is.finite(spread) || spread == 0) {
    spread <- 1
  }
  # for data near the bottom of the double range the product underflows
  max(sqrt(.Machine$double.eps) * spread, .Machine$double.xmin)
}

# Replicates per compiled call: the user's choice, or whole blocks of
# weights (see weight_plan()), as many as give the call about `steps`
# element steps (grid points x curves x replicates, a million by default)
# to amortise its fixed costs. A chunk's weights are then at most a block
# or about `steps / G` numbers.
replicate_chunk_size <- function(chunk_size, n, G, B, block = 1L,
                                 steps = 2^20) {
  if (is.null(block)) {
    block <- 1L
  }
  if (is.null(chunk_size)) {
    chunk_size <- block * ceiling(steps / (as.double(G) * n * block))
  }
  as.integer(max(1, min(chunk_size, B)))
}

# Too few curves, copies of one curve only, or so many copies of one curve
# that resamples without spread reach the quantile: the band would be a
# multiple of the ridge.
check_enough_curves <- function(group, type, level) {
  argument <- group$argument
  if (group$n < 5) {
    abort(
      sprintf(
        if (type == "permutation") {
          paste(
            "%s hold %d curves, too few for a permutation band: the spread",
            "of a group of so few relabelled curves rests on one or two",
            "curves; use at least 5 curves."
          )
        } else {
          paste(
            "%s hold %d curves, too few for a bootstrap band: resamples",
            "of so few curves often repeat one curve and have no spread;",
            "use at least 5 curves."
          )
        },
        argument, group$n
      ),
      class = "data", argument = argument, n = group$n
    )
  }
  used <- used_curves(group)
  sizes <- copy_group_sizes(used)
  if (length(sizes) == 1) {
    abort(
      sprintf(
        paste(
          "%s hold %d copies of one curve: with no spread between the curves",
          "there is no band to build; check the data."
        ),
        argument, group$n
      ),
      class = "data", argument = argument
    )
  }
  if (type != "multinomial") {
    return(invisible(group))
  }
  share <- zero_spread_share(used, sizes)
  if (share > (1 - level) / 2) {
    abort(
      sprintf(
        paste(
          "%s repeat the same curves so often that %.2g of the",
          "resamples hold copies of one curve only and have no spread, too",
          "many for level %s; remove the copies or use type = \"bayesian\"."
        ),
        argument, share, format(level)
      ),
      class = "data", argument = argument, share = share
    )
  }
  invisible(group)
}

# Probability that a resample of the columns of `x` holds copies of a single
# curve only, counting groups of identical curves (`sizes`); 0 when all are
# identical.
zero_spread_share <- function(x, sizes = copy_group_sizes(x)) {
  n <- ncol(x)
  if (length(sizes) < 2) {
    return(0)
  }
  sum((sizes / n)^n)
}

# Sizes of the groups of identical columns of `x`, in order of their first
# column. Identical columns have equal sums, so a column is compared only
# with the first column of each group found so far among the columns of its
# sum (numerically, without turning columns into strings).
copy_group_sizes <- function(x) {
  n <- ncol(x)
  sums <- colSums(x)
  first <- match(sums, sums)
  group <- seq_len(n)
  heads <- vector("list", n)
  for (v in which(first != seq_len(n))) {
    class_heads <- c(first[v], heads[[first[v]]])
    for (u in class_heads) {
      if (identical(x[, u], x[, v])) {
        group[v] <- u
        break
      }
    }
    if (group[v] == v) {
      heads[[first[v]]] <- c(heads[[first[v]]], v)
    }
  }
  tabulate(match(group, unique(group)))
}
