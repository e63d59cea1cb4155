# A short example of the compiled statistics.
library(kestrova)
curves <- rbind(c(4, 0, 0), c(1, 1, 1))
weights <- rbind(c(0.5, 0.25, 0.25), c(0, 0, 1))
cat("Confidence statistics per replicate:\n")
print(kestrova:::confidence_statistics(curves, c(0, 1.5), weights, 0.5))
cat("Prediction statistics (replicates x curves):\n")
print(kestrova:::prediction_statistics(curves, weights, 0.5))
