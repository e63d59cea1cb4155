# Where the observed statistic falls among the bootstrap statistics of the
# plain multinomial bootstrap-t and of its repeat-corrected version (each
# replicate's statistic times sqrt(n (1 - sum(w^2)) / (n - 1)), the bias of
# a resample's variance for its repeated curves), for samples of every
# family: the count of bootstrap statistics below the observed one (the band
# at quantile rank r covers exactly when the count is below r), and the
# statistics' quantiles on a grid of levels. From these the coverage and
# width at any quantile level, and so any rule for the level, follow without
# a new simulation. Internals are called for speed.
#
# Environment: KESTROVA_SAMPLES (500), KESTROVA_B (2000), KESTROVA_SIZES,
# KESTROVA_FAMILIES, KESTROVA_ORACLE (4000), KESTROVA_OUT.
library(kestrova)
source("validation/families.R")

samples <- env_number("KESTROVA_SAMPLES", 500)
B <- env_number("KESTROVA_B", 2000)
oracle_samples <- env_number("KESTROVA_ORACLE", 4000)
sizes <- as.integer(env_list("KESTROVA_SIZES", c(5, 10, 20, 50)))
family_names <- env_list("KESTROVA_FAMILIES", names(families))
out <- Sys.getenv("KESTROVA_OUT", file.path(tempdir(), "prepivots"))
dir.create(out, showWarnings = FALSE, recursive = TRUE)
grid_levels <- c(seq(0.5, 0.98, by = 0.005), seq(0.981, 0.999, by = 0.001))
oracle_levels <- c(0.90, 0.95, 0.99)

one_sample <- function(x, mu, weights) {
  n <- ncol(x)
  center <- rowMeans(x)
  variance <- rowMeans((x - center)^2)
  se <- sqrt(variance / (n - 1))
  ridge <- kestrova:::default_ridge(x, center, variance, rep(TRUE, nrow(x)))
  observed <- max(abs(center - mu) / pmax(se, ridge))
  plain <- kestrova:::confidence_statistics(x, center, weights, ridge)
  repeats <- rowSums(weights^2)
  corrected <- plain * sqrt(n * (1 - repeats) / (n - 1))
  summarise <- function(statistics) {
    c(
      count = sum(statistics < observed),
      stats::quantile(statistics, grid_levels, names = FALSE, type = 1)
    )
  }
  list(
    observed = observed, width = mean(pmax(se, ridge)),
    plain = summarise(plain), corrected = summarise(corrected)
  )
}

run_cell <- function(family, n) {
  file <- file.path(out, sprintf("%s-%d.rds", family, n))
  if (file.exists(file)) {
    return(invisible())
  }
  set.seed(1000 + n)
  oracle <- oracle_critical(family, n, oracle_levels, oracle_samples)
  set.seed(30000 + n)
  dqrng::dqset.seed(7 * n)
  multinomial <- kestrova:::weight_registry$multinomial$generate
  results <- lapply(seq_len(samples), function(i) {
    s <- draw_family(family, n)
    one_sample(s$x, s$mu, multinomial(n, B))
  })
  saveRDS(list(
    family = family, n = n, B = B, oracle = oracle,
    oracle_levels = oracle_levels, grid_levels = grid_levels,
    observed = vapply(results, `[[`, 0, "observed"),
    width = vapply(results, `[[`, 0, "width"),
    plain = do.call(rbind, lapply(results, `[[`, "plain")),
    corrected = do.call(rbind, lapply(results, `[[`, "corrected"))
  ), file)
}

for (n in sizes) {
  for (family in family_names) {
    started <- proc.time()[[3]]
    run_cell(family, n)
    message(sprintf("%s n = %d: %.0f s", family, n, proc.time()[[3]] - started))
  }
}
