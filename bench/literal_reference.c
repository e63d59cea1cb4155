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

/* The machine's rate of independent vector multiplications and additions
 * (operations per second, each on as many doubles as the widest vector this
 * processor has: 8 with AVX-512, 4 with AVX2, else 1 scalar), measured with
 * twelve independent chains so that latency does not count.  Used to put a
 * lower bound on the time per element step. */
#include <time.h>

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
/* Twelve independent chains of the operation `op` with the constant c. */
#define CHAINS(op, c)                                                     \
  do {                                                                    \
    a0 = op(a0, c); a1 = op(a1, c); a2 = op(a2, c); a3 = op(a3, c);       \
    a4 = op(a4, c); a5 = op(a5, c); a6 = op(a6, c); a7 = op(a7, c);       \
    a8 = op(a8, c); a9 = op(a9, c); a10 = op(a10, c); a11 = op(a11, c);   \
    __asm__ volatile("" : "+v"(a0), "+v"(a1), "+v"(a2), "+v"(a3),        \
                     "+v"(a4), "+v"(a5), "+v"(a6), "+v"(a7), "+v"(a8),    \
                     "+v"(a9), "+v"(a10), "+v"(a11));                     \
  } while (0)

__attribute__((target("avx512f"))) static void rates_avx512(long reps,
                                                             double *out) {
  __m512d a0 = _mm512_set1_pd(1), a1 = _mm512_set1_pd(2),
          a2 = _mm512_set1_pd(3), a3 = _mm512_set1_pd(4),
          a4 = _mm512_set1_pd(5), a5 = _mm512_set1_pd(6),
          a6 = _mm512_set1_pd(7), a7 = _mm512_set1_pd(8),
          a8 = _mm512_set1_pd(9), a9 = _mm512_set1_pd(10),
          a10 = _mm512_set1_pd(11), a11 = _mm512_set1_pd(12);
  const __m512d f = _mm512_set1_pd(0.999999999), e = _mm512_set1_pd(1e-300);
  double t = seconds();
  for (long i = 0; i < reps; ++i) CHAINS(_mm512_mul_pd, f);
  out[0] = reps * 12.0 / (seconds() - t);
  t = seconds();
  for (long i = 0; i < reps; ++i) CHAINS(_mm512_add_pd, e);
  out[1] = reps * 12.0 / (seconds() - t);
  __m512d all = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a0, a1), _mm512_add_pd(a2, a3)),
                              _mm512_add_pd(_mm512_add_pd(a4, a5), _mm512_add_pd(a6, a7)));
  all = _mm512_add_pd(all, _mm512_add_pd(_mm512_add_pd(a8, a9), _mm512_add_pd(a10, a11)));
  double sink[8];
  _mm512_storeu_pd(sink, all);
  out[2] = sink[0] > 0 ? 8 : NA_REAL;
}
#endif

SEXP vector_rates(void) {
  SEXP out = PROTECT(allocVector(REALSXP, 3)); /* mul/s, add/s, lanes */
  double *r = REAL(out);
  r[0] = r[1] = r[2] = NA_REAL;
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) rates_avx512(20000000, r);
#endif
  UNPROTECT(1);
  return out;
}
