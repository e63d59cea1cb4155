# Size and power of mean_test() with its defaults, against the exact max-t
# test (the true 0.95 quantile of the statistic as critical value, from
# KESTROVA_ORACLE simulated samples). Size: mu0 the true mean. Power: mu0
# the true mean minus a constant `shift` times the grid average of the
# sample's standard error (1.25 by default), so the alternative is equally
# hard at every number of curves. Rejection at 0.05; the oracle test is
# run on the same samples (paired difference with its standard error).
#
# Environment: KESTROVA_SAMPLES (300), KESTROVA_ORACLE (4000),
# KESTROVA_SIZES (10,20,50), KESTROVA_FAMILIES (smooth,rough,heavy,skewed,
# sparse), KESTROVA_TABLE (inst/validation/mean-test-power.csv).
library(kestrova)
source("validation/families.R")

samples <- as.numeric(Sys.getenv("KESTROVA_SAMPLES", "300"))
oracle_samples <- as.numeric(Sys.getenv("KESTROVA_ORACLE", "4000"))
sizes <- as.integer(env_list("KESTROVA_SIZES", c(10, 20, 50)))
family_names <- env_list(
  "KESTROVA_FAMILIES", c("smooth", "rough", "heavy", "skewed", "sparse")
)
shift <- 1.25
table_file <- Sys.getenv("KESTROVA_TABLE", "inst/validation/mean-test-power.csv")

# max_t |xbar(t) - mu0(t)| / max(s(t) / sqrt(n), ridge), as mean_test()
# computes its statistic (and true_statistic() the band's)
max_t <- function(x, mu0) true_statistic(x, mu0)

rows <- list()
for (n in sizes) {
  for (family in family_names) {
    set.seed(1000 + n)
    oracle <- oracle_critical(family, n, 0.95, oracle_samples)
    set.seed(70000 + n)
    seeds <- sample.int(.Machine$integer.max, samples)
    result <- vapply(seq_len(samples), function(i) {
      set.seed(seeds[i])
      s <- draw_family(family, n)
      se <- sqrt(apply(s$x, 1, stats::var) / n)
      alternative <- s$mu - shift * mean(se)
      test <- function(mu0) {
        set.seed(seeds[i])
        mean_test(s$x, mu0, progress = FALSE, dependence_check = FALSE)$p.value
      }
      c(
        size = test(s$mu) <= 0.05 + 1e-9,
        power = test(alternative) <= 0.05 + 1e-9,
        oracle_size = max_t(s$x, s$mu) > oracle,
        oracle_power = max_t(s$x, alternative) > oracle
      )
    }, numeric(4))
    se <- function(p) round(sqrt(p * (1 - p) / samples), 3)
    difference <- result["power", ] - result["oracle_power", ]
    rows[[length(rows) + 1]] <- data.frame(
      family = family, n = n, samples = samples,
      size = round(mean(result["size", ]), 3),
      size_se = se(mean(result["size", ])),
      oracle_size = round(mean(result["oracle_size", ]), 3),
      power = round(mean(result["power", ]), 3),
      oracle_power = round(mean(result["oracle_power", ]), 3),
      power_minus_oracle = round(mean(difference), 3),
      difference_se = round(stats::sd(difference) / sqrt(samples), 3)
    )
    utils::write.csv(do.call(rbind, rows), table_file, row.names = FALSE)
    message(sprintf("%s n = %d done", family, n))
  }
}
