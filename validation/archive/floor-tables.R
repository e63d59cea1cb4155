# Markdown tables from validation/archive/floor-simulation.R's results, with Monte Carlo
# standard errors: coverage, the half-width distribution of the 95% band
# (and of the 90% band's mean) against the oracle, and mean_test()'s power.
#
# Usage: Rscript validation/archive/floor-tables.R results.rds [more.rds ...]
# (runs of different families, sizes or the power alone, pooled; a cell
# must come from one run).
args <- commandArgs(trailingOnly = TRUE)
runs <- lapply(args, readRDS)
pool <- function(field) do.call(rbind, lapply(runs, `[[`, field))
cells <- pool("cells")
power <- pool("power")
results <- list(
  oracles = unique(pool("oracles")),
  B = unique(vapply(runs, `[[`, 1, "B")),
  oracle = unique(vapply(runs, `[[`, 1, "oracle"))
)
boot_reps <- 500L

fmt <- function(x, digits = 3) formatC(x, digits = digits, format = "f")
with_se <- function(x, se, digits = 3) {
  sprintf("%s (%s)", fmt(x, digits), fmt(se, digits))
}
share <- function(x) {
  x <- x[!is.na(x)]
  with_se(mean(x), sqrt(mean(x) * (1 - mean(x)) / length(x)))
}
# a statistic of the half-widths with its bootstrap standard error over
# data sets (seeded, so the tables are reproducible)
boot_se <- function(x, statistic) {
  set.seed(1)
  sd(replicate(boot_reps, statistic(sample(x, replace = TRUE))))
}
p99 <- function(x) unname(stats::quantile(x, 0.99, type = 7))
p90 <- function(x) unname(stats::quantile(x, 0.90, type = 7))
tail_ratio <- function(x) p99(x) / stats::median(x)
# mean half-width over the oracle's (its critical value times the same
# data sets' mean scale); delta-method standard error of a ratio of means
ratio <- function(width, oracle) {
  r <- mean(width) / mean(oracle)
  se <- sd(width - r * oracle) / (sqrt(length(width)) * mean(oracle))
  with_se(r, se, 3)
}
width_row <- function(width, oracle) {
  c(
    N = length(width),
    mean = with_se(mean(width), sd(width) / sqrt(length(width))),
    median = with_se(stats::median(width), boot_se(width, stats::median)),
    p90 = with_se(p90(width), boot_se(width, p90)),
    p99 = with_se(p99(width), boot_se(width, p99)),
    "p99/median" = with_se(tail_ratio(width), boot_se(width, tail_ratio), 2),
    "> 3 x median" = share(width > 3 * stats::median(width)),
    "mean/oracle" = ratio(width, oracle)
  )
}

cat(sprintf(
  paste(
    "B = %s, oracle from %s samples; N data sets per cell as given, the",
    "replaced band on the first of them (paired).\n\n"
  ),
  paste(results$B, collapse = ", "), paste(results$oracle, collapse = ", ")
))

cat("### Coverage of the whole mean curve (MC se)\n\n")
cat("| family | n | N | new 0.90 | new 0.95 | N replaced | replaced 0.90 | replaced 0.95 | new 0.95, same data sets as replaced |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
for (key in unique(paste(cells$family, cells$n))) {
  d <- cells[paste(cells$family, cells$n) == key, ]
  old <- !is.na(d$old_cover95)
  cat(sprintf(
    "| %s | %d | %d | %s | %s | %d | %s | %s | %s |\n", d$family[1], d$n[1],
    nrow(d), share(d$cover90), share(d$cover95), sum(old),
    share(d$old_cover90), share(d$old_cover95), share(d$cover95[old])
  ))
}

cat("\n### Half-width of the 95% band (mean over the grid; MC se)\n\n")
cat("Oracle: the same shape with the true 0.95 quantile of the statistic.\n\n")
header <- c(
  "family", "n", "band", "N", "mean", "median", "p90", "p99", "p99/median",
  "share > 3 x median", "mean/oracle"
)
cat("|", paste(header, collapse = " | "), "|\n")
cat("|", paste(rep("---", length(header)), collapse = "|"), "|\n")
for (key in unique(paste(cells$family, cells$n))) {
  d <- cells[paste(cells$family, cells$n) == key, ]
  oracle <- d$oracle95 * d$scale
  old <- !is.na(d$old_half95)
  rows <- list(
    new = width_row(d$half95, oracle),
    "new, paired sets" = width_row(d$half95[old], oracle[old]),
    replaced = width_row(d$old_half95[old], oracle[old])
  )
  for (band in names(rows)) {
    cat(sprintf(
      "| %s | %d | %s | %s |\n", d$family[1], d$n[1], band,
      paste(rows[[band]], collapse = " | ")
    ))
  }
}

cat("\n### Mean half-width of the 90% band over the oracle's (MC se)\n\n")
cat("| family | n | new | replaced (paired sets) |\n|---|---|---|---|\n")
for (key in unique(paste(cells$family, cells$n))) {
  d <- cells[paste(cells$family, cells$n) == key, ]
  oracle <- d$oracle90 * d$scale
  old <- !is.na(d$old_half90)
  cat(sprintf(
    "| %s | %d | %s | %s |\n", d$family[1], d$n[1],
    ratio(d$half90, oracle), ratio(d$old_half90[old], oracle[old])
  ))
}

cat("\n### Oracle critical values\n\n")
oracles <- results$oracles
cat("| family | n | 0.90 | 0.95 |\n|---|---|---|---|\n")
for (key in unique(paste(oracles$family, oracles$n))) {
  d <- oracles[paste(oracles$family, oracles$n) == key, ]
  cat(sprintf(
    "| %s | %d | %s | %s |\n", d$family[1], d$n[1], fmt(d$critical[1]),
    fmt(d$critical[2])
  ))
}

if (!is.null(power)) {
  cat("\n### mean_test() power at 0.05, heavy family, constant shift (MC se)\n\n")
  cat("| n | shift | data sets | mean_test() | oracle test | new - oracle (paired) | replaced (sets) | new on those sets | new - replaced (paired) |\n")
  cat("|---|---|---|---|---|---|---|---|---|\n")
  for (n in unique(power$n)) {
    d <- power[power$n == n, ]
    diff <- d$new - d$oracle
    old <- !is.na(d$old)
    versus <- d$new[old] - d$old[old]
    cat(sprintf(
      "| %d | %s | %d | %s | %s | %s | %s (%d) | %s | %s |\n", n,
      fmt(d$delta[1]), nrow(d), share(d$new), share(d$oracle),
      with_se(mean(diff), sd(diff) / sqrt(length(diff))), share(d$old),
      sum(old), share(d$new[old]),
      with_se(mean(versus), sd(versus) / sqrt(length(versus)))
    ))
  }
}
