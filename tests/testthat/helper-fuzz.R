# Random R objects for the boundary fuzz test (test-fuzz.R), a deep snapshot
# to prove that a call left its inputs alone, and a model of what the native
# boundary must do with any argument list.

# --- random objects -------------------------------------------------------

fuzz_pick <- function(x) x[[sample.int(length(x), 1L)]]

# A double near the edges of the range, or an ordinary one.
fuzz_double <- function(size) {
  pool <- c(0, -0, 1, -1, 0.5, 1e-300, -1e-300, 1e308, -1e308, 1.7976931348623157e308,
            -1.7976931348623157e308, 4.9e-324, NA, NaN, Inf, -Inf)
  out <- stats::rnorm(size, sd = fuzz_pick(list(1, 1e3, 1e300)))
  odd <- stats::runif(size) < 0.3
  out[odd] <- sample(pool, sum(odd), replace = TRUE)
  out
}

# Odd attributes that must not matter to the boundary (and must survive it).
fuzz_decorate <- function(x) {
  if (is.null(x) || is.environment(x) || is.function(x) || is.symbol(x)) {
    return(x)
  }
  choice <- sample.int(6L, 1L)
  if (choice == 1L && length(x) > 0) {
    names(x) <- sprintf("v%d", seq_along(x))
  } else if (choice == 2L && length(attr(x, "dim")) == 2L && !is.data.frame(x)) {
    attr(x, "dimnames") <- list(sprintf("r%d", seq_len(attr(x, "dim")[1])), NULL)
  } else if (choice == 3L) {
    attr(x, "kestrova_note") <- fuzz_pick(list("note", 1:3, NULL, list(a = 1)))
  } else if (choice == 4L) {
    class(x) <- c("odd_class", oldClass(x))
  } else if (choice == 5L) {
    attr(x, "tsp") <- NULL
    comment(x) <- "a comment"
  }
  x
}

# One random R object of any type and shape: mostly small, with zero-length
# vectors, zero-extent matrices, arrays and non-vector types well represented.
fuzz_object <- function(depth = 0L) {
  len <- fuzz_pick(list(0L, 1L, 1L, 2L, 3L, 6L))
  kind <- sample.int(24L, 1L)
  obj <- switch(kind,
    NULL,
    fuzz_double(len),
    sample(c(-3L, 0L, 1L, 2L, NA, .Machine$integer.max), len, replace = TRUE),
    sample(c(TRUE, FALSE, NA), len, replace = TRUE),
    as.raw(sample.int(256L, len, replace = TRUE) - 1L),
    complex(real = fuzz_double(len), imaginary = sample(c(0, 0, 1, NA), len, replace = TRUE)),
    sample(c("a", "1", "", NA, "1e308"), len, replace = TRUE),
    factor(sample(c("lo", "hi"), len, replace = TRUE)),
    matrix(fuzz_double(6), 2, 3),
    matrix(numeric(0), fuzz_pick(list(0L, 3L)), 0L),
    matrix(numeric(0), 0L, fuzz_pick(list(0L, 2L, 3L))),
    matrix(sample(c(1L, NA, 0L), 6, replace = TRUE), 3, 2),
    matrix(sample(c(TRUE, NA, FALSE), 4, replace = TRUE), 2, 2),
    matrix(as.raw(0:5), 2, 3),
    matrix(complex(real = 1:4, imaginary = fuzz_pick(list(0, 2))), 2, 2),
    array(fuzz_double(len), c(1L, len, 1L)),
    array(fuzz_double(8), c(2L, 2L, 2L)),
    if (depth < 2L) lapply(seq_len(len), function(i) fuzz_object(depth + 1L)) else list(),
    data.frame(a = fuzz_double(2), b = 1:2),
    list2env(list(a = 1, b = "x")[seq_len(min(len, 2L))]),
    fuzz_pick(list(mean, sum, function(x) x, quote(x), quote(f(1)),
                   pairlist(a = 1), expression(1 + 2))),
    matrix(list(1, "a", 2, NULL), 2, 2),
    matrix(c("1", "2"), 1, 2),
    structure(fuzz_double(4), dim = c(2L, 2L), class = "odd_matrix")
  )
  if (stats::runif(1) < 0.3) obj <- fuzz_decorate(obj)
  obj
}

# The same numbers in another storage type that R's coercion turns back into
# the same doubles (or, for complex, the same real parts).
fuzz_restore_type <- function(x) {
  if (!all(is.finite(x) | is.na(x))) return(x)
  as_int <- suppressWarnings(as.integer(x))
  if (length(x) > 0 && isTRUE(all(as_int == x, na.rm = TRUE)) &&
      identical(is.na(as_int), is.na(x)) && !any(is.nan(x))) {
    y <- x
    storage.mode(y) <- fuzz_pick(list("integer", "double", "complex"))
    return(y)
  }
  x
}

# --- deep snapshots -------------------------------------------------------

# A copy that shares no memory with `x`; environments are recorded by their
# contents, so the comparison below sees a change made through any of them.
fuzz_snapshot <- function(x) {
  if (is.function(x)) {
    return(list(fun = x, text = deparse(x, control = "all")))
  }
  if (is.environment(x)) {
    nms <- sort(ls(x, all.names = TRUE))
    return(list(
      env = x,
      contents = lapply(mget(nms, envir = x), fuzz_snapshot),
      names = nms,
      attributes = unserialize(serialize(attributes(x), NULL))
    ))
  }
  if (is.list(x) && !is.pairlist(x) && !is.null(x)) {
    return(list(
      list = lapply(unclass(x), fuzz_snapshot),
      attributes = unserialize(serialize(attributes(x), NULL))
    ))
  }
  unserialize(serialize(x, NULL))
}

fuzz_unchanged <- function(x, snapshot) {
  if (is.function(x)) {
    return(identical(x, snapshot$fun) &&
      identical(deparse(x, control = "all"), snapshot$text))
  }
  if (is.environment(x)) {
    nms <- sort(ls(x, all.names = TRUE))
    return(identical(x, snapshot$env) && identical(nms, snapshot$names) &&
      all(mapply(fuzz_unchanged, mget(nms, envir = x), snapshot$contents)) &&
      identical(attributes(x), snapshot$attributes, num.eq = FALSE))
  }
  if (is.list(x) && !is.pairlist(x) && !is.null(x)) {
    inner <- unclass(x)
    return(length(inner) == length(snapshot$list) &&
      all(mapply(fuzz_unchanged, inner, snapshot$list)) &&
      identical(attributes(x), snapshot$attributes, num.eq = FALSE))
  }
  identical(x, snapshot, num.eq = FALSE, single.NA = TRUE,
            attrib.as.set = FALSE, ignore.environment = FALSE,
            ignore.bytecode = FALSE, ignore.srcref = FALSE)
}

# --- what the native boundary must do --------------------------------------

cls_not_compatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
cls_not_a_matrix <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")
cls_exception <- c("Rcpp::exception", "C++Error", "error", "condition")

# A message of the compiled checks as an exact pattern.
message_pattern <- function(message) {
  paste0("^", gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", message), "$")
}

# Every error the native routines may raise: class vector and message pattern.
native_errors <- c(
  list(
    list(cls_not_compatible, paste0("^Not compatible with requested type: ",
                                    "\\[type=[a-zA-Z]+; target=double\\]\\.$")),
    list(cls_not_compatible,
         "^Expecting a single value: \\[extent=[0-9]+\\]\\.$"),
    list(cls_not_a_matrix, "^Not a matrix\\.$")
  ),
  lapply(native_message[c("weight_values", "row_sums", "ridge")], function(m) {
    list(cls_exception, message_pattern(m))
  })
)
confidence_errors <- c(native_errors, lapply(
  native_message[c("units", "confidence_columns", "mu_length")],
  function(m) list(cls_exception, message_pattern(m))
))
prediction_errors <- c(native_errors, list(
  list(cls_exception, message_pattern(native_message$prediction_columns))
))

documented_error <- function(table) {
  function(cond) {
    any(vapply(table, function(row) {
      identical(class(cond), row[[1]]) && grepl(row[[2]], conditionMessage(cond))
    }, logical(1)))
  }
}

# The only warnings a native call may give are R's own coercion warnings.
coercion_warning <- function(w) {
  conditionMessage(w) %in% c("imaginary parts discarded in coercion")
}

# R's coercion of an argument to double, as Rcpp's conversion performs it,
# with the warnings it gives. NULL when the type cannot become double.
model_as_double <- function(x, warnings) {
  if (!typeof(x) %in% c("double", "integer", "logical", "complex", "raw")) {
    return(NULL)
  }
  withCallingHandlers(
    as.double(unclass(x)),
    warning = function(w) {
      warnings$list <- c(warnings$list, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
}

model_type_error <- function(x) {
  list(class = cls_not_compatible, message = sprintf(
    "Not compatible with requested type: [type=%s; target=double].", typeof(x)))
}

model_convert <- function(x, target, warnings) {
  if (target == "scalar" && length(x) != 1L) {
    return(list(error = list(class = cls_not_compatible, message = sprintf(
      "Expecting a single value: [extent=%d].", length(x)))))
  }
  values <- model_as_double(x, warnings)
  if (is.null(values)) return(list(error = model_type_error(x)))
  if (target == "matrix") {
    dims <- attr(x, "dim")
    if (!is.integer(dims) || length(dims) != 2L) {
      return(list(error = list(class = cls_not_a_matrix, message = "Not a matrix.")))
    }
    values <- matrix(values, dims[1], dims[2])
  }
  if (target == "scalar") values <- values[1]
  list(value = values)
}

# The outcome a call must have: list(error = list(class, message)) or
# list(value = ...), plus the warnings it must give. `targets` names the
# conversion of each argument; `statistic` gets the converted values and
# raises the statistic's own errors, or returns its value.
model_call <- function(args, targets, statistic) {
  warnings <- new.env()
  warnings$list <- character()
  converted <- vector("list", length(args))
  for (i in seq_along(args)) {
    out <- model_convert(args[[i]], targets[[i]], warnings)
    if (!is.null(out$error)) return(c(out, list(warnings = warnings$list)))
    converted[i] <- list(out$value)
  }
  out <- tryCatch(
    list(value = do.call(statistic, converted)),
    error = function(e) {
      list(error = list(class = cls_exception, message = conditionMessage(e)))
    }
  )
  c(out, list(warnings = warnings$list))
}

model_stop <- function(message) stop(message, call. = FALSE)

model_ridge_ok <- function(ridge) {
  if (!is.finite(ridge) || ridge <= 0) model_stop(native_message$ridge)
}

model_confidence <- function(unit_data, mu_hat, boot_weights, ridge) {
  if (ncol(unit_data) < 2) model_stop(native_message$units)
  if (ncol(boot_weights) != ncol(unit_data)) {
    model_stop(native_message$confidence_columns)
  }
  if (length(mu_hat) != nrow(unit_data)) model_stop(native_message$mu_length)
  model_ridge_ok(ridge)
  ref_confidence(unit_data, mu_hat, boot_weights, ridge)
}

model_prediction <- function(data, boot_weights, ridge) {
  if (ncol(boot_weights) != ncol(data)) {
    model_stop(native_message$prediction_columns)
  }
  model_ridge_ok(ridge)
  ref_prediction(data, boot_weights, ridge)
}

# The two routines: the wrapper, the registered name, the role and the
# conversion of each argument, the errors they may raise and the model of
# the statistic.
fuzz_routines <- list(
  confidence = list(
    wrapper = conf,
    symbol = "_kestrova_confidence_max_dev_studentized_cpp",
    roles = c("curves", "mu", "weights", "ridge"),
    targets = c("matrix", "vector", "matrix", "scalar"),
    errors = confidence_errors,
    statistic = model_confidence
  ),
  prediction = list(
    wrapper = pred,
    symbol = "_kestrova_prediction_curve_max_dev_weighted_cpp",
    roles = c("curves", "weights", "ridge"),
    targets = c("matrix", "matrix", "scalar"),
    errors = prediction_errors,
    statistic = model_prediction
  )
)

# --- plausible arguments ----------------------------------------------------

# Arguments of the right roles and (mostly) matching shapes, so that calls
# reach the statistics' own checks and their results; each argument may still
# be swapped for a random object or given another numeric type.
fuzz_plausible <- function(G, n, B) {
  w <- if (n > 0 && B > 0) random_weights(B, n) else matrix(0, B, n)
  if (B > 0 && n > 0 && stats::runif(1) < 0.3) {
    spot <- cbind(sample.int(B, 1L), sample.int(n, 1L))
    w[spot] <- fuzz_pick(list(-0.25, NA, NaN, Inf, 0.5, w[spot] + 2^-26, -0))
  }
  if (B > 0 && stats::runif(1) < 0.15) w <- w[, rev(seq_len(n)), drop = FALSE] * 0.5
  list(
    curves = random_curves(G, n, non_finite = sample(0:2, 1L),
                           magnitude = fuzz_pick(list(1, 1e150, 1e-150))),
    mu = fuzz_double(if (stats::runif(1) < 0.9) G else G + 1L),
    weights = w,
    ridge = if (stats::runif(1) < 0.75) {
      fuzz_pick(list(1e-3, 0.5, 1e308, 4.9e-324))
    } else {
      fuzz_pick(list(0, -0, -1, NA, NaN, Inf, -Inf))
    }
  )
}

# Replace, retype or decorate an argument at random.
fuzz_mutate <- function(x, p_junk) {
  u <- stats::runif(1)
  if (u < p_junk) return(fuzz_object())
  if (u < p_junk + 0.15) x <- fuzz_restore_type(x)
  if (stats::runif(1) < 0.15) x <- fuzz_decorate(x)
  x
}
