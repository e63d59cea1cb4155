# Joint coverage of fanova_band()'s bands for all pairwise differences when
# the means differ: how often every band covers its true difference of mean
# curves at every grid point, by the permutation and the bootstrap method.
#
# Environment variables:
#   KESTROVA_FANOVA_R    data sets per setting (default 300)
#   KESTROVA_FANOVA_B    relabellings / replicates per band (default 500)
#
# Writes inst/validation/fanova-coverage.csv row by row.

library(kestrova)

R <- as.integer(Sys.getenv("KESTROVA_FANOVA_R", "300"))
B <- as.integer(Sys.getenv("KESTROVA_FANOVA_B", "500"))
level <- 0.95
G <- 30
grid <- seq(0, 1, length.out = G)
file <- file.path("inst", "validation", "fanova-coverage.csv")

covariance_root <- function(range) {
  t(chol(exp(-abs(outer(grid, grid, "-")) / range)))
}
roots <- list(smooth = covariance_root(0.3), rough = covariance_root(0.05))
draw_group <- function(n, shape, sd, mean) {
  mean + sd * roots[[shape]] %*% matrix(stats::rnorm(G * n), G, n)
}

bump <- 1.2 * exp(-((grid - 0.5) / 0.08)^2)

# Every band covers its true difference everywhere; and the mean half-width.
covers <- function(band, means) {
  truth <- band$center
  for (k in seq_len(nrow(band$contrasts))) {
    c <- band$contrasts[k, ]
    truth[, k] <- Reduce(`+`, Map(function(ck, m) ck * m, c, means))
  }
  c(
    covered = all(band$lower <= truth & truth <= band$upper),
    half_width = mean((band$upper - band$lower) / 2)
  )
}

settings <- list(
  list("3 groups, shift of 0.6 in group 1", c(10, 10, 10),
    rep("smooth", 3), rep(1, 3), list(rep(0.6, G), 0, 0)),
  list("3 groups, unequal sizes, bump in group 1", c(6, 10, 20),
    rep("smooth", 3), rep(1, 3), list(bump, 0, 0)),
  list(
    "3 groups, unequal sizes, small group rough and variable, bump in group 1",
    c(6, 10, 20), c("rough", "smooth", "smooth"), c(2, 1, 1),
    list(bump, 0, 0)
  ),
  list("4 groups, unequal sizes, shift of 0.6 in group 4", c(6, 8, 12, 20),
    rep("smooth", 4), rep(1, 4), list(0, 0, 0, rep(0.6, G)))
)

unlink(file)
for (i in seq_along(settings)) {
  s <- settings[[i]]
  means <- lapply(s[[5]], function(m) rep_len(m, G))
  results <- lapply(seq_len(R), function(r) {
    set.seed(5000 * i + r)
    x <- do.call(cbind, Map(draw_group, s[[2]], s[[3]], s[[4]], means))
    groups <- factor(rep(seq_along(s[[2]]), s[[2]]))
    sapply(c("permutation", "bootstrap"), function(method) {
      set.seed(r)
      covers(fanova_band(x, groups, level, B = B, method = method), means)
    })
  })
  for (method in c("permutation", "bootstrap")) {
    values <- sapply(results, function(r) r[, method])
    coverage <- mean(values["covered", ])
    row <- data.frame(
      setting = s[[1]], sizes = paste(s[[2]], collapse = "/"),
      method = method, data_sets = R,
      coverage = round(coverage, 3),
      se = round(sqrt(coverage * (1 - coverage) / R), 3),
      half_width = round(mean(values["half_width", ]), 3)
    )
    utils::write.table(
      row, file, sep = ",", row.names = FALSE, qmethod = "double",
      col.names = !file.exists(file), append = file.exists(file)
    )
  }
  cat(format(Sys.time()), s[[1]], "done\n")
}
