# Seeded, bounded fuzzing of the boundaries: random R objects of every type
# and shape go to both registered routines and to every exported function.
# Every call must either return or fail with one of the documented errors,
# give no warning but the acceptable ones, leave its arguments exactly as
# they were, and leave R running.
#
# The targets form a table. A row names a function of an argument list, how
# to draw argument lists, how many calls to make, which errors and warnings
# are acceptable, and optionally an exact model of the outcome. The rows
# come from the two routines (helper-fuzz.R) and from the package's exports.

# Argument lists for the native routines: plausible shapes with each argument
# sometimes swapped for a random object, retyped or decorated.
native_args <- function(roles) {
  function() {
    G <- sample(0:4, 1L)
    n <- sample(0:4, 1L, prob = c(1, 2, 4, 4, 3))
    B <- sample(0:3, 1L, prob = c(1, 4, 4, 3))
    plausible <- fuzz_plausible(G, n, B)
    p_junk <- fuzz_pick(list(0, 0.1, 0.3))
    lapply(plausible[roles], fuzz_mutate, p_junk = p_junk)
  }
}

# Two rows per routine: through its R wrapper with plausible arguments, and
# by .Call of its registered name with random objects only.
native_targets <- function(routine, name) {
  model <- function(args) model_call(args, routine$targets, routine$statistic)
  accept_error <- documented_error(routine$errors)
  list(
    list(
      name = paste(name, "routine"),
      call = function(args) {
        do.call(routine$wrapper, unname(args), quote = TRUE)
      },
      args = native_args(routine$roles),
      calls = 2500L,
      reaches_values = TRUE,
      accept_error = accept_error,
      accept_warning = coercion_warning,
      model = model
    ),
    list(
      name = paste(".Call of the", name, "routine by its registered name"),
      call = function(args) {
        do.call(.Call, c(list(routine$symbol), unname(args),
                         list(PACKAGE = "kestrova")), quote = TRUE)
      },
      args = function() {
        replicate(length(routine$roles), fuzz_object(), simplify = FALSE)
      },
      calls = 500L,
      accept_error = accept_error,
      accept_warning = coercion_warning,
      model = model
    )
  )
}

# Argument lists for an exported function: a random object (or nothing) for
# each of its formal arguments, by name, and, where it takes `...`, now and
# then a random value for a setting of band_options().
r_function_args <- function(fun) {
  force(fun)
  function() {
    args <- list()
    formal_names <- names(formals(fun))
    for (name in setdiff(formal_names, "...")) {
      if (stats::runif(1) < 0.8) args[name] <- list(fuzz_object())
    }
    if ("..." %in% formal_names && stats::runif(1) < 0.5) {
      settings <- names(formals(kestrova::band_options))
      for (name in sample(settings, sample.int(2L, 1L))) {
        args[name] <- list(fuzz_object())
      }
    }
    args
  }
}

# The exported functions check every argument in R before any compiled call,
# so their only errors are their own (class "kestrova_error") or R's own for a
# required argument left out, and their only warnings are their own.
package_error <- function(cond) {
  inherits(cond, "kestrova_error") && nzchar(conditionMessage(cond)) ||
    grepl("^argument \"[[:alnum:]_.]+\" is missing, with no default$",
          conditionMessage(cond))
}
package_warning <- function(w) inherits(w, "kestrova_warning")

# Exports that must be there: a rename fails loudly instead of dropping the
# function's rows. Every exported function is fuzzed, listed or not.
listed_exports <- c(
  "as_curves", "band_options", "bootstrap_weights", "confidence_band",
  "prediction_band", "difference_band", "mean_test", "block_weights",
  "stratified_weights"
)

exported_functions <- function() {
  exports <- sort(getNamespaceExports("kestrova"))
  exports[vapply(exports, function(name) {
    is.function(getExportedValue("kestrova", name))
  }, logical(1))]
}

export_target <- function(name) {
  fun <- getExportedValue("kestrova", name)
  list(
    name = name,
    call = function(args) do.call(fun, args, quote = TRUE),
    args = r_function_args(fun),
    calls = 300L,
    accept_error = package_error,
    accept_warning = package_warning,
    model = NULL
  )
}

# Runs one call and records how it ended.
fuzz_run <- function(target, args) {
  warnings <- list()
  out <- tryCatch(
    withCallingHandlers(
      list(value = target$call(args)),
      warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) list(error = e)
  )
  out$warnings <- warnings
  out
}

# Describes a failing case in a form that can be pasted into R.
fuzz_describe <- function(target, i, args, problem) {
  paste0(target$name, ", call ", i, ": ", problem, "\n",
         paste(utils::capture.output(utils::str(args)), collapse = "\n"))
}

# Returns the problems with one call's outcome (character(0) when all is well).
fuzz_problems <- function(target, args, out) {
  problems <- character()
  for (w in out$warnings) {
    if (!target$accept_warning(w)) {
      problems <- c(problems, paste("unexpected warning:", conditionMessage(w)))
    }
  }
  if (!is.null(out$error) && !target$accept_error(out$error)) {
    problems <- c(problems, paste0(
      "undocumented error: [", paste(class(out$error), collapse = ", "), "] ",
      conditionMessage(out$error)))
  }
  if (is.null(target$model)) return(problems)

  expected <- target$model(args)
  if (!is.null(expected$error)) {
    if (is.null(out$error)) {
      problems <- c(problems, paste("returned a value, expected the error:",
                                    expected$error$message))
    } else if (!identical(class(out$error), expected$error$class) ||
               !identical(conditionMessage(out$error), expected$error$message)) {
      problems <- c(problems, paste0(
        "error [", class(out$error)[1], "] ", conditionMessage(out$error),
        " instead of [", expected$error$class[1], "] ", expected$error$message))
    }
  } else if (!is.null(out$error)) {
    problems <- c(problems, paste("unexpected error:", conditionMessage(out$error)))
  } else if (!identical(out$value, expected$value, num.eq = FALSE)) {
    problems <- c(problems, "value differs from the reference")
  }
  got_warnings <- vapply(out$warnings, conditionMessage, character(1))
  if (!identical(sort(got_warnings), sort(expected$warnings))) {
    problems <- c(problems, paste0(
      "warnings {", paste(got_warnings, collapse = "; "), "} instead of {",
      paste(expected$warnings, collapse = "; "), "}"))
  }
  problems
}

fuzz_calls <- function(target) {
  scale <- suppressWarnings(as.numeric(Sys.getenv("KESTROVA_FUZZ_SCALE", "1")))
  if (is.na(scale) || scale <= 0) scale <- 1
  max(1L, as.integer(ceiling(target$calls * scale)))
}

test_that("every listed export exists", {
  missing <- setdiff(listed_exports, exported_functions())
  expect(
    length(missing) == 0L,
    paste0("not exported (renamed or removed?), so not fuzzed: ",
           paste(missing, collapse = ", "),
           "; update `listed_exports` in test-fuzz.R")
  )
})

test_that("random objects at the boundary give documented outcomes only", {
  fuzz_targets <- c(
    unlist(Map(native_targets, fuzz_routines, names(fuzz_routines)),
           recursive = FALSE),
    lapply(exported_functions(), export_target)
  )
  set.seed(20261216)
  for (target in fuzz_targets) {
    failures <- character()
    outcomes <- c(value = 0L, error = 0L)
    for (i in seq_len(fuzz_calls(target))) {
      args <- target$args()
      before <- fuzz_snapshot(args)
      out <- fuzz_run(target, args)
      ending <- if (is.null(out$error)) "value" else "error"
      outcomes[ending] <- outcomes[ending] + 1L
      problems <- fuzz_problems(target, args, out)
      if (!fuzz_unchanged(args, before)) {
        problems <- c(problems, "an argument was modified")
      }
      if (length(problems) && length(failures) < 5L) {
        failures <- c(failures, fuzz_describe(target, i, args,
                                              paste(problems, collapse = "; ")))
      }
    }
    expect(length(failures) == 0L, paste(
      c(paste0(target$name, ": problems found"), failures), collapse = "\n\n"
    ))
    if (isTRUE(target$reaches_values)) {
      # the plausible arguments must reach both results and errors
      expect_gt(outcomes[["value"]], 0L, label = paste(target$name, "values"))
      expect_gt(outcomes[["error"]], 0L, label = paste(target$name, "errors"))
    }
  }

  # R is still running and the routines still give the exact known answers.
  expect_bits(with(worked_example, conf(x, mu, w, ridge)),
              worked_example$confidence)
  expect_bits(with(worked_example, pred(x, w, ridge)),
              worked_example$prediction)
})
