# Demo on a data set that ships with R: monthly mean air temperatures at
# Nottingham Castle, 1920-1939 (datasets::nottem), as 20 yearly curves of 12
# monthly values. Prints both bands and writes man/figures/README-bands.png
# (run from the top of the source tree, as tools/setup.sh does).
library(kestrova)

curves <- matrix(datasets::nottem, nrow = 12)
dimnames(curves) <- list(month = month.abb, year = 1920:1939)

set.seed(2024)
confidence <- confidence_band(curves, level = 0.95, B = 2000)
prediction <- prediction_band(curves, level = 0.95, B = 2000)
print(confidence)
print(prediction)
print(as.data.frame(confidence), digits = 3)

figure <- file.path("man", "figures", "README-bands.png")
if (capabilities("png")) {
  dir.create(dirname(figure), recursive = TRUE, showWarnings = FALSE)
  device <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
  grDevices::png(figure, width = 1600, height = 700, res = 150, type = device)
  graphics::par(mfrow = c(1, 2), mar = c(4.2, 4.2, 3, 1))
  for (band in list(confidence, prediction)) {
    plot(band, ylab = "Mean air temperature (\u00b0F)")
  }
  grDevices::dev.off()
  cat("Figure written to", figure, "\n")
} else {
  cat("This R cannot write PNG files; no figure written.\n")
}
