# The serial-dependence check on real data and on simulated curves named by
# dates.
#
# 1. The standard data sets of fda and fda.usc, read by as_curves(): whether
#    the check tests them (only curves plausibly in time order: cut from a
#    time series, or named by dates, times or consecutive years), its
#    p-value and whether it warns; next to it, the p-value of the same test
#    run on the curves in the order of the data, as the check did before it
#    looked at the names (it then warned on every p below 0.001).
# 2. Functional autoregressions (family "far" of
#    validation/archive/dependence-families.R, rho 0.6) and independent curves
#    ("fourier"), 200 curves named by consecutive days: the share of
#    samples that warn.
#
# Usage, with kestrova, fda and fda.usc installed:
#   Rscript validation/archive/dependence-data.R [reps]
#
# Results (1000 reps): no test, so no warning, on CanadianWeather, aemet,
# tecator, phoneme, growth, gait and pinch (p in the order of the data:
# 2e-6, 7e-5, 3e-9, 4e-45, 1, 0.88, 0.34, 0.031); a warning on poblenou
# (named by dates, p = 3.6e-7); tested without warning MontrealTemp (years,
# p = 0.12) and nottem (a time series, p = 0.49). Named by dates, 200
# curves warned in 100% of the samples of "far" with rho 0.6 and in 0.3%
# (se 0.17%) of the independent "fourier" samples.
# (default 1000; about two minutes on one core).
library(kestrova)
suppressPackageStartupMessages({
  library(fda)
  library(fda.usc)
})

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[1]) else 1000L
check <- getFromNamespace("check_serial_dependence", "kestrova")
dependence_test <- getFromNamespace("dependence_test", "kestrova")
serial_scores <- getFromNamespace("serial_scores", "kestrova")
threshold <- getFromNamespace("dependence_threshold", "kestrova")

# --- 1. data sets ---------------------------------------------------------------
env <- new.env()
for (name in c("aemet", "tecator", "phoneme", "poblenou")) {
  utils::data(list = name, package = "fda.usc", envir = env)
}
data_sets <- list(
  CanadianWeather = function() {
    as_curves(CanadianWeather$dailyAv, variable = "Temperature.C")
  },
  aemet = function() as_curves(env$aemet$temp),
  tecator = function() as_curves(env$tecator$absorp.fdata),
  phoneme = function() as_curves(env$phoneme$learn),
  growth_boys = function() as_curves(growth$hgtm),
  growth_girls = function() as_curves(growth$hgtf),
  gait_hip = function() as_curves(gait, variable = 1),
  pinch = function() as_curves(pinch),
  poblenou = function() as_curves(env$poblenou$nox),
  MontrealTemp = function() as_curves(MontrealTemp, curves_in = "rows"),
  nottem = function() as_curves(datasets::nottem)
)
rows <- lapply(names(data_sets), function(name) {
  curves <- data_sets[[name]]()
  x <- unclass(curves)[, , drop = FALSE]
  x <- x[stats::complete.cases(x), , drop = FALSE]
  attributes(x) <- list(dim = dim(x), dimnames = dimnames(x))
  warned <- FALSE
  test <- withCallingHandlers(
    check(x, time_ordered = isTRUE(attr(curves, "time_ordered"))),
    kestrova_warning_dependence = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  )
  in_data_order <- dependence_test(serial_scores(x))
  data.frame(
    data = name, curves = ncol(x), points = nrow(x),
    tested = !is.null(test),
    p_value = if (is.null(test)) NA_real_ else test$p_value,
    warns = warned,
    p_in_data_order = in_data_order$p_value,
    warned_before = in_data_order$p_value < threshold
  )
})
data_table <- do.call(rbind, rows)

# --- 2. simulated curves named by dates -----------------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
source(file.path(dirname(script), "simulation-families.R"))
source(file.path(dirname(script), "dependence-families.R"))
days <- format(as.Date("2020-01-01") + 0:199)
warn_rate <- function(family, rho, seed) {
  set.seed(seed)
  warned <- 0
  for (r in seq_len(reps)) {
    x <- simulate(family, 200, rho)
    colnames(x) <- days
    warned <- warned + tryCatch(
      {
        check(x)
        0
      },
      kestrova_warning_dependence = function(w) 1
    )
  }
  warned / reps
}
simulated <- data.frame(
  family = c("far", "fourier"), rho = c(0.6, 0), n = 200,
  warned = c(warn_rate("far", 0.6, 5001), warn_rate("fourier", 0, 5002))
)
simulated$se <- sqrt(simulated$warned * (1 - simulated$warned) / reps)

cat(sprintf("reps %d, threshold %g\n", reps, threshold))
print(format(data_table, digits = 3), row.names = FALSE)
print(format(simulated, digits = 3), row.names = FALSE)
