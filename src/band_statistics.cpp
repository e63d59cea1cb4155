// Bootstrap band statistics for curves observed on a common grid.
//
// Curves matrix x: G grid points (rows) x n curves (columns), column-major,
// so x(k, u) = x[k + u * G] and each curve is contiguous.  Weight matrix w:
// B replicates (rows) x n curves, so w(i, u) = w[i + u * B].
//
// This file holds the argument checks, the weight-row check and the loop over
// blocks of kReplicates replicates; the arithmetic is in the kernels
// (kernel_*.h), chosen once for the processor (kernel_dispatch.cpp).  Besides
// the inputs and the result, a call's working memory is the kernels' buffers
// of constant size on the stack, whatever G, n and B: the moments of a tile
// of grid points and the gathered weights of up to 1024 curves (38 KiB for
// the confidence statistic, at most 89 KiB for the prediction statistic).
// The weights are checked where they are, in the weight matrix.  Every
// product, sum, difference, quotient and square root is one IEEE double
// operation in a fixed order, and every sum is a plain sequential sum over the
// curves u = 0, 1, ..., n - 1 starting from +0.0.  The kernels run the grid in
// vector lanes down the contiguous dimension; that reorders nothing, because
// each grid point's sums still add the curves in order.
#include "band_statistics.h"

#include "band_kernels.h"

#include <algorithm>
#include <cmath>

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

// The weights of replicates [first, first + rows), rows 1 to kReplicates,
// read in place: each row's n weights must be finite and nonnegative and sum
// to one within 1e-8.  The rows are judged in row order, each by its entries
// first (any entry that is not finite and nonnegative) and then by its sum,
// as a loop over one row's entries, first to last, stopping at the first
// bad one, would judge it.  A row's verdict depends on its own entries only,
// so the rows are read side by side in one pass over the curves (they lie
// together in each column of the weight matrix).
kestrova::BlockWeights check_block_weights(const Matrix& w, R_xlen_t first) {
  constexpr R_xlen_t block = kestrova::kReplicates;
  const R_xlen_t rows = std::min(block, w.nrow - first);
  const double* values = w.values + first;
  double sum[block] = {0.0, 0.0, 0.0, 0.0};
  bool bad[block] = {false, false, false, false};
  for (R_xlen_t u = 0; u < w.ncol; ++u) {
    const double* wu = values + u * w.nrow;
    for (R_xlen_t r = 0; r < rows; ++r) {
      if (!std::isfinite(wu[r]) || wu[r] < 0.0) bad[r] = true;
      sum[r] = sum[r] + wu[r];
    }
  }
  for (R_xlen_t r = 0; r < rows; ++r) {
    if (bad[r]) Rcpp::stop("boot_weights must be finite and nonnegative.");
    if (std::fabs(sum[r] - 1.0) > 1e-8) {
      Rcpp::stop("Each row of boot_weights must sum to one.");
    }
  }
  return {values, w.nrow, rows};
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
  const kestrova::BandKernels& kernels = kestrova::band_kernels();
  const kestrova::Curves curves = {x.values, G, n};
  for (R_xlen_t first = 0; first < B; first += kestrova::kReplicates) {
    const kestrova::BlockWeights block = check_block_weights(w, first);
    if (G == 0) continue;  // every statistic stays 0
    kernels.max_studentized_deviations(curves, mu_hat.begin(), block, ridge,
                                       result.begin() + first);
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
  const kestrova::BandKernels& kernels = kestrova::band_kernels();
  const kestrova::Curves curves = {x.values, G, n};
  double* out = result.begin();
  for (R_xlen_t first = 0; first < B; first += kestrova::kReplicates) {
    const kestrova::BlockWeights block = check_block_weights(w, first);
    if (G == 0) continue;  // every statistic stays 0
    // `out` is zero-filled: the running maxima start at +0.0
    kernels.max_standardized_deviations(curves, block, ridge, out + first, B);
  }
  return result;
}
