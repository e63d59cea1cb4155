# A small seeded simulation: the bands should cover about as often as they
# claim. Loose bounds keep this quick; tools/coverage-simulation.R runs the
# larger study.

test_that("the confidence band covers the true mean about as often as claimed", {
  set.seed(2024)
  G <- 20
  for (type in c("multinomial", "bayesian")) {
    covered <- logical(60)
    for (r in seq_along(covered)) {
      x <- smooth_curves(30, G)
      # independent by construction: no check of their order
      band <- confidence_band(x, level = 0.9, B = 150, type = type,
                              dependence_check = FALSE)
      covered[r] <- all(band$lower <= true_mean(G) & true_mean(G) <= band$upper)
    }
    expect_gt(mean(covered), 0.75)
    expect_lt(mean(covered), 0.99)
  }
})

test_that("the prediction band holds a new curve about as often as claimed", {
  set.seed(2025)
  G <- 20
  for (type in c("multinomial", "bayesian")) {
    coverage <- numeric(40)
    for (r in seq_along(coverage)) {
      x <- smooth_curves(30, G)
      new <- smooth_curves(50, G)
      band <- prediction_band(x, level = 0.9, B = 100, type = type,
                              dependence_check = FALSE)
      coverage[r] <- mean(colSums(new < band$lower | new > band$upper) == 0)
    }
    expect_gt(mean(coverage), 0.85)
    expect_lt(mean(coverage), 0.95)
  }
})
