# Seeded, bounded fuzzing of the native boundary: random R objects of every
# type and shape go to both registered routines. Every call must either
# return the statistic or fail with one of the documented errors, give no
# warning but R's own coercion warnings, leave its arguments exactly as they
# were, and leave R running.
#
# The targets form a table. A row names a function of an argument list, how
# to draw argument lists, how many calls to make, which errors and warnings
# are acceptable, and optionally an exact model of the outcome. To fuzz a new
# function, add a row (the rows for the exported R functions switch on by
# themselves once those functions exist).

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

# Argument lists for an R function: a random object (or nothing) for each of
# its formal arguments, by name.
r_function_args <- function(fun) {
  force(fun)
  function() {
    f <- fun()
    args <- list()
    for (name in setdiff(names(formals(f)), "...")) {
      if (stats::runif(1) < 0.8) args[name] <- list(fuzz_object())
    }
    args
  }
}

exported <- function(name) {
  force(name)
  function() getExportedValue("kestrova", name)
}
has_export <- function(name) name %in% getNamespaceExports("kestrova")

# The exported functions check every argument in R before any compiled call,
# so their only errors are their own (class "kestrova_error") or R's own for a
# required argument left out, and their only warning is the one about grid
# points with missing values.
package_error <- function(cond) {
  inherits(cond, "kestrova_error") && nzchar(conditionMessage(cond)) ||
    grepl("^argument \"[[:alnum:]_.]+\" is missing, with no default$", conditionMessage(cond))
}
package_warning <- function(w) inherits(w, "kestrova_warning")

fuzz_targets <- list(
  list(
    name = "confidence routine",
    call = function(args) do.call(kestrova:::confidence_statistics, unname(args), quote = TRUE),
    args = native_args(c("curves", "mu", "weights", "ridge")),
    calls = 2500L,
    reaches_values = TRUE,
    accept_error = documented_error(confidence_errors),
    accept_warning = coercion_warning,
    model = function(args) {
      model_call(args, c("matrix", "vector", "matrix", "scalar"), model_confidence)
    }
  ),
  list(
    name = "prediction routine",
    call = function(args) do.call(kestrova:::prediction_statistics, unname(args), quote = TRUE),
    args = native_args(c("curves", "weights", "ridge")),
    calls = 2500L,
    reaches_values = TRUE,
    accept_error = documented_error(prediction_errors),
    accept_warning = coercion_warning,
    model = function(args) {
      model_call(args, c("matrix", "matrix", "scalar"), model_prediction)
    }
  ),
  list(
    name = ".Call of the confidence routine by its registered name",
    call = function(args) {
      .Call("_kestrova_confidence_max_dev_studentized_cpp",
            args[[1]], args[[2]], args[[3]], args[[4]], PACKAGE = "kestrova")
    },
    args = function() replicate(4L, fuzz_object(), simplify = FALSE),
    calls = 500L,
    accept_error = documented_error(confidence_errors),
    accept_warning = coercion_warning,
    model = function(args) {
      model_call(args, c("matrix", "vector", "matrix", "scalar"), model_confidence)
    }
  ),
  list(
    name = ".Call of the prediction routine by its registered name",
    call = function(args) {
      .Call("_kestrova_prediction_curve_max_dev_weighted_cpp",
            args[[1]], args[[2]], args[[3]], PACKAGE = "kestrova")
    },
    args = function() replicate(3L, fuzz_object(), simplify = FALSE),
    calls = 500L,
    accept_error = documented_error(prediction_errors),
    accept_warning = coercion_warning,
    model = function(args) {
      model_call(args, c("matrix", "matrix", "scalar"), model_prediction)
    }
  )
)

# The exported R functions: their own tests pin the exact messages.
for (name in c(
  "bootstrap_weights", "confidence_band", "prediction_band",
  "difference_band", "mean_test"
)) {
  if (has_export(name)) {
    fuzz_targets[[length(fuzz_targets) + 1L]] <- list(
      name = name,
      call = local({
        n <- name
        function(args) do.call(getExportedValue("kestrova", n), args, quote = TRUE)
      }),
      args = r_function_args(exported(name)),
      calls = 300L,
      accept_error = package_error,
      accept_warning = package_warning,
      model = NULL
    )
  }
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

test_that("random objects at the boundary give documented outcomes only", {
  set.seed(20261216)
  for (target in fuzz_targets) {
    failures <- character()
    outcomes <- c(value = 0L, error = 0L)
    for (i in seq_len(fuzz_calls(target))) {
      args <- target$args()
      before <- fuzz_snapshot(args)
      out <- fuzz_run(target, args)
      outcomes[if (is.null(out$error)) "value" else "error"] <-
        outcomes[if (is.null(out$error)) "value" else "error"] + 1L
      problems <- fuzz_problems(target, args, out)
      if (!fuzz_unchanged(args, before)) problems <- c(problems, "an argument was modified")
      if (length(problems) && length(failures) < 5L) {
        failures <- c(failures, fuzz_describe(target, i, args,
                                              paste(problems, collapse = "; ")))
      }
    }
    expect(length(failures) == 0L,
           paste(c(paste0(target$name, ": problems found"), failures), collapse = "\n\n"))
    if (isTRUE(target$reaches_values)) {
      # the plausible arguments must reach both results and errors
      expect_gt(outcomes[["value"]], 0L, label = paste(target$name, "values"))
      expect_gt(outcomes[["error"]], 0L, label = paste(target$name, "errors"))
    }
  }

  # R is still running and the routines still give the exact known answers.
  x <- rbind(c(4, 0, 0), c(1, 1, 1))
  w <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))
  expect_bits(kestrova:::confidence_statistics(x, c(0, 1.5), w, 0.5),
              ref_confidence(x, c(0, 1.5), w, 0.5))
  expect_bits(kestrova:::prediction_statistics(x, w, 0.5), ref_prediction(x, w, 0.5))
})

test_that("the fuzz model knows the documented outcomes of known cases", {
  # The model that judges the fuzz calls, checked against fixed cases.
  conf_model <- function(...) {
    model_call(list(...), c("matrix", "vector", "matrix", "scalar"), model_confidence)
  }
  x <- rbind(c(4, 0, 0), c(1, 1, 1))
  w <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))
  cases <- list(
    list(conf_model(list(), 1, w, 1), cls_not_compatible,
         "Not compatible with requested type: [type=list; target=double]."),
    list(conf_model(x, 1:2, w, new.env()), cls_not_compatible,
         "Expecting a single value: [extent=0]."),
    list(conf_model(x, 1:2, w, quote(a)), cls_not_compatible,
         "Not compatible with requested type: [type=symbol; target=double]."),
    list(conf_model(1:6, 1:2, w, 1), cls_not_a_matrix, "Not a matrix."),
    list(conf_model(x, 1:3, w, 1), cls_exception,
         "mu_hat length must match nrow(unit_data)."),
    list(conf_model(x, 1:2, w, -0), cls_exception, "ridge must be finite and positive.")
  )
  for (case in cases) {
    expect_identical(case[[1]]$error$class, case[[2]])
    expect_identical(case[[1]]$error$message, case[[3]])
  }
  ok <- conf_model(x, c(0, 1.5), w, 0.5 + 0i)
  expect_equal(ok$value, c(sqrt(2), 1))
  expect_identical(conf_model(x, c(0, 1.5), w, 0.5 + 1i)$warnings,
                   "imaginary parts discarded in coercion")
})
