/* The two statistics written exactly as they read: grid point outer, curve
 * inner (stride-G access to the curves, stride-B to the weights), one
 * division per term.  Built for the benchmark only (R CMD SHLIB), as the
 * baseline the package's kernels are measured against.  Inputs are assumed
 * valid; the weight rows are still checked, as the statistics do. */
#include <R.h>
#include <Rinternals.h>
#include <math.h>

static void check_weight_row(const double *w, R_xlen_t B, R_xlen_t n,
                             R_xlen_t i) {
  double sum = 0.0;
  for (R_xlen_t u = 0; u < n; ++u) {
    double wu = w[i + u * B];
    if (!R_finite(wu) || wu < 0.0)
      error("boot_weights must be finite and nonnegative.");
    sum = sum + wu;
  }
  if (fabs(sum - 1.0) > 1e-8) error("Each row of boot_weights must sum to one.");
}

static void weighted_moments(const double *x, R_xlen_t G, R_xlen_t n,
                             const double *w, R_xlen_t B, R_xlen_t i,
                             double ridge, double divisor, double *mean,
                             double *scale) {
  for (R_xlen_t k = 0; k < G; ++k) {
    double m = 0.0;
    for (R_xlen_t u = 0; u < n; ++u) m = m + w[i + u * B] * x[k + u * G];
    double v = 0.0;
    for (R_xlen_t u = 0; u < n; ++u) {
      double d = x[k + u * G] - m;
      v = v + (w[i + u * B] * d) * d;
    }
    if (divisor != 0.0) v = v / divisor;
    double s = sqrt(v);
    mean[k] = m;
    scale[k] = ridge > s ? ridge : s;
  }
}

SEXP literal_confidence(SEXP xs, SEXP mus, SEXP ws, SEXP ridges) {
  R_xlen_t G = Rf_nrows(xs), n = Rf_ncols(xs), B = Rf_nrows(ws);
  const double *x = REAL(xs), *mu = REAL(mus), *w = REAL(ws);
  double ridge = asReal(ridges);
  SEXP out = PROTECT(allocVector(REALSXP, B));
  double *mean = (double *)R_alloc(G, sizeof(double));
  double *scale = (double *)R_alloc(G, sizeof(double));
  for (R_xlen_t i = 0; i < B; ++i) {
    check_weight_row(w, B, n, i);
    weighted_moments(x, G, n, w, B, i, ridge, (double)(n - 1), mean, scale);
    double max = 0.0;
    for (R_xlen_t k = 0; k < G; ++k) {
      double t = fabs((mean[k] - mu[k]) / scale[k]);
      if (t > max) max = t;
    }
    REAL(out)[i] = max;
  }
  UNPROTECT(1);
  return out;
}

SEXP literal_prediction(SEXP xs, SEXP ws, SEXP ridges) {
  R_xlen_t G = Rf_nrows(xs), n = Rf_ncols(xs), B = Rf_nrows(ws);
  const double *x = REAL(xs), *w = REAL(ws);
  double ridge = asReal(ridges);
  SEXP out = PROTECT(allocMatrix(REALSXP, (int)B, (int)n));
  double *mean = (double *)R_alloc(G, sizeof(double));
  double *scale = (double *)R_alloc(G, sizeof(double));
  for (R_xlen_t i = 0; i < B; ++i) {
    check_weight_row(w, B, n, i);
    weighted_moments(x, G, n, w, B, i, ridge, 0.0, mean, scale);
    for (R_xlen_t u = 0; u < n; ++u) {
      double max = 0.0;
      for (R_xlen_t k = 0; k < G; ++k) {
        double t = fabs((x[k + u * G] - mean[k]) / scale[k]);
        if (t > max) max = t;
      }
      REAL(out)[i + u * B] = max;
    }
  }
  UNPROTECT(1);
  return out;
}
