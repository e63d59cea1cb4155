# How many grid points the check for serially dependent curves needs: the
# warning rate of the check with its principal components taken on 100 and
# on 50 evenly spread grid points, on the same samples, for curves on a
# finer grid than validation/archive/dependence-simulation.R uses (G = 200, where the
# choice matters; with 50 points or fewer every point is used).
#
# The families of validation/archive/dependence-families.R on G = 200 points: "far" and
# "far-decay" are dependent (warning rate = power), "fourier", "walk" and
# "heavy" independent (warning rate = false alarms).
#
# Usage, with kestrova installed:
#   Rscript validation/archive/dependence-points.R [reps] [alarm_reps]
# (defaults 400 and 1000; about 2 minutes on one core).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 400L
alarm_reps <- if (length(args) >= 2) as.integer(args[2]) else 1000L
serial_scores <- getFromNamespace("serial_scores", "kestrova")
dependence_test <- getFromNamespace("dependence_test", "kestrova")
threshold <- getFromNamespace("dependence_threshold", "kestrova")

# the families of validation/archive/dependence-simulation.R, moved to 200 grid points
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
source(file.path(dirname(script), "dependence-families.R"))
invisible(list2env(fourier_grid(200), globalenv()))

warns <- function(x, points) {
  test <- dependence_test(serial_scores(x, points = points))
  !is.null(test) && test$p_value < threshold
}

cells <- rbind(
  data.frame(family = "far", n = c(20, 50, 100), rho = c(0.6, 0.3, 0.3)),
  data.frame(family = "far-decay", n = c(50, 100), rho = c(0.6, 0.3)),
  data.frame(family = c("fourier", "walk", "heavy", "walk"),
             n = c(100, 100, 100, 500), rho = 0)
)
set.seed(1)
rows <- lapply(seq_len(nrow(cells)), function(i) {
  cell <- cells[i, ]
  count <- if (cell$rho > 0) reps else alarm_reps
  hits <- replicate(count, {
    x <- simulate(cell$family, cell$n, cell$rho)
    c(warns(x, 100), warns(x, 50))
  })
  data.frame(
    cell, samples = count, points_100 = mean(hits[1, ]),
    points_50 = mean(hits[2, ]), differ = mean(hits[1, ] != hits[2, ])
  )
})
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
