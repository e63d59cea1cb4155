// The two bootstrap band statistics computed by the native library.
#ifndef KESTROVA_BAND_STATISTICS_H
#define KESTROVA_BAND_STATISTICS_H

#include <Rcpp.h>

// One studentized maximum deviation of the weighted mean curve from `mu_hat`
// per bootstrap replicate (row of `boot_weights`).
Rcpp::NumericVector confidence_max_dev_studentized_cpp(
    const Rcpp::NumericMatrix& unit_data, const Rcpp::NumericVector& mu_hat,
    const Rcpp::NumericMatrix& boot_weights, double ridge);

// Replicates x curves matrix: the maximum weighted-standardized deviation of
// every curve from each replicate's weighted mean curve.
Rcpp::NumericMatrix prediction_curve_max_dev_weighted_cpp(
    const Rcpp::NumericMatrix& data, const Rcpp::NumericMatrix& boot_weights,
    double ridge);

#endif
