# Markdown tables from the results of validation/archive/coverage-simulation.R.
#
# Usage: Rscript validation/archive/coverage-tables.R results.rds [more.rds ...]
# Runs of the same settings (with other seeds) are pooled.
# Prints, for each band, coverage +- Monte Carlo standard error and the mean
# half-width in brackets, by family, number of curves, weights and level,
# then the same for the uncalibrated bands (quantile at the nominal level).
files <- commandArgs(trailingOnly = TRUE)
results <- do.call(rbind, lapply(files, readRDS))
key <- c("family", "n", "type", "level")
pool_runs <- function(runs) {
  weight <- runs$reps / sum(runs$reps)
  pooled <- runs[1, ]
  pooled$reps <- sum(runs$reps)
  for (column in setdiff(names(runs), c(key, "reps"))) {
    pooled[[column]] <- if (endsWith(column, "_se")) {
      sqrt(sum((weight * runs[[column]])^2))
    } else {
      sum(weight * runs[[column]])
    }
  }
  pooled
}
results <- do.call(rbind, lapply(
  split(results, results[key], drop = TRUE), pool_runs
))
results <- results[order(
  match(results$family, c("smooth", "rough", "heavy", "skewed")), results$n
), ]

cell <- function(coverage, se, width) {
  if (is.null(se)) {
    sprintf("%.3f (%.2f)", coverage, width)
  } else {
    sprintf("%.3f ± %.3f (%.2f)", coverage, se, width)
  }
}

band_table <- function(kind, suffix = "") {
  columns <- expand.grid(
    level = c(0.9, 0.95), type = c("multinomial", "bayesian"),
    stringsAsFactors = FALSE
  )
  header <- c(
    "family", "n",
    sprintf("%s %.2f", columns$type, columns$level)
  )
  keys <- unique(results[c("family", "n")])
  lines <- vapply(seq_len(nrow(keys)), function(k) {
    cells <- vapply(seq_len(nrow(columns)), function(j) {
      row <- results[results$family == keys$family[k] &
        results$n == keys$n[k] & results$type == columns$type[j] &
        results$level == columns$level[j], ]
      if (nrow(row) == 0) {
        return("")
      }
      value <- paste0(kind, suffix)
      se <- row[[paste0(kind, suffix, "_se")]]
      cell(row[[value]], se, row[[paste0(value, "_width")]])
    }, character(1))
    paste0("| ", paste(c(keys$family[k], keys$n[k], cells), collapse = " | "),
      " |")
  }, character(1))
  c(
    paste0("| ", paste(header, collapse = " | "), " |"),
    paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"),
    lines
  )
}

for (kind in c("confidence", "prediction")) {
  cat("\n", kind, " band, calibrated level\n\n", sep = "")
  writeLines(band_table(kind))
  cat("\n", kind, " band, uncalibrated (quantile at the level)\n\n", sep = "")
  writeLines(band_table(kind, "_plain"))
}
