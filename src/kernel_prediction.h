// Prediction statistic of a block of replicates: for each curve u,
//   max over k of |(x(k, u) - mean_k) / scale_k|,  scale_k with no divisor,
// with far fewer divisions than terms.  (Included inside the namespace of
// one instruction set.)
//
// The moments of every grid point are computed first, tile by tile
// (kernel_moments.h), into the call's Workspace (band_kernels.h): replicate
// r's mean, scale and reciprocal scale at grid point k are at r * G + k.
// Then each curve is run twice:
//  1. estimates a_k = |x(k, u) - mean_k| * (1 / scale_k), computed for U
//     curves at a time, keep only each group's (kGroup vectors') lane-wise
//     largest, in the workspace's `estimate` rows;
//  2. with A the curve's largest estimate, only the grid points of the groups
//     whose largest estimate reaches candidate_threshold(A) are looked at
//     again, and only those whose own estimate reaches it are divided (all
//     of them when the threshold is 0, or when the ridge lies outside
//     [2^-1000, 2^1000]).
// KERNELS.md proves that no grid point left out can hold the largest term.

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
inline void max_standardized_from_moments(const double* x, R_xlen_t G,
                                          R_xlen_t n, double ridge,
                                          const Workspace& work, R_xlen_t rows,
                                          double* out, R_xlen_t stride) {
  static_assert(U <= kGroup && U * V::width <= kEstimateSlack / 2,
                "the group maxima must fit in the estimate buffer");
  const bool estimates = ridge >= kSafeRidgeLow && ridge <= kSafeRidgeHigh;
  const R_xlen_t u = max_standardized_curves<V, U>(x, G, n, 0, estimates, work,
                                                   rows, out, stride);
  max_standardized_curves<V, 1>(x, G, n, u, estimates, work, rows, out,
                                stride);
}


// The moments of the first R replicates of the block at every grid point,
// tile by tile, straight into the workspace.
template <class V, int K, int R>
inline void workspace_moments(const Curves& x, const BlockWeights& w,
                              double ridge, const Workspace& work) {
  for (R_xlen_t k0 = 0; k0 < x.G; k0 += kTile) {
    const int len = static_cast<int>(std::min<R_xlen_t>(kTile, x.G - k0));
    MomentRows rows;
    for (int r = 0; r < kBlock; ++r) {
      const R_xlen_t at = (r < R ? r : 0) * x.G + k0;
      rows.mean[r] = work.mean + at;
      rows.scale[r] = work.scale + at;
      rows.inverse[r] = work.inverse + at;
    }
    tile_moments<V, K, R>(x, w, k0, len, ridge, 0.0, true, rows);
  }
}

template <class V, int K, int U>
void max_standardized_deviations(const Curves& x, const BlockWeights& w,
                                 double ridge, const Workspace& work,
                                 double* out, R_xlen_t out_stride) {
  if (x.n == 0) return;
  switch (w.rows) {
    case 1: workspace_moments<V, K, 1>(x, w, ridge, work); break;
    case 2: workspace_moments<V, K, 2>(x, w, ridge, work); break;
    case 3: workspace_moments<V, K, 3>(x, w, ridge, work); break;
    default: workspace_moments<V, K, 4>(x, w, ridge, work);
  }
  max_standardized_from_moments<V, U>(x.values, x.G, x.n, ridge, work, w.rows,
                                      out, out_stride);
}
