// Bootstrap band statistics for curves observed on a common grid.
//
// Curves matrix x: G grid points (rows) x n curves (columns), column-major,
// so x(k, u) = x[k + u * G] and each curve is contiguous.  Weight matrix w:
// B replicates (rows) x n curves, so w(i, u) = w[i + u * B].
//
// Every product, sum, difference, quotient and square root below is one IEEE
// double operation in a fixed order, and every sum is a plain sequential sum
// over the curves u = 0, 1, ..., n - 1 starting from +0.0.  The loops over the
// grid run innermost (down the contiguous dimension); that reorders nothing,
// because each grid point's sums still add the curves in order.
#include "band_statistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct Matrix {
  const double* values;
  R_xlen_t nrow;
  R_xlen_t ncol;
};

Matrix view(const Rcpp::NumericMatrix& m) {
  return {m.begin(), static_cast<R_xlen_t>(m.nrow()),
          static_cast<R_xlen_t>(m.ncol())};
}

// Replicate i's weights must be finite and nonnegative and sum to one within
// 1e-8.  Entries are examined first to last, before the sum is judged.
void check_weight_row(const Matrix& w, R_xlen_t i) {
  double sum = 0.0;
  for (R_xlen_t u = 0; u < w.ncol; ++u) {
    const double wu = w.values[i + u * w.nrow];
    if (!R_finite(wu) || wu < 0.0) {
      Rcpp::stop("boot_weights must be finite and nonnegative.");
    }
    sum = sum + wu;
  }
  if (std::fabs(sum - 1.0) > 1e-8) {
    Rcpp::stop("Each row of boot_weights must sum to one.");
  }
}

// Weighted mean m_k = sum_u w_u x(k, u) and floored scale
// max(sqrt(V_k / divisor), ridge) with V_k = sum_u (w_u (x(k, u) - m_k)) (x(k, u) - m_k),
// for replicate i at every grid point.  A divisor of 0 means "do not divide".
// A NaN scale (non-finite data at k) is kept, so grid point k drops out of
// every maximum later on.
void weighted_moments(const Matrix& x, const Matrix& w, R_xlen_t i,
                      double ridge, double divisor, double* mean,
                      double* scale) {
  const R_xlen_t G = x.nrow;
  std::fill(mean, mean + G, 0.0);
  for (R_xlen_t u = 0; u < x.ncol; ++u) {
    const double wu = w.values[i + u * w.nrow];
    const double* xu = x.values + u * G;
    for (R_xlen_t k = 0; k < G; ++k) mean[k] = mean[k] + wu * xu[k];
  }
  double* var = scale;  // the scale array holds V until it is floored
  std::fill(var, var + G, 0.0);
  for (R_xlen_t u = 0; u < x.ncol; ++u) {
    const double wu = w.values[i + u * w.nrow];
    const double* xu = x.values + u * G;
    for (R_xlen_t k = 0; k < G; ++k) {
      const double d = xu[k] - mean[k];
      var[k] = var[k] + (wu * d) * d;
    }
  }
  for (R_xlen_t k = 0; k < G; ++k) {
    double v = var[k];
    if (divisor != 0.0) v = v / divisor;
    const double s = std::sqrt(v);
    scale[k] = ridge > s ? ridge : s;
  }
}

// Running maximum: a term enters only when it is greater, so NaN terms are
// skipped and the result is never NaN or negative.
inline void running_max(double& max, double term) {
  if (term > max) max = term;
}

// max over k of |(mean[k] - mu[k]) / scale[k]|
double max_studentized_deviation(const double* mean, const double* mu,
                                 const double* scale, R_xlen_t G) {
  double max = 0.0;
  for (R_xlen_t k = 0; k < G; ++k) {
    running_max(max, std::fabs((mean[k] - mu[k]) / scale[k]));
  }
  return max;
}

// max over k of |(x[k] - mean[k]) / scale[k]| for one curve x
double max_standardized_deviation(const double* x, const double* mean,
                                  const double* scale, R_xlen_t G) {
  double max = 0.0;
  for (R_xlen_t k = 0; k < G; ++k) {
    running_max(max, std::fabs((x[k] - mean[k]) / scale[k]));
  }
  return max;
}

void check_ridge(double ridge) {
  if (!R_finite(ridge) || ridge <= 0.0) {
    Rcpp::stop("ridge must be finite and positive.");
  }
}

// A zero-filled double vector of the given length.  R's allocation error is
// carried through our frames as an exception, so every object held by the
// call is released before R reports it.
SEXP allocate_zeros(R_xlen_t length) {
  SEXP out = Rcpp::unwindProtect(
      [&]() -> SEXP { return Rf_allocVector(REALSXP, length); });
  std::fill(REAL(out), REAL(out) + length, 0.0);
  return out;
}

}  // namespace

Rcpp::NumericVector confidence_max_dev_studentized_cpp(
    const Rcpp::NumericMatrix& unit_data, const Rcpp::NumericVector& mu_hat,
    const Rcpp::NumericMatrix& boot_weights, double ridge) {
  const Matrix x = view(unit_data);
  const Matrix w = view(boot_weights);
  const R_xlen_t G = x.nrow, n = x.ncol, B = w.nrow;
  if (n < 2) Rcpp::stop("At least two independent units are required.");
  if (w.ncol != n) {
    Rcpp::stop("boot_weights must have ncol(unit_data) columns.");
  }
  if (mu_hat.size() != G) {
    Rcpp::stop("mu_hat length must match nrow(unit_data).");
  }
  check_ridge(ridge);

  Rcpp::NumericVector result(allocate_zeros(B));
  std::vector<double> mean(G), scale(G);
  const double divisor = static_cast<double>(n - 1);
  for (R_xlen_t i = 0; i < B; ++i) {
    check_weight_row(w, i);
    double max = 0.0;
    if (G > 0) {
      weighted_moments(x, w, i, ridge, divisor, mean.data(), scale.data());
      max = max_studentized_deviation(mean.data(), mu_hat.begin(),
                                      scale.data(), G);
    }
    result[i] = max;
  }
  return result;
}

Rcpp::NumericMatrix prediction_curve_max_dev_weighted_cpp(
    const Rcpp::NumericMatrix& data, const Rcpp::NumericMatrix& boot_weights,
    double ridge) {
  const Matrix x = view(data);
  const Matrix w = view(boot_weights);
  const R_xlen_t G = x.nrow, n = x.ncol, B = w.nrow;
  if (w.ncol != n) Rcpp::stop("boot_weights must have ncol(data) columns.");
  check_ridge(ridge);

  Rcpp::NumericVector values(allocate_zeros(B * n));
  values.attr("dim") = Rcpp::Dimension(static_cast<int>(B),
                                       static_cast<int>(n));
  Rcpp::NumericMatrix result(values);
  std::vector<double> mean(G), scale(G);
  double* out = result.begin();
  for (R_xlen_t i = 0; i < B; ++i) {
    check_weight_row(w, i);
    if (G == 0) continue;  // every statistic stays 0
    weighted_moments(x, w, i, ridge, 0.0, mean.data(), scale.data());
    for (R_xlen_t u = 0; u < n; ++u) {
      out[i + u * B] = max_standardized_deviation(x.values + u * G,
                                                  mean.data(), scale.data(), G);
    }
  }
  return result;
}
