// R's view of the library: the .Call routines and their registration.
//
// Each routine follows the protocol of Rcpp's generated export wrappers:
// random-number scope, conversion of the arguments, the computation, and
// conversion of any exception into an R condition signalled through base R's
// `stop`.  The arguments are converted eagerly, one statement each, so the
// first argument that cannot be converted is the one reported (a lazy
// conversion at the call site would run in the compiler's argument order).
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include "band_statistics.h"

extern "C" SEXP _kestrova_prediction_curve_max_dev_weighted_cpp(
    SEXP data_sexp, SEXP boot_weights_sexp, SEXP ridge_sexp) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::NumericMatrix data(data_sexp);
  const Rcpp::NumericMatrix boot_weights(boot_weights_sexp);
  const double ridge = Rcpp::as<double>(ridge_sexp);
  result = prediction_curve_max_dev_weighted_cpp(data, boot_weights, ridge);
  return result;
  END_RCPP
}

extern "C" SEXP _kestrova_confidence_max_dev_studentized_cpp(
    SEXP unit_data_sexp, SEXP mu_hat_sexp, SEXP boot_weights_sexp,
    SEXP ridge_sexp) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::NumericMatrix unit_data(unit_data_sexp);
  const Rcpp::NumericVector mu_hat(mu_hat_sexp);
  const Rcpp::NumericMatrix boot_weights(boot_weights_sexp);
  const double ridge = Rcpp::as<double>(ridge_sexp);
  result = confidence_max_dev_studentized_cpp(unit_data, mu_hat, boot_weights,
                                              ridge);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_methods[] = {
    {"_kestrova_prediction_curve_max_dev_weighted_cpp",
     (DL_FUNC)&_kestrova_prediction_curve_max_dev_weighted_cpp, 3},
    {"_kestrova_confidence_max_dev_studentized_cpp",
     (DL_FUNC)&_kestrova_confidence_max_dev_studentized_cpp, 4},
    {NULL, NULL, 0}};

extern "C" void R_init_kestrova(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
