# The choice of the default floor: the new band with several values of
# scale_floor on the data sets of validation/archive/floor-simulation.R (the same seeds,
# so the runs are paired with it and with each other), in the cells that
# decide it: heavy-tailed curves for the width, skewed and rough curves with
# few curves for the coverage. Coverage at 0.90 and 0.95 and mean
# half-width over the oracle's (the same shape with the true critical
# value, from the same 20000 samples as validation/archive/floor-simulation.R).
#
# Usage, with kestrova installed:
#   Rscript validation/archive/floor-choice.R [reps] [floors] [cells] [B]
# defaults 1000, 0.4,0.45,0.5, heavy:20,skewed:10,rough:10,smooth:10, 1000.
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
arg <- function(i, default) if (length(args) >= i) args[i] else default
reps <- as.integer(arg(1, "1000"))
floors <- as.numeric(strsplit(arg(2, "0.4,0.45,0.5"), ",")[[1]])
cells <- strsplit(arg(3, "heavy:20,skewed:10,rough:10,smooth:10"), ",")[[1]]
B <- as.integer(arg(4, "1000"))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
levels <- c(0.9, 0.95)

# max_t(): validation/archive/simulation-families.R

rows <- list()
for (cell in cells) {
  family <- strsplit(cell, ":")[[1]][1]
  n <- as.integer(strsplit(cell, ":")[[1]][2])
  set.seed(7000 + 100 * match(family, names(families)) + n)
  oracle <- stats::quantile(
    unlist(lapply(1:20, function(j) max_t(families[[family]](n * 1000), n))),
    levels, type = 1, names = FALSE
  )
  values <- vapply(seq_len(reps), function(r) {
    set.seed(1e6 * match(family, names(families)) + 1e4 * n + r)
    x <- families[[family]](n)
    unlist(lapply(floors, function(f) {
      unlist(lapply(levels, function(level) {
        set.seed(r)
        band <- confidence_band(x, level, B, scale_floor = f, progress = FALSE)
        c(
          all(band$lower <= mu & mu <= band$upper),
          mean((band$upper - band$lower) / 2), mean(band$scale)
        )
      }))
    }))
  }, numeric(6 * length(floors)))
  for (i in seq_along(floors)) {
    for (j in seq_along(levels)) {
      at <- (i - 1) * 6 + (j - 1) * 3
      covered <- values[at + 1, ]
      half <- values[at + 2, ]
      ideal <- oracle[j] * values[at + 3, ]
      ratio <- mean(half) / mean(ideal)
      rows[[length(rows) + 1]] <- data.frame(
        family = family, n = n, floor = floors[i], level = levels[j],
        coverage = mean(covered),
        coverage_se = sqrt(mean(covered) * (1 - mean(covered)) / reps),
        ratio = ratio,
        ratio_se = stats::sd(half - ratio * ideal) / (sqrt(reps) * mean(ideal)),
        tail = unname(stats::quantile(half, 0.99) / stats::median(half))
      )
    }
  }
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}
