# Coverage and width of every candidate of confidence-candidates.R, from its
# per-cell results: KESTROVA_OUT (directory), written to the CSV file named
# by KESTROVA_TABLE (inst/validation/confidence-candidates.csv by default).
out <- Sys.getenv("KESTROVA_OUT", file.path(tempdir(), "candidates"))
table_file <- Sys.getenv(
  "KESTROVA_TABLE", "inst/validation/confidence-candidates.csv"
)

cell_summary <- function(cell) {
  rows <- cell$rows
  candidates <- unique(sub("\\.0\\.[0-9]+$", "", colnames(rows)[-(1:2)]))
  do.call(rbind, lapply(candidates, function(candidate) {
    do.call(rbind, lapply(seq_along(cell$levels), function(j) {
      level <- cell$levels[j]
      critical <- rows[, sprintf("%s.%s", candidate, level)]
      covered <- rows[, "observed"] <= critical
      half <- critical * rows[, "width"]
      oracle <- cell$oracle[j] * rows[, "width"]
      data.frame(
        family = cell$family, n = cell$n, level = level,
        candidate = candidate, samples = nrow(rows),
        coverage = mean(covered),
        coverage_se = sqrt(mean(covered) * (1 - mean(covered)) / nrow(rows)),
        mean_width = mean(half) / mean(oracle),
        median_width = stats::median(half) / stats::median(oracle),
        tail_width = unname(stats::quantile(half, 0.99) / stats::median(half))
      )
    }))
  }))
}

files <- list.files(out, pattern = "\\.rds$", full.names = TRUE)
summary <- do.call(rbind, lapply(files, function(f) cell_summary(readRDS(f))))
summary <- summary[order(summary$candidate, summary$family, summary$n,
                         summary$level), ]
if (nzchar(table_file)) {
  dir.create(dirname(table_file), showWarnings = FALSE, recursive = TRUE)
  utils::write.csv(
    within(summary, {
      coverage <- round(coverage, 3)
      coverage_se <- round(coverage_se, 3)
      mean_width <- round(mean_width, 3)
      median_width <- round(median_width, 3)
      tail_width <- round(tail_width, 2)
    }),
    table_file, row.names = FALSE
  )
}
invisible(summary)
