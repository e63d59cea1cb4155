# Coverage and width of every candidate of confidence-candidates.R (fixed
# quantile levels) and of the small-sample levels measured through
# confidence-prepivots.R, from their per-cell results in KESTROVA_OUT and
# KESTROVA_PREPIVOTS; written to KESTROVA_TABLE
# (inst/validation/confidence-candidates.csv by default), one row per
# candidate, family, number of curves and level.
out <- Sys.getenv("KESTROVA_OUT", file.path(tempdir(), "candidates"))
prepivots <- Sys.getenv("KESTROVA_PREPIVOTS", file.path(tempdir(), "prepivots"))
table_file <- Sys.getenv(
  "KESTROVA_TABLE", "inst/validation/confidence-candidates.csv"
)

summary_row <- function(cell, candidate, level, covered, half, oracle) {
  p <- mean(covered)
  data.frame(
    candidate = candidate, family = cell$family, n = cell$n, level = level,
    samples = length(covered), coverage = round(p, 3),
    coverage_se = round(sqrt(p * (1 - p) / length(covered)), 3),
    mean_width = round(mean(half) / mean(oracle), 3),
    median_width = round(stats::median(half) / stats::median(oracle), 3),
    tail_width = round(
      unname(stats::quantile(half, 0.99) / stats::median(half)), 2
    )
  )
}

candidate_rows <- function(cell) {
  rows <- cell$rows
  candidates <- unique(sub("\\.0\\.[0-9]+$", "", colnames(rows)[-(1:2)]))
  do.call(rbind, lapply(candidates, function(candidate) {
    do.call(rbind, lapply(seq_along(cell$levels), function(j) {
      level <- cell$levels[j]
      critical <- rows[, sprintf("%s.%s", candidate, level)]
      summary_row(
        cell, candidate, level, rows[, "observed"] <= critical,
        critical * rows[, "width"], cell$oracle[j] * rows[, "width"]
      )
    }))
  }))
}

# The plain and the repeat-corrected bootstrap-t at the small-sample level
# qnorm(L) = b(n) qnorm(level), b(n) = 1 - a exp(-n / m), each with its own
# fit (a, m) to the Gaussian families.
small_sample_fits <- list(
  plain = c(a = 1.08, m = 7.2), corrected = c(a = 1.07, m = 6.1)
)

prepivot_rows <- function(cell) {
  do.call(rbind, lapply(names(small_sample_fits), function(what) {
    fit <- small_sample_fits[[what]]
    b <- 1 - fit[["a"]] * exp(-cell$n / fit[["m"]])
    do.call(rbind, lapply(seq_along(cell$oracle_levels), function(j) {
      level <- cell$oracle_levels[j]
      L <- stats::pnorm(b * stats::qnorm(level))
      rank <- min(cell$B, ceiling(round(L * (cell$B + 1), 8)))
      # the quantile at the nearest level of the stored grid
      nearest <- which.min(abs(cell$grid_levels - L)) + 1
      critical <- cell[[what]][, nearest]
      summary_row(
        cell, paste0(what, "_small_sample"), level,
        cell[[what]][, "count"] < rank, critical * cell$width,
        cell$oracle[j] * cell$width
      )
    }))
  }))
}

read_cells <- function(directory) {
  lapply(list.files(directory, pattern = "\\.rds$", full.names = TRUE), readRDS)
}
summary <- rbind(
  do.call(rbind, lapply(read_cells(out), candidate_rows)),
  do.call(rbind, lapply(read_cells(prepivots), prepivot_rows))
)
summary <- summary[order(summary$candidate, summary$family, summary$n,
                         summary$level), ]
if (nzchar(table_file)) {
  dir.create(dirname(table_file), showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(summary, table_file, row.names = FALSE)
}
