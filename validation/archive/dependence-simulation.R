# Bands for curves in time order: coverage of the confidence band with
# independent (multinomial) and block weights on functional autoregressions,
# the false-alarm rate and power of the serial-dependence check, and its
# cost next to a band.
#
# Curves on G = 40 points of [0, 1] with mean sin(2 pi t), the families of
# validation/archive/dependence-families.R: "far" and "far-decay" in time order,
# "fourier", "walk" and "heavy" independent (for the false alarms).
#
# Usage, with kestrova installed:
#   Rscript validation/archive/dependence-simulation.R [reps] [B] [alarm_reps]
# (defaults 400, 500 and 2000; about 5 minutes on one core).
library(kestrova)

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 400L
B <- if (length(args) >= 2) as.integer(args[2]) else 500L
alarm_reps <- if (length(args) >= 3) as.integer(args[3]) else 2000L
level <- 0.9

# the grid (G = 40), mean and Fourier basis of the coverage simulations and
# the families in time order, from the files next to this script
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
source(file.path(dirname(script), "dependence-families.R"))

covers <- function(band) all(band$lower <= mu & mu <= band$upper)
half_width <- function(band) mean(band$upper - band$center)

# --- coverage ---------------------------------------------------------------
cells <- expand.grid(
  rho = c(0.3, 0.6), n = c(100, 200), family = c("far", "far-decay"),
  stringsAsFactors = FALSE
)
coverage <- vector("list", nrow(cells))
for (s in seq_len(nrow(cells))) {
  cell <- cells[s, ]
  set.seed(2000 + s)
  out <- matrix(NA_real_, reps, 7)
  for (r in seq_len(reps)) {
    x <- simulate(cell$family, cell$n, cell$rho)
    plain <- confidence_band(x, level, B, progress = FALSE,
                             dependence_check = FALSE)
    block <- confidence_band(x, level, B, type = "block", progress = FALSE)
    # the same replicates without the correction of the critical value
    raw <- block$critical_value / block$block_correction
    raw_covers <- all(abs(block$center - mu) <= raw * block$scale)
    out[r, ] <- c(
      covers(plain), half_width(plain), covers(block), half_width(block),
      raw_covers, block$block_length, block$block_correction
    )
  }
  se <- function(p) sqrt(p * (1 - p) / reps)
  m <- colMeans(out)
  coverage[[s]] <- data.frame(
    family = cell$family, rho = cell$rho, n = cell$n,
    multinomial = m[1], se_multinomial = se(m[1]), width_multinomial = m[2],
    block = m[3], se_block = se(m[3]), width_block = m[4],
    block_uncorrected = m[5], mean_block_length = m[6],
    mean_correction = m[7]
  )
  message(sprintf("coverage done: %s rho %.1f n %d", cell$family, cell$rho,
                  cell$n))
}
coverage <- do.call(rbind, coverage)
rownames(coverage) <- NULL

# --- the dependence check: false alarms and power --------------------------
check_warns <- function(x) {
  test <- kestrova:::dependence_test(kestrova:::serial_scores(x))
  !is.null(test) && test$p_value < kestrova:::dependence_threshold
}
alarm_cells <- rbind(
  expand.grid(
    family = c("fourier", "walk", "heavy"), rho = 0,
    n = c(10, 20, 50, 100, 500), stringsAsFactors = FALSE
  ),
  expand.grid(
    family = c("far", "far-decay"), rho = c(0.3, 0.6),
    n = c(10, 20, 50, 100, 200), stringsAsFactors = FALSE
  )
)
alarms <- numeric(nrow(alarm_cells))
for (s in seq_len(nrow(alarm_cells))) {
  cell <- alarm_cells[s, ]
  set.seed(3000 + s)
  count <- 0
  for (r in seq_len(alarm_reps)) {
    count <- count + check_warns(simulate(cell$family, cell$n, cell$rho))
  }
  alarms[s] <- count / alarm_reps
}
alarm_cells$warned <- alarms
alarm_cells$se <- sqrt(alarms * (1 - alarms) / alarm_reps)

# --- cost of the check next to a band (default B = 1000) ---------------------
timing <- function(expr, times) {
  expr <- substitute(expr)
  env <- parent.frame()
  elapsed <- system.time(for (i in seq_len(times)) eval(expr, env))
  elapsed[["elapsed"]] / times
}
cost_cells <- data.frame(n = c(10, 100, 1000, 100), G = c(40, 40, 100, 2000))
cost <- cost_cells
for (s in seq_len(nrow(cost_cells))) {
  set.seed(4000 + s)
  x <- matrix(rnorm(cost_cells$G[s] * cost_cells$n[s]), cost_cells$G[s])
  cost$check_ms[s] <- 1000 * timing(
    kestrova:::dependence_test(kestrova:::serial_scores(x)), 20
  )
  cost$band_ms[s] <- 1000 * timing(
    confidence_band(x, 0.9, 1000, progress = FALSE, dependence_check = FALSE),
    3
  )
}
cost$share <- cost$check_ms / cost$band_ms

cat(sprintf("reps %d, B %d, level %.2f, alarm reps %d\n", reps, B, level,
            alarm_reps))
print(format(coverage, digits = 3), row.names = FALSE)
print(format(alarm_cells, digits = 3), row.names = FALSE)
print(format(cost, digits = 3), row.names = FALSE)
