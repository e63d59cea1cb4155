# Long tables of curves (one row per curve and grid point): telling one
# from its columns, and reading it into a matrix of curves.

# The roles of the columns of a three-column long table (id, arg, value), or
# NULL when the data frame is not one. A long table has an id column (text,
# factor, dates or whole numbers) and an argument column (numbers or dates)
# that both repeat their values, one row per id and argument, and a numeric
# value column. When more than one assignment of the roles fits, the column
# names decide; when they do not, it is an error.
long_roles <- function(x) {
  if (ncol(x) != 3 || nrow(x) < 4) {
    return(NULL)
  }
  roles <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2),
                c(3, 2, 1))
  fits <- Filter(function(r) long_roles_fit(x, r), roles)
  if (length(fits) == 0) {
    return(NULL)
  }
  columns <- names(x)
  score <- vapply(fits, function(r) {
    is_id_name(columns[r[1]]) + is_grid_name(columns[r[2]]) +
      !is_number_column(x[[r[1]]])
  }, double(1))
  best <- which(score == max(score))
  if (length(best) == 1 && score[best] > 0) {
    r <- columns[fits[[best]]]
    return(list(id = r[1], arg = r[2], value = r[3]))
  }
  abort(
    sprintf(
      paste(
        "The data frame looks like a long table (one row per curve and",
        "argument), but which of its columns %s holds the curve, the",
        "argument and the value cannot be told; give id, arg and value,",
        "or curves_in = \"columns\" if each column is a curve."
      ),
      paste0('"', columns, '"', collapse = ", ")
    ),
    class = "data", argument = "id"
  )
}

long_roles_fit <- function(x, roles) {
  id <- x[[roles[1]]]
  arg <- x[[roles[2]]]
  value <- x[[roles[3]]]
  id_ok <- (is.character(id) || is.factor(id) ||
    inherits(id, c("Date", "POSIXt")) ||
    (is_number_column(id) && is_whole_number_vector(id)))
  arg_ok <- (is.numeric(arg) && !is.factor(arg)) ||
    inherits(arg, c("Date", "POSIXt"))
  if (!id_ok || !arg_ok || !is.numeric(value) || is.factor(value) ||
    anyNA(id) || anyNA(arg)) {
    return(FALSE)
  }
  ids <- length(unique(id))
  ids >= 2 && ids < length(id) && anyDuplicated(arg) > 0 &&
    anyDuplicated(data.frame(id, arg)) == 0
}

is_whole_number_vector <- function(x) {
  is.numeric(x) && !anyNA(x) && all(is.finite(x)) && all(x == round(x))
}

# A three-column table whose curves are each observed at arguments of their
# own: an id column (each curve's rows together, or three rows or more per
# curve), an argument column increasing within every curve and a numeric
# value column, but no argument shared by the curves, so it is no long
# table on one grid (see long_roles()). Read as columns it would be three
# curves; refused.
check_irregular_long <- function(x) {
  if (ncol(x) != 3 || nrow(x) < 4) {
    return(invisible())
  }
  roles <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2),
                c(3, 2, 1))
  for (r in roles) {
    if (irregular_long_fit(x, r)) {
      columns <- names(x)[r]
      abort(
        sprintf(
          paste(
            "The data frame looks like a long table of %d curves (column",
            "\"%s\") each observed at values of \"%s\" of its own, with",
            "no grid shared by the curves; interpolate the curves to a",
            "common grid first (for instance with stats::approx()), or give",
            "curves_in = \"columns\" if each column is a curve."
          ),
          length(unique(x[[r[1]]])), columns[1], columns[2]
        ),
        class = "data", argument = "arg"
      )
    }
  }
  invisible()
}

irregular_long_fit <- function(x, roles) {
  id <- x[[roles[1]]]
  arg <- x[[roles[2]]]
  value <- x[[roles[3]]]
  id_ok <- is.character(id) || is.factor(id) ||
    (is_number_column(id) && is_whole_number_vector(id))
  if (!id_ok || !is.numeric(arg) || is.factor(arg) || !is.numeric(value) ||
    is.factor(value) || anyNA(id) || anyNA(arg)) {
    return(FALSE)
  }
  key <- as.character(id)
  sizes <- table(key)
  blocked <- length(rle(key)$values) == length(sizes)
  increasing <- all(vapply(
    split(arg, key), function(a) all(diff(a) > 0), logical(1)
  ))
  # each curve's rows together, or at least three rows per curve, their
  # arguments increasing; and no argument shared by two curves
  length(sizes) >= 2 && all(sizes >= 2) && increasing &&
    (blocked || all(sizes >= 3)) && anyDuplicated(arg) == 0
}
# A long data frame: one row per curve and grid point.
long_curves <- function(x, id, arg, value, grid) {
  given <- list(id = id, arg = arg, value = value)
  for (name in names(given)) {
    if (is.null(given[[name]])) {
      abort(
        paste(
          "A long data frame of curves needs id, arg and value, the names",
          "of its curve, argument and value columns;", name, "is missing."
        ),
        argument = name
      )
    }
  }
  ids <- x[[check_column(x, id, "id")]]
  args <- x[[check_column(x, arg, "arg")]]
  values <- x[[check_column(x, value, "value")]]
  if (!is_number_column(values)) {
    abort(
      sprintf(
        "The value column \"%s\" must be numeric, not %s.",
        value, class(values)[1]
      ),
      argument = "value"
    )
  }
  if (anyNA(ids)) {
    abort("The id column must not have missing values.", argument = "id")
  }
  curve_ids <- sorted_ids(ids)
  if (length(curve_ids) < 2) {
    abort(
      sprintf(
        paste(
          "The id column \"%s\" has a single value, so the data hold one",
          "curve; a band needs at least two."
        ),
        id
      ),
      class = "data", argument = "id"
    )
  }
  found <- long_axis(args)
  points <- sort(unique(found$grid))
  point_index <- match(found$grid, points)
  curve_index <- match(id_text(ids), curve_ids)
  # the position of each value in the G x n matrix, a number: exact below
  # 2^53 cells, and found twice far faster than rows of a two-column matrix
  cell <- (curve_index - 1) * as.double(length(points)) + point_index
  twice <- duplicated(cell)
  if (any(twice)) {
    first <- which(twice)[1]
    abort(
      sprintf(
        paste(
          "Curve \"%s\" has more than one value at %s = %s;",
          "keep one value per curve and argument."
        ),
        curve_ids[curve_index[first]], arg, format(args[first])
      ),
      class = "data", argument = "arg"
    )
  }
  m <- matrix(NA_real_, length(points), length(curve_ids),
    dimnames = list(NULL, curve_ids)
  )
  m[cell] <- as.double(values)
  check_aligned(tabulate(curve_index, length(curve_ids)), length(points), arg)
  if (!is.null(found$labels)) {
    rownames(m) <- found$labels[match(points, found$grid)]
  }
  with_axis_titles(
    new_curves(m, if (is.null(grid)) points else grid), x = arg, y = value
  )
}

# The curves of a long table in an order that does not depend on the order
# of its rows: the levels of a factor, else sorted (numbers and dates by
# value, text with the numbers in it compared as numbers: "boy2" before
# "boy10").
sorted_ids <- function(ids) {
  if (is.factor(ids)) {
    return(levels(droplevels(ids)))
  }
  if (is.numeric(ids) || inherits(ids, c("Date", "POSIXt"))) {
    return(id_text(sort(unique(ids))))
  }
  text <- unique(as.character(ids))
  text[order(natural_key(text), text, method = "radix")]
}

id_text <- function(ids) {
  if (inherits(ids, c("Date", "POSIXt"))) format(ids) else as.character(ids)
}

# Text with every run of digits padded to 20 digits, so that sorting the
# keys sorts the numbers in the text by value.
natural_key <- function(text) {
  runs <- gregexpr("[0-9]+", text)
  digits <- regmatches(text, runs)
  regmatches(text, runs) <- lapply(digits, function(d) {
    paste0(strrep("0", pmax(0, 20 - nchar(d))), d)
  })
  text
}

long_axis <- function(args) {
  if (is.factor(args)) {
    if (anyNA(args)) {
      abort("The arg column must not have missing values.", argument = "arg")
    }
    levels_grid <- grid_from_labels(levels(args), nlevels(args))
    return(list(
      grid = levels_grid[as.integer(args)], labels = as.character(args)
    ))
  }
  axis_values(args, "arg")
}

# Curves of a long table observed at different arguments are aligned on all
# of them, unless some curve would then lack more than half of the grid.
# `counts` holds the number of rows of each curve (each at its own argument),
# `G` the number of arguments.
check_aligned <- function(counts, G, arg) {
  d <- c(G, length(counts))
  sparse <- (G - counts) / G > mostly_missing
  if (any(sparse)) {
    abort(
      sprintf(
        paste(
          "The curves are observed at different values of %s: aligned on",
          "all %d of them, %d of %d curves would lack more than half;",
          "interpolate the curves to a common grid first",
          "(for instance with stats::approx())."
        ),
        arg, d[1], sum(sparse), d[2]
      ),
      class = "data", argument = "arg"
    )
  }
}
