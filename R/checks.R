# Argument checks. Each one only checks (and returns its argument, coerced
# where said so); failures are kestrova_error conditions of class
# "kestrova_error_argument" naming the argument, raised before any compiled
# code runs.

is_whole_number <- function(x) {
  is.numeric(x) && length(x) == 1 && is.finite(x) && x == round(x)
}

check_count <- function(x, name, min = 1) {
  if (!is_whole_number(x) || x < min || x > .Machine$integer.max) {
    abort(
      sprintf("%s must be a single whole number of at least %d.", name, min),
      argument = name
    )
  }
  as.integer(x)
}

# match.arg() semantics with a kestrova_error: the default (the whole vector
# of choices) selects the first, a unique partial match is accepted.
check_choice <- function(x, choices, name) {
  # the default is the vector of choices itself (or its leading part, where
  # one function offers fewer choices than another)
  if (length(x) > 1 && identical(x, choices[seq_along(x)])) {
    return(choices[1])
  }
  hit <- if (is.character(x) && length(x) == 1 && !is.na(x)) {
    pmatch(x, choices)
  } else {
    NA
  }
  if (is.na(hit)) {
    quoted <- paste0('"', choices, '"')
    abort(
      sprintf(
        "%s must be %s.", name,
        if (length(choices) == 2) {
          paste("either", paste(quoted, collapse = " or "))
        } else {
          paste0(
            "one of ", paste(quoted[-length(quoted)], collapse = ", "),
            " or ", quoted[length(quoted)]
          )
        }
      ),
      argument = name
    )
  }
  choices[hit]
}

check_level <- function(level, name = "level") {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) ||
    level <= 0 || level >= 1) {
    abort(
      sprintf("%s must be a single number strictly between 0 and 1.", name),
      argument = name
    )
  }
  as.double(level)
}

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort(sprintf("%s must be TRUE or FALSE.", name), argument = name)
  }
  x
}

check_ridge <- function(ridge) {
  if (!is.numeric(ridge) || length(ridge) != 1 || !is.finite(ridge) ||
    ridge <= 0) {
    abort("ridge must be a single finite positive number.", argument = "ridge")
  }
  as.double(ridge)
}

check_progress <- function(progress) {
  if (is.null(progress)) {
    return(package_option("progress", TRUE) && interactive())
  }
  check_flag(progress, "progress")
}

check_parallel <- function(parallel) {
  check_flag(parallel, "parallel")
  if (parallel && !requireNamespace("future", quietly = TRUE)) {
    abort(
      paste(
        "parallel = TRUE needs the future package;",
        "install it or use parallel = FALSE."
      ),
      argument = "parallel"
    )
  }
  parallel
}

# The floor of the pointwise scales as a share of their median: from 0 to 1.
check_spread_floor <- function(x) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || x > 1) {
    abort(
      "spread_floor must be a single number from 0 to 1.",
      argument = "spread_floor"
    )
  }
  as.double(x)
}

# The floor of the replicates' scales: a share of the sample's standard
# error, at least 0 and below 1 (a floor at the sample's own scale would
# studentize every replicate by the sample's scale alone).
check_scale_floor <- function(x, name = "scale_floor") {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 0 || x >= 1) {
    abort(
      sprintf("%s must be a single number at least 0 and below 1.", name),
      argument = name
    )
  }
  as.double(x)
}
