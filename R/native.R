# Thin wrappers around the two registered routines. They pass their arguments
# through unchanged: all checking of shapes, weights and `ridge` happens in
# the compiled code, which reports errors as R conditions.

confidence_statistics <- function(unit_data, mu_hat, boot_weights, ridge) {
  .Call(
    `_kestrova_confidence_max_dev_studentized_cpp`,
    unit_data, mu_hat, boot_weights, ridge
  )
}

prediction_statistics <- function(data, boot_weights, ridge) {
  .Call(
    `_kestrova_prediction_curve_max_dev_weighted_cpp`,
    data, boot_weights, ridge
  )
}
