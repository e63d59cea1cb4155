# Size of fda's tperm.fd (black box, default nperm = 200) at 0.05 under
# equal means, smooth family, 20 + 20 curves, for the power comparison in
# validation/archive/twosample-results.md. Usage (fda installed):
#   nice -n 10 Rscript validation/archive/twosample-tperm-size.R [data sets]
args <- commandArgs(trailingOnly = TRUE)
sets <- if (length(args)) as.integer(args[1]) else 300L
source("validation/archive/simulation-families.R")
suppressMessages(requireNamespace("fda"))
spline <- fda::create.bspline.basis(c(0, 1), 40, 4)
p <- vapply(seq_len(sets), function(r) {
  set.seed(900000 + r)
  x1 <- families$smooth(20)
  x2 <- families$smooth(20)
  fda::tperm.fd(
    fda::Data2fd(grid, x1, spline), fda::Data2fd(grid, x2, spline),
    argvals = grid, plotres = FALSE
  )$pval
}, numeric(1))
m <- mean(p <= 0.05 + 1e-9)
cat(sprintf(
  "tperm.fd, smooth 20/20 null, %d data sets: reject at 0.05 %.3f (%.3f)\n",
  sets, m, sqrt(m * (1 - m) / sets)
))
