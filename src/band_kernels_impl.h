// The kernels, written once for any vector type.  This file is included
// inside the namespace of one instruction set (band_kernels_*.cpp), whose
// compiler target options then apply to every function below; it includes
// nothing itself.
//
// A vector type V offers: a register type V::type of V::width doubles, and
// load, store, broadcast, add, sub, mul, div, sqrt, abs (each one IEEE double
// operation per lane), floor_at(ridge, s) = (ridge > s ? ridge : s),
// running_max(acc, t) = (t > acc ? t : acc), at_least_mask(a, t) (bit l set
// when lane l of a >= lane l of t) and max_of_lanes (for lanes that are never
// NaN).  Each lane
// carries its own grid point, so every lane's sums add the curves
// u = 0, 1, ..., n - 1 one after another starting from +0.0, exactly as the
// scalar loops would: vectors change how many grid points move together,
// never the order of any grid point's arithmetic.

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define KESTROVA_UNROLL _Pragma("GCC unroll 16")
#else
#define KESTROVA_UNROLL
#endif

// One double: the portable vector of width 1, also used for the grid points
// left over after the last full vector.
struct Scalar {
  using type = double;
  static constexpr int width = 1;
  static type zero() { return 0.0; }
  static type load(const double* p) { return *p; }
  static void store(double* p, type v) { *p = v; }
  static type broadcast(double v) { return v; }
  static type add(type a, type b) { return a + b; }
  static type sub(type a, type b) { return a - b; }
  static type mul(type a, type b) { return a * b; }
  static type div(type a, type b) { return a / b; }
  static type sqrt(type a) { return std::sqrt(a); }
  static type abs(type a) { return std::fabs(a); }
  static type floor_at(type ridge, type s) { return ridge > s ? ridge : s; }
  static type running_max(type acc, type t) { return t > acc ? t : acc; }
  static unsigned at_least_mask(type a, type t) { return a >= t ? 1u : 0u; }
  static double max_of_lanes(type a) { return a; }
};

constexpr int kBlock = static_cast<int>(kReplicates);

// The running maximum shared by both statistics: a term enters only when it
// is greater, so NaN terms are skipped and the result is never NaN or
// negative.
inline void running_max(double& max, double term) {
  if (term > max) max = term;
}

// Running maximum over the lanes of a vector of lane-wise running maxima.
// Every lane holds +0.0 or a positive number (never NaN), and the maximum of
// such numbers does not depend on the order in which they are compared, so
// V::max_of_lanes may combine the lanes in any order.
template <class V>
inline void running_max_of_lanes(double& max, typename V::type lanes) {
  running_max(max, V::max_of_lanes(lanes));
}

// ---------------------------------------------------------------------------
// Weighted moments.  For each replicate r of the block and grid point k:
//   mean_k  = sum_u w(r, u) x(k, u)
//   V_k     = sum_u (w(r, u) d) d,  d = x(k, u) - mean_k
//   scale_k = max(sqrt(V_k / divisor), ridge)   (no division when divisor is 0)
// A tile of K vectors of grid points times the block's replicates is held in
// registers while the curves go by, so each loaded element of x serves every
// replicate of the block.

template <class V, int K, int R>
inline void weighted_moments_tile(const double* x, R_xlen_t G, R_xlen_t n,
                                  const double* weights, R_xlen_t k0,
                                  double ridge, double divisor,
                                  const Workspace& work) {
  using T = typename V::type;
  constexpr int W = V::width;
  T mean[K][R];
  T var[K][R];
  KESTROVA_UNROLL for (int j = 0; j < K; ++j) {
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      mean[j][r] = V::zero();
      var[j][r] = V::zero();
    }
  }
  for (R_xlen_t u = 0; u < n; ++u) {
    const double* xu = x + k0 + u * G;
    const double* wu = weights + u * kBlock;
    T xv[K];
    KESTROVA_UNROLL for (int j = 0; j < K; ++j) xv[j] = V::load(xu + j * W);
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      const T wr = V::broadcast(wu[r]);
      KESTROVA_UNROLL for (int j = 0; j < K; ++j) {
        mean[j][r] = V::add(mean[j][r], V::mul(wr, xv[j]));
      }
    }
  }
  for (R_xlen_t u = 0; u < n; ++u) {
    const double* xu = x + k0 + u * G;
    const double* wu = weights + u * kBlock;
    T xv[K];
    KESTROVA_UNROLL for (int j = 0; j < K; ++j) xv[j] = V::load(xu + j * W);
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      const T wr = V::broadcast(wu[r]);
      KESTROVA_UNROLL for (int j = 0; j < K; ++j) {
        const T d = V::sub(xv[j], mean[j][r]);
        var[j][r] = V::add(var[j][r], V::mul(V::mul(wr, d), d));
      }
    }
  }
  const T floor = V::broadcast(ridge);
  const T by = V::broadcast(divisor);
  KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
    KESTROVA_UNROLL for (int j = 0; j < K; ++j) {
      T v = var[j][r];
      if (divisor != 0.0) v = V::div(v, by);
      const R_xlen_t at = r * G + k0 + j * W;
      V::store(work.mean + at, mean[j][r]);
      V::store(work.scale + at, V::floor_at(floor, V::sqrt(v)));
    }
  }
}

// Tiles of K vectors from grid point k on, while whole tiles fit; returns the
// first grid point left over.
template <class V, int K, int R>
inline R_xlen_t weighted_moments_run(const double* x, R_xlen_t G, R_xlen_t n,
                                     const double* weights, R_xlen_t k,
                                     double ridge, double divisor,
                                     const Workspace& work) {
  constexpr R_xlen_t step = static_cast<R_xlen_t>(K) * V::width;
  for (; k + step <= G; k += step) {
    weighted_moments_tile<V, K, R>(x, G, n, weights, k, ridge, divisor, work);
  }
  return k;
}

// The first R replicates of the block (the others are not computed).
template <class V, int K, int R>
inline void weighted_moments_rows(const double* x, R_xlen_t G, R_xlen_t n,
                                  const double* weights, double ridge,
                                  double divisor, const Workspace& work) {
  R_xlen_t k = weighted_moments_run<V, K, R>(x, G, n, weights, 0, ridge,
                                             divisor, work);
  k = weighted_moments_run<V, 1, R>(x, G, n, weights, k, ridge, divisor, work);
  weighted_moments_run<Scalar, 1, R>(x, G, n, weights, k, ridge, divisor,
                                     work);
}

template <class V, int K>
void weighted_moments(const double* x, R_xlen_t G, R_xlen_t n,
                      const double* weights, R_xlen_t rows, double ridge,
                      double divisor, const Workspace& work) {
  static_assert(kBlock == 4, "one case per number of rows");
  switch (rows) {
    case 1:
      weighted_moments_rows<V, K, 1>(x, G, n, weights, ridge, divisor, work);
      break;
    case 2:
      weighted_moments_rows<V, K, 2>(x, G, n, weights, ridge, divisor, work);
      break;
    case 3:
      weighted_moments_rows<V, K, 3>(x, G, n, weights, ridge, divisor, work);
      break;
    default:
      weighted_moments_rows<V, K, 4>(x, G, n, weights, ridge, divisor, work);
  }
}

// ---------------------------------------------------------------------------
// Confidence statistic: max over k of |(mean_k - mu_k) / scale_k|.

template <class V>
inline R_xlen_t max_studentized_run(const double* mean, const double* mu,
                                    const double* scale, R_xlen_t k,
                                    R_xlen_t G, double& max) {
  using T = typename V::type;
  T lanes = V::zero();
  for (; k + V::width <= G; k += V::width) {
    const T term =
        V::abs(V::div(V::sub(V::load(mean + k), V::load(mu + k)),
                      V::load(scale + k)));
    lanes = V::running_max(lanes, term);
  }
  running_max_of_lanes<V>(max, lanes);
  return k;
}

template <class V>
void max_studentized_deviations(const double* mu, R_xlen_t G, R_xlen_t rows,
                                const Workspace& work, double* maxima) {
  for (R_xlen_t r = 0; r < rows; ++r) {
    const double* mean = work.mean + r * G;
    const double* scale = work.scale + r * G;
    double max = 0.0;
    const R_xlen_t k = max_studentized_run<V>(mean, mu, scale, 0, G, max);
    max_studentized_run<Scalar>(mean, mu, scale, k, G, max);
    maxima[r] = max;
  }
}

// ---------------------------------------------------------------------------
// Prediction statistic: for each curve u, max over k of
// |(x(k, u) - mean_k) / scale_k|, with far fewer divisions than terms.
//
// Why this is exact.  Let E_k = |d_k| / scale_k be the exact real ratio of
// the term at k (d_k = x(k, u) - mean_k, the same double the term uses).
// The stored term is fl(E_k) (|d / s| = |d| / s, since s > 0), rounding is
// monotone, so the running maximum equals fl(E_k*) for any k* with the
// largest E_k among the non-NaN terms (or 0 if it is not positive).  It
// therefore suffices to divide at every grid point that might hold such a
// k*: a superset of candidates is harmless.
//
// The estimate a_k = fl(|d_k| * r_k), r_k = fl(1 / scale_k), costs one
// multiplication.  While the ridge lies in [2^-1000, 2^1000], every non-NaN
// scale lies in [2^-1000, 2^1000] or is +Inf, so r_k is a normal double,
// r_k = (1 / scale_k)(1 + e1), or exactly 0.  Write p_k = |d_k| r_k for the
// exact product and u = 2^-53.  A NaN a_k means a NaN term (NaN d_k or scale,
// or infinite d_k over an infinite scale), which never enters the maximum.
// Let A = max_k a_k over the non-NaN estimates, A >= 2^-900, and
// T = fl(min(A, DBL_MAX)(1 - 2^-50)) <= min(A, DBL_MAX)(1 - 8u)(1 + u).
// The j with a_j = A has E_j > A (1 - 4u) if A is finite (a_j = E_j (1 + e1)
// (1 + e2), |e1|, |e2| <= u, as A is normal), and E_j > DBL_MAX (1 - u) if
// A = +Inf (then p_j > DBL_MAX, or d_j is infinite).  Take k with a_k < T:
//  - a_k >= 2^-1000: p_k is in the normal range, a_k = E_k (1 + e1)(1 + e2),
//    so E_k <= a_k / (1 - u)^2 < min(A, DBL_MAX)(1 - 8u)(1 + u) / (1 - u)^2
//    < min(A, DBL_MAX)(1 - 4u) <= E_j;
//  - a_k < 2^-1000: p_k < 2^-999, so E_k < 2^-998 (or E_k = 0 when
//    r_k = 0), while E_j > 2^-901.
// So no grid point with a_k < T holds the largest ratio, and dividing only
// where a_k >= T gives the exact maximum.  When A < 2^-900 (all terms tiny,
// zero or NaN) or the ridge lies outside [2^-1000, 2^1000], every grid point
// is divided.
//
// The grid is cut into groups of kGroup vectors.  A first pass over the
// curve keeps only each group's lane-wise largest estimate; a second pass
// looks again, estimate by estimate, only at the groups whose largest
// estimate reaches T.  A few curves go through the first pass together, so
// each loaded mean and reciprocal serves all of them.

constexpr double kSafeRidgeLow = 0x1p-1000;
constexpr double kSafeRidgeHigh = 0x1p1000;
constexpr double kSafeEstimate = 0x1p-900;
constexpr int kGroup = 8;

inline double candidate_threshold(double largest_estimate) {
  if (!(largest_estimate >= kSafeEstimate)) return 0.0;
  const double capped =
      largest_estimate < DBL_MAX ? largest_estimate : DBL_MAX;
  return capped * (1.0 - 0x1p-50);
}

// inverse[k] = 1 / scale[k] for k in [k, end).
template <class V>
inline R_xlen_t reciprocal_run(const double* scale, double* inverse,
                               R_xlen_t k, R_xlen_t end) {
  const typename V::type one = V::broadcast(1.0);
  for (; k + V::width <= end; k += V::width) {
    V::store(inverse + k, V::div(one, V::load(scale + k)));
  }
  return k;
}

// The estimate |x - mean| * (1 / scale) of a term; both passes below use
// this one expression, which the argument above relies on.
template <class V>
inline typename V::type estimate(typename V::type x, typename V::type mean,
                                 typename V::type inverse) {
  return V::mul(V::abs(V::sub(x, mean)), inverse);
}

template <class V>
inline typename V::type estimate(typename V::type x, const double* mean,
                                 const double* inverse) {
  return estimate<V>(x, V::load(mean), V::load(inverse));
}

template <class V>
constexpr R_xlen_t group_length() {
  return static_cast<R_xlen_t>(kGroup) * V::width;
}

template <class V>
inline R_xlen_t group_count(R_xlen_t G) {
  return (G + group_length<V>() - 1) / group_length<V>();
}

// First pass for U curves (curve c at xu + c * G) and the first R replicates
// of the block: the lane-wise largest estimate of each group, stored at
// largest + ((r * U + c) * groups + g) * V::width.
template <class V, int U, int R>
inline void group_estimates(const double* xu, R_xlen_t G,
                            const Workspace& work, double* largest) {
  using T = typename V::type;
  constexpr int W = V::width;
  const double* mean = work.mean;
  const double* inverse = work.inverse;
  const R_xlen_t groups = group_count<V>(G);
  for (R_xlen_t g = 0; g < groups; ++g) {
    const R_xlen_t k1 = std::min(G, (g + 1) * group_length<V>());
    R_xlen_t k = g * group_length<V>();
    T best[R][U];
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      KESTROVA_UNROLL for (int c = 0; c < U; ++c) best[r][c] = V::zero();
    }
    for (; k + W <= k1; k += W) {
      T xv[U];
      KESTROVA_UNROLL for (int c = 0; c < U; ++c) xv[c] = V::load(xu + c * G + k);
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        const T m = V::load(mean + r * G + k);
        const T inv = V::load(inverse + r * G + k);
        KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
          const T a = estimate<V>(xv[c], m, inv);
          best[r][c] = V::running_max(best[r][c], a);
        }
      }
    }
    for (; k < k1; ++k) {  // the grid points after the last full vector
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
          const double a = estimate<Scalar>(xu[c * G + k], mean + r * G + k,
                                            inverse + r * G + k);
          best[r][c] = V::running_max(best[r][c], V::broadcast(a));
        }
      }
    }
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
        V::store(largest + ((r * U + c) * groups + g) * W, best[r][c]);
      }
    }
  }
}

// Index of the lowest set bit of a nonzero mask.
inline int lowest_bit(std::uint64_t mask) {
#if defined(__GNUC__)
  return __builtin_ctzll(mask);
#else
  int bit = 0;
  while (!(mask & 1u)) {
    mask >>= 1;
    ++bit;
  }
  return bit;
#endif
}

// The exact term |(x(k, u) - mean_k) / scale_k| of the vector at k.
template <class V>
inline typename V::type exact_term(const double* xu, const double* mean,
                                   const double* scale, R_xlen_t k) {
  return V::abs(V::div(V::sub(V::load(xu + k), V::load(mean + k)),
                       V::load(scale + k)));
}

// Running maximum of every exact term for k in [k, end).
template <class V>
inline R_xlen_t max_exact_run(const double* xu, const double* mean,
                              const double* scale, R_xlen_t k, R_xlen_t end,
                              double& max) {
  typename V::type lanes = V::zero();
  for (; k + V::width <= end; k += V::width) {
    lanes = V::running_max(lanes, exact_term<V>(xu, mean, scale, k));
  }
  running_max_of_lanes<V>(max, lanes);
  return k;
}

// Running maximum of the exact terms of group g whose estimates reach the
// threshold.  The grid points that hold a candidate are marked in a bit mask
// first (one bit per grid point of the group), and only those are divided,
// one at a time: usually there is just one.
template <class V>
inline void max_candidate_group(const double* xu, R_xlen_t G,
                                const double* mean, const double* scale,
                                const double* inverse, double threshold,
                                R_xlen_t g, double& max) {
  static_assert(kGroup * V::width <= 64, "a group must fit in the bit mask");
  const typename V::type bound = V::broadcast(threshold);
  const R_xlen_t k0 = g * group_length<V>();
  const R_xlen_t k1 = std::min(G, k0 + group_length<V>());
  std::uint64_t marked = 0;
  R_xlen_t k = k0;
  for (; k + V::width <= k1; k += V::width) {
    const auto a = estimate<V>(V::load(xu + k), mean + k, inverse + k);
    marked |= static_cast<std::uint64_t>(V::at_least_mask(a, bound)) << (k - k0);
  }
  for (; k < k1; ++k) {
    const double a = estimate<Scalar>(xu[k], mean + k, inverse + k);
    marked |= static_cast<std::uint64_t>(Scalar::at_least_mask(a, threshold))
              << (k - k0);
  }
  while (marked != 0) {
    const R_xlen_t at = k0 + lowest_bit(marked);
    marked &= marked - 1;
    running_max(max, exact_term<Scalar>(xu, mean, scale, at));
  }
}

// Second pass for U curves from curve u on and the first `rows` replicates
// of the block, given the group maxima of the first pass (or none: then
// every term is divided).  Each step runs over all (replicate, curve) pairs
// before the next begins, so the processor can overlap their latencies.
template <class V, int U>
inline void max_standardized_pairs(const double* x, R_xlen_t G, R_xlen_t u,
                                   bool estimates, const Workspace& work,
                                   R_xlen_t rows, double* out,
                                   R_xlen_t stride) {
  constexpr int P = kBlock * U;  // pair p: replicate p / U, curve u + p % U
  const int pairs = static_cast<int>(rows) * U;
  const R_xlen_t groups = group_count<V>(G);
  auto curve = [&](int p) { return x + (u + p % U) * G; };
  auto largest = [&](int p) {
    return work.estimate + p * groups * V::width;
  };
  double threshold[P];
  double max[P];
  for (int p = 0; p < pairs; ++p) {
    max[p] = 0.0;
    threshold[p] = 0.0;
    if (!estimates) continue;
    typename V::type lanes = V::zero();
    for (R_xlen_t g = 0; g < groups; ++g) {
      lanes = V::running_max(lanes, V::load(largest(p) + g * V::width));
    }
    double top = 0.0;
    running_max_of_lanes<V>(top, lanes);
    threshold[p] = candidate_threshold(top);
  }
  for (int p = 0; p < pairs; ++p) {
    if (threshold[p] > 0.0) continue;  // no usable estimates: divide all
    const R_xlen_t r = p / U;
    const double* mean = work.mean + r * G;
    const double* scale = work.scale + r * G;
    const R_xlen_t k = max_exact_run<V>(curve(p), mean, scale, 0, G, max[p]);
    max_exact_run<Scalar>(curve(p), mean, scale, k, G, max[p]);
  }
  // Groups whose largest estimate reaches the threshold, 64 at a time.
  for (R_xlen_t first = 0; first < groups; first += 64) {
    const int count = static_cast<int>(std::min<R_xlen_t>(64, groups - first));
    std::uint64_t marked[P];
    for (int p = 0; p < pairs; ++p) {
      marked[p] = 0;
      if (!(threshold[p] > 0.0)) continue;
      const typename V::type bound = V::broadcast(threshold[p]);
      for (int b = 0; b < count; ++b) {
        const auto group_max = V::load(largest(p) + (first + b) * V::width);
        marked[p] |=
            static_cast<std::uint64_t>(V::at_least_mask(group_max, bound) != 0)
            << b;
      }
    }
    for (int p = 0; p < pairs; ++p) {
      const R_xlen_t r = p / U;
      while (marked[p] != 0) {
        const int b = lowest_bit(marked[p]);
        marked[p] &= marked[p] - 1;
        max_candidate_group<V>(curve(p), G, work.mean + r * G,
                               work.scale + r * G, work.inverse + r * G,
                               threshold[p], first + b, max[p]);
      }
    }
  }
  for (int p = 0; p < pairs; ++p) out[p / U + (u + p % U) * stride] = max[p];
}

template <class V, int U>
inline R_xlen_t max_standardized_curves(const double* x, R_xlen_t G,
                                        R_xlen_t n, R_xlen_t u,
                                        bool estimates, const Workspace& work,
                                        R_xlen_t rows, double* out,
                                        R_xlen_t stride) {
  for (; u + U <= n; u += U) {
    if (estimates) {
      const double* xu = x + u * G;
      switch (rows) {
        case 1: group_estimates<V, U, 1>(xu, G, work, work.estimate); break;
        case 2: group_estimates<V, U, 2>(xu, G, work, work.estimate); break;
        case 3: group_estimates<V, U, 3>(xu, G, work, work.estimate); break;
        default: group_estimates<V, U, 4>(xu, G, work, work.estimate);
      }
    }
    max_standardized_pairs<V, U>(x, G, u, estimates, work, rows, out, stride);
  }
  return u;
}

template <class V, int U>
void max_standardized_deviations(const double* x, R_xlen_t G, R_xlen_t n,
                                 double ridge, const Workspace& work,
                                 R_xlen_t rows, double* out, R_xlen_t stride) {
  static_assert(U <= kGroup && U * V::width <= kEstimateSlack / 2,
                "the group maxima must fit in the estimate buffer");
  const bool estimates = ridge >= kSafeRidgeLow && ridge <= kSafeRidgeHigh;
  if (estimates) {
    const R_xlen_t end = rows * G;
    const R_xlen_t k = reciprocal_run<V>(work.scale, work.inverse, 0, end);
    reciprocal_run<Scalar>(work.scale, work.inverse, k, end);
  }
  const R_xlen_t u = max_standardized_curves<V, U>(x, G, n, 0, estimates, work,
                                                   rows, out, stride);
  max_standardized_curves<V, 1>(x, G, n, u, estimates, work, rows, out,
                                stride);
}

#undef KESTROVA_UNROLL
