#' Conditions signalled by kestrova
#'
#' Every error that kestrova raises itself is a condition of class
#' `"kestrova_error"`, and every warning one of class `"kestrova_warning"`,
#' so that code using the package can catch them apart from other
#' conditions. A second, more specific class names the kind of problem, and
#' some conditions carry data fields for programs to read.
#'
#' Errors:
#' \describe{
#'   \item{`kestrova_error_argument`}{An argument has the wrong type, length
#'     or value. Field `argument`: the argument's name.}
#'   \item{`kestrova_error_data`}{The curves cannot be used as they are: too
#'     few curves, no grid point without missing values, grids that do not
#'     agree, a degenerate sample. Field `argument` where one is at fault.}
#'   \item{`kestrova_error_weights`}{User-supplied bootstrap weights are not
#'     valid weight rows (wrong shape, negative or non-finite entries, rows
#'     that do not sum to one).}
#'   \item{`kestrova_error_worker`}{A worker of the future plan failed (it
#'     died, or its connection was lost) in a run with `parallel = TRUE`.
#'     Field `parent`: the condition of the future package.}
#' }
#'
#' Messages of class `kestrova_message_layout` say how a matrix whose
#' layout nothing settles was read (see [as_curves()]).
#'
#' Warnings:
#' \describe{
#'   \item{`kestrova_warning_missing`}{Missing or non-finite values were
#'     handled: interpolated, curves dropped or grid points left out. Fields
#'     say how many.}
#'   \item{`kestrova_warning_calibration`}{The band may not hold its level:
#'     too few replicates for the level, or a setting where the weights are
#'     known to under-cover.}
#'   \item{`kestrova_warning_exclusion`}{`exclude_outliers = TRUE` kept a
#'     flagged curve because a band needs at least 5 curves. Field `kept`:
#'     the names of the flagged curves kept.}
#'   \item{`kestrova_warning_dependence`}{The curves look serially
#'     dependent in their order while the weights resample them as
#'     independent.}
#' }
#'
#' Every condition carries the call of the kestrova function you called
#' (`conditionCall()`), so that the message names it, and, where one
#' argument is at fault, its name in the field `argument`.
#'
#' Errors raised inside the compiled statistics carry the classes of the C++
#' exception (such as `"Rcpp::exception"`) followed by `"C++Error"`,
#' `"error"` and `"condition"`; the band functions check their arguments
#' first, so a user normally meets only `kestrova_error`.
#'
#' @name kestrova-conditions
#' @aliases kestrova_error kestrova_warning
#' @examples
#' x <- matrix(rnorm(40), 10, 4)
#' result <- tryCatch(
#'   confidence_band(x, level = 2),
#'   kestrova_error_argument = function(e) e$argument
#' )
#' result
NULL

# A condition object of class c("kestrova_<kind>_<class>", "kestrova_<kind>",
# <kind>, "condition") with the given data fields.
kestrova_condition <- function(message, class, kind, call, fields = list()) {
  specific <- if (is.null(class)) NULL else paste0("kestrova_", kind, "_", class)
  structure(
    c(list(message = message, call = call), fields),
    class = c(specific, paste0("kestrova_", kind), kind, "condition")
  )
}

# Signals a kestrova_error. `class` is the subclass ("argument", "data",
# "weights"); further named arguments become fields of the condition (by
# convention `argument`, the name of the argument at fault). `call` is the
# call the user made: by default the outermost kestrova function on the
# stack, so an error raised deep inside names confidence_band(...) and not
# a helper the user never called.
abort <- function(message, class = "argument", ..., call = user_call()) {
  stop(kestrova_condition(message, class, "error", call, list(...)))
}

# Signals a kestrova_warning; see abort().
warn <- function(message, class = NULL, ..., call = user_call()) {
  warning(kestrova_condition(message, class, "warning", call, list(...)))
}

# The call of the outermost function of this package on the call stack: the
# function the user called (for an S3 method, the generic's call), or NULL
# at top level.
user_call <- function() {
  namespace <- topenv(environment(user_call))
  frames <- sys.nframe() - 1L
  for (i in seq_len(max(frames, 0L))) {
    env <- environment(sys.function(i))
    if (!is.null(env) && identical(topenv(env), namespace)) {
      return(sys.call(i))
    }
  }
  NULL
}
