# screen_curves() on real data sets, beside fda.usc's depth-based outlier
# detection (outliers.depth.trim, depth.mode) and the Gaussian method.
# Writes inst/validation/screening-real.csv, one row per data set, rewritten
# after each. Data sets whose package is not installed are left out.
#
# Environment variables:
#   KESTROVA_SCREENING_DEPTH_NB  bootstrap samples of outliers.depth.trim
#                                (default 100; 30 s of CPU per 50 on tecator)
library(kestrova)
nb <- as.integer(Sys.getenv("KESTROVA_SCREENING_DEPTH_NB", "100"))
out_dir <- file.path("inst", "validation")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
path <- file.path(out_dir, "screening-real.csv")

# Curves as a grid points x curves matrix with curve names.
named <- function(x, names = NULL) {
  x <- unclass(as.matrix(x))
  colnames(x) <- if (is.null(names)) seq_len(ncol(x)) else names
  x
}
data_sets <- list()
if (requireNamespace("fda", quietly = TRUE)) {
  weather <- fda::CanadianWeather$dailyAv[, , "Temperature.C"]
  data_sets$`CanadianWeather (temperature)` <- named(weather, colnames(weather))
  data_sets$`growth (girls)` <- named(fda::growth$hgtf, colnames(fda::growth$hgtf))
  data_sets$`growth (boys)` <- named(fda::growth$hgtm, colnames(fda::growth$hgtm))
  data_sets$`gait (hip)` <- named(fda::gait[, , 1])
  data_sets$`gait (knee)` <- named(fda::gait[, , 2])
  data_sets$pinch <- named(fda::pinch)
}
if (requireNamespace("fda.usc", quietly = TRUE)) {
  loaded <- new.env()
  utils::data("tecator", "aemet", "poblenou", "phoneme",
              package = "fda.usc", envir = loaded)
  data_sets$`tecator (absorbance)` <- named(t(loaded$tecator$absorp.fdata$data))
  aemet <- loaded$aemet$temp$data
  data_sets$`aemet (temperature)` <- named(
    t(aemet), sub("[0-9-]+$", "", rownames(aemet))
  )
  data_sets$`poblenou (NOx)` <- named(t(loaded$poblenou$nox$data))
  data_sets$`phoneme (learning set)` <- named(t(loaded$phoneme$learn$data))
}
data_sets$nottem <- named(matrix(datasets::nottem, nrow = 12), 1920:1939)

# "name (kind at t)" for every flagged curve, most outlying first.
describe <- function(curves) {
  out <- curves[curves$outlier, ]
  out <- out[order(out$p_adjusted), ]
  if (nrow(out) == 0) return("")
  paste(sprintf("%s (%s at %s)", out$curve, out$kind, format(out$at, digits = 4)),
        collapse = "; ")
}

# The smallest ratio, over the flags, of the pointwise MAD at the flag's
# place to the median pointwise MAD: far below 1 where a near-flat stretch
# of the grid would have driven a flag.
flat_ratio <- function(screening) {
  x <- screening$x
  mad_t <- apply(x, 1, mad)
  at <- screening$curves$at[screening$curves$outlier]
  if (length(at) == 0) return(NA)
  k <- match(at, screening$grid)
  round(min(mad_t[k]) / median(mad_t), 3)
}

rows <- NULL
for (name in names(data_sets)) {
  x <- data_sets[[name]]
  robust <- screen_curves(x, verbose = FALSE)
  set.seed(1)
  gaussian <- screen_curves(x, method = "gaussian", verbose = FALSE)
  depth <- if (requireNamespace("fda.usc", quietly = TRUE)) {
    set.seed(1)
    fdata <- fda.usc::fdata(t(x))
    found <- suppressWarnings(fda.usc::outliers.depth.trim(fdata, nb = nb))$outliers
    # the depth's outliers are named by the rows of the fdata: the curves
    as.character(found)
  } else {
    NA
  }
  flagged <- robust$curves$curve[robust$curves$outlier]
  rows <- rbind(rows, data.frame(
    data = name, curves = ncol(x), grid_points = nrow(x),
    robust = sum(robust$curves$outlier),
    magnitude = sum(robust$curves$kind %in% "magnitude"),
    shape = sum(robust$curves$kind %in% "shape"),
    robust_flags = describe(robust$curves),
    robust_top5 = paste(utils::head(summary(robust)$curves$curve, 5), collapse = "; "),
    flat_ratio = flat_ratio(robust),
    gaussian = sum(gaussian$curves$outlier),
    gaussian_flags = paste(gaussian$curves$curve[gaussian$curves$outlier], collapse = "; "),
    depth_trim = length(depth),
    depth_flags = paste(depth, collapse = "; "),
    both_robust_and_depth = length(intersect(flagged, depth))
  ))
  write.csv(rows, path, row.names = FALSE)
  message(name, " done")
}
