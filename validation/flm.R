# Coverage of flm_band()'s bands for the coefficient functions and size of
# the Freedman-Lane test of a covariate with no effect, for 50 curves with
# a two-group factor, a numeric covariate and a null covariate.
#
# Environment variables:
#   KESTROVA_FLM_R    data sets per setting (default 200)
#   KESTROVA_FLM_B    bootstrap replicates and permutations (default 500)
#
# Writes inst/validation/flm.csv, one row per setting as it is done.

library(kestrova)

R <- as.integer(Sys.getenv("KESTROVA_FLM_R", "200"))
B <- as.integer(Sys.getenv("KESTROVA_FLM_B", "500"))
level <- 0.95
n <- 50
G <- 30
grid <- seq(0, 1, length.out = G)
file <- file.path("inst", "validation", "flm.csv")

root <- t(chol(exp(-abs(outer(grid, grid, "-")) / 0.3)))
beta <- cbind(
  `(Intercept)` = sin(2 * pi * grid), groupb = 0.5 * grid,
  age = cos(2 * pi * grid), noise = 0
)

# Errors: G x n, one column per curve, scaled by `sd` (one value per curve).
errors <- list(
  gaussian = function(sd) root %*% matrix(stats::rnorm(G * n), G, n) %*% diag(sd),
  t3 = function(sd) {
    z <- root %*% matrix(stats::rnorm(G * n), G, n)
    # one chi-square per curve: heavy-tailed curves, not points
    z %*% diag(sd / sqrt(stats::rchisq(n, 3) / 3) / sqrt(3))
  }
)

# The standard deviation of every curve's errors.
spreads <- list(
  equal = function(people) rep(1, n),
  age = function(people) 0.5 + 1.5 * people$age,
  noise = function(people) 0.5 + 1.5 * stats::pnorm(people$noise)
)

settings <- list(
  list("homoscedastic Gaussian errors", "gaussian", "equal"),
  list("heteroscedastic Gaussian errors (sd 0.5 to 2 with age)", "gaussian", "age"),
  list("homoscedastic t(3) errors, scaled to variance 1", "t3", "equal"),
  list(
    "heteroscedastic Gaussian errors (sd 0.5 to 2 with the null covariate)",
    "gaussian", "noise"
  )
)

one_data_set <- function(setting) {
  people <- data.frame(
    group = factor(rep(c("a", "b"), length.out = n)),
    age = stats::runif(n), noise = stats::rnorm(n)
  )
  x <- model.matrix(~ group + age + noise, people)
  sd <- spreads[[setting[[3]]]](people)
  y <- beta %*% t(x) + errors[[setting[[2]]]](sd)
  people$curves <- t(y)
  people
}

covered <- function(band, columns, joint = TRUE) {
  critical <- if (joint) band$critical_value else band$coefficient_critical[columns]
  truth <- beta[, columns, drop = FALSE]
  deviation <- abs(band$coefficients[, columns, drop = FALSE] - truth) /
    band$se[, columns, drop = FALSE]
  all(sweep(deviation, 2, critical, "<="))
}

rate <- function(x) c(mean(x), sqrt(mean(x) * (1 - mean(x)) / length(x)))

unlink(file)
for (i in seq_along(settings)) {
  s <- settings[[i]]
  results <- vapply(seq_len(R), function(r) {
    set.seed(1000 * i + r)
    people <- one_data_set(s)
    band <- flm_band(curves ~ group + age + noise, people, level, B = B)
    c(
      joint = covered(band, colnames(beta)),
      group = covered(band, "groupb", joint = FALSE),
      age = covered(band, "age", joint = FALSE),
      noise_rejected = band$tests$p_value[band$tests$term == "noise"] <= 0.05,
      critical = band$critical_value
    )
  }, numeric(5))
  columns <- lapply(
    c(joint = "joint", group = "group", age = "age", noise = "noise_rejected"),
    function(k) round(rate(results[k, ]), 3)
  )
  row <- data.frame(
    setting = s[[1]], curves = n, data_sets = R, B = B,
    joint_coverage = columns$joint[1], joint_se = columns$joint[2],
    group_coverage = columns$group[1], group_se = columns$group[2],
    age_coverage = columns$age[1], age_se = columns$age[2],
    noise_test_size = columns$noise[1], noise_se = columns$noise[2],
    mean_joint_critical = round(mean(results["critical", ]), 2)
  )
  utils::write.table(
    row, file, sep = ",", row.names = FALSE, col.names = i == 1,
    append = i > 1, qmethod = "double"
  )
  print(row)
}
