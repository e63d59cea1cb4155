# Size and power of fanova_band()'s test of equal mean curves for three and
# four groups, by the permutation and the bootstrap method, against
# fda.usc's fanova.onefactor() on the same data sets.
#
# Environment variables:
#   KESTROVA_FANOVA_R    data sets per setting (default 300)
#   KESTROVA_FANOVA_B    relabellings / replicates per test (default 500)
#   KESTROVA_FANOVA_USC  "false" to leave out fda.usc (default: used when
#                        installed; its bootstrap takes 1 to 2 s a test)
#   KESTROVA_FANOVA_USC_R  data sets per setting that fda.usc is run on,
#                        the first of each setting (default: all)
#   KESTROVA_FANOVA_PARTS  "size", "power" or "size,power" (the default)
#
# Writes inst/validation/fanova-size.csv and inst/validation/fanova-power.csv
# row by row, so that a partial run still gives a table.

library(kestrova)

R <- as.integer(Sys.getenv("KESTROVA_FANOVA_R", "300"))
B <- as.integer(Sys.getenv("KESTROVA_FANOVA_B", "500"))
usc_R <- as.integer(Sys.getenv("KESTROVA_FANOVA_USC_R", R))
parts <- strsplit(Sys.getenv("KESTROVA_FANOVA_PARTS", "size,power"), ",")[[1]]
use_usc <- !identical(tolower(Sys.getenv("KESTROVA_FANOVA_USC")), "false") &&
  requireNamespace("fda.usc", quietly = TRUE)
alpha <- 0.05
G <- 30
grid <- seq(0, 1, length.out = G)
out <- file.path("inst", "validation")
size_file <- file.path(out, "fanova-size.csv")
power_file <- file.path(out, "fanova-power.csv")

# Gaussian curves with exponential correlation exp(-|s - t| / range):
# smooth (range 0.3) or rough (range 0.05), with standard deviation sd.
covariance_root <- function(range) {
  t(chol(exp(-abs(outer(grid, grid, "-")) / range)))
}
roots <- list(smooth = covariance_root(0.3), rough = covariance_root(0.05))
draw_group <- function(n, shape = "smooth", sd = 1, mean = 0) {
  mean + sd * roots[[shape]] %*% matrix(stats::rnorm(G * n), G, n)
}

# One data set: a list of groups, `sizes` curves each; `shapes` and `sds`
# per group; `means` a list of mean curves per group.
draw_data <- function(sizes, shapes, sds, means) {
  x <- do.call(cbind, Map(draw_group, sizes, shapes, sds, means))
  list(x = x, groups = factor(rep(seq_along(sizes), sizes)))
}

p_values <- function(data, seed, usc = use_usc) {
  set.seed(seed)
  permutation <- fanova_band(data$x, data$groups, B = B)$p_value
  set.seed(seed)
  bootstrap <- fanova_band(
    data$x, data$groups, B = B, method = "bootstrap"
  )$p_value
  usc_p <- NA_real_
  if (usc) {
    set.seed(seed)
    fdata <- fda.usc::fdata(t(data$x), argvals = grid)
    usc_p <- suppressWarnings(suppressMessages(fda.usc::fanova.onefactor(
      fdata, data$groups, nboot = 100, plot = FALSE
    )))$pvalue
  }
  c(permutation = permutation, bootstrap = bootstrap, fda.usc = usc_p)
}

rejection_rows <- function(p, setting) {
  rows <- lapply(colnames(p), function(method) {
    values <- p[, method]
    values <- values[!is.na(values)]
    if (length(values) == 0) {
      return(NULL)
    }
    rate <- mean(values <= alpha + 1e-9)
    cbind(setting, data.frame(
      method = method, data_sets = length(values),
      rejection = round(rate, 3),
      se = round(sqrt(rate * (1 - rate) / length(values)), 3)
    ))
  })
  do.call(rbind, rows)
}

append_rows <- function(rows, file) {
  utils::write.table(
    rows, file, sep = ",", row.names = FALSE, qmethod = "double",
    col.names = !file.exists(file), append = file.exists(file)
  )
}

run_setting <- function(setting, sizes, shapes, sds, means, file, seed,
                        usc = use_usc) {
  p <- t(vapply(seq_len(R), function(r) {
    set.seed(seed + r)
    p_values(draw_data(sizes, shapes, sds, means), seed + r, usc && r <= usc_R)
  }, numeric(3)))
  append_rows(rejection_rows(p, setting), file)
  cat(format(Sys.time()), setting$setting, "done\n")
}

zero <- function(k) rep(list(0), k)
# The settings of a part, none when the part is not run.
wanted <- function(part, settings) {
  if (part %in% parts) seq_along(settings) else integer(0)
}

# Size: equal means.
if ("size" %in% parts) unlink(size_file)
size_settings <- list(
  list("3 groups, equal sizes", c(10, 10, 10), rep("smooth", 3), rep(1, 3)),
  list("3 groups, unequal sizes", c(6, 10, 20), rep("smooth", 3), rep(1, 3)),
  list(
    "3 groups, unequal sizes, small group rough and variable",
    c(6, 10, 20), c("rough", "smooth", "smooth"), c(2, 1, 1)
  ),
  list(
    "3 groups, unequal sizes, large group rough and variable",
    c(6, 10, 20), c("smooth", "smooth", "rough"), c(1, 1, 2)
  ),
  list("4 groups, equal sizes", c(10, 10, 10, 10), rep("smooth", 4), rep(1, 4)),
  list("4 groups, unequal sizes", c(6, 8, 12, 20), rep("smooth", 4), rep(1, 4)),
  list(
    "4 groups, unequal sizes, small group rough and variable",
    c(6, 8, 12, 20), c("rough", rep("smooth", 3)), c(2, 1, 1, 1)
  )
)
for (i in wanted("size", size_settings)) {
  s <- size_settings[[i]]
  setting <- data.frame(
    setting = s[[1]], sizes = paste(s[[2]], collapse = "/")
  )
  # fda.usc on the first setting only: its bootstrap is the slow part
  run_setting(
    setting, s[[2]], s[[3]], s[[4]], zero(length(s[[2]])), size_file,
    seed = 1000 * i, usc = use_usc && i == 1
  )
}

# Power: 3 groups of 10 smooth curves, the first group moved.
bump <- 1.2 * exp(-((grid - 0.5) / 0.08)^2)
if ("power" %in% parts) unlink(power_file)
power_settings <- list(
  list("shift of 0.6 in group 1", list(0.6, 0, 0)),
  list("bump of height 1.2 in group 1", list(bump, 0, 0))
)
for (i in wanted("power", power_settings)) {
  s <- power_settings[[i]]
  setting <- data.frame(setting = s[[1]], sizes = "10/10/10")
  run_setting(
    setting, c(10, 10, 10), rep("smooth", 3), rep(1, 3), s[[2]], power_file,
    seed = 100000 + 1000 * i, usc = use_usc
  )
}
