// Prediction statistic of a block of replicates: for each curve u,
//   max over k of |(x(k, u) - mean_k) / scale_k|,  scale_k with no divisor,
// tile by tile of kPredictionTile grid points, with far fewer divisions than
// terms.  (Included inside the namespace of one instruction set.)
//
// For each tile, the moments of the block's replicates (kernel_moments.h) go
// into a PredictionTile on the stack, and then every curve's running
// maximum, kept in the output itself (zero-filled on entry), is brought up to
// date over the tile.  A curve's maximum over all tiles is the largest
// non-NaN term or +0.0 in any order (kernel_vectors.h), so tiling changes
// nothing in the result.  Within a tile, for U curves at a time:
//  1. estimates a_k = |x(k, u) - mean_k| * (1 / scale_k) are computed, and
//     only each group's (kGroup vectors') lane-wise largest is kept;
//  2. a curve whose running maximum M so far is at least 2^-900 skips the
//     tile when no estimate reaches candidate_threshold(M): none of the
//     tile's terms can exceed M;
//  3. otherwise, with A the tile's largest estimate, only the groups whose
//     largest estimate reaches candidate_threshold(max(A, M)) are looked at
//     again, and only their grid points whose own estimate reaches it are
//     divided (every grid point of the tile when that threshold is 0, or
//     when the ridge lies outside [2^-1000, 2^1000]).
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

// The estimate |x - mean| * (1 / scale) of a term; every pass below uses
// this one expression, which the argument above relies on.
template <class V>
inline typename V::type estimate(typename V::type x, typename V::type mean,
                                 typename V::type inverse) {
  return V::mul(V::abs(V::sub(x, mean)), inverse);
}

template <class V>
inline typename V::type estimate(const double* x, const double* mean,
                                 const double* inverse) {
  return estimate<V>(V::load(x), V::load(mean), V::load(inverse));
}

template <class V>
constexpr int group_length() {
  return kGroup * V::width;
}

static_assert(kPredictionTile % (kGroup * 8) == 0,
              "whole groups of the widest vectors per prediction tile");

// Rows are a cache line longer than the tile, so that the rows the
// estimates read side by side do not fall into the same sets of the cache
// (rows 4 KiB apart did, and cost up to a fifth more time).
constexpr int kTileRow = kPredictionTile + 8;

// The moments of one tile of grid points for the block's replicates
// (replicate r's at tile point j: mean[r][j], scale[r][j], inverse[r][j]),
// and the group maxima of the estimates of U curves: pair p = r * U + c
// (replicate r, curve c of the U) keeps the lane-wise largest estimate of
// group g at largest[p][g * V::width].  Aligned to a cache line, so that no
// vector load straddles two.
template <class V, int U>
struct alignas(64) PredictionTile {
  static constexpr int groups = kPredictionTile / group_length<V>();
  double mean[kBlock][kTileRow];
  double scale[kBlock][kTileRow];
  double inverse[kBlock][kTileRow];
  double largest[kBlock * U][groups * V::width];
};

// One curve's view of one replicate's moments over a tile: the curve's
// values at the tile's grid points, and the replicate's rows of the tile.
struct TileCurve {
  const double* x;  // x(k0 + j, u) = x[j]
  const double* mean;
  const double* scale;
  const double* inverse;
};

// The exact term |(x - mean) / scale| at tile point j (a vector from j on).
template <class V>
inline typename V::type exact_term(const TileCurve& c, int j) {
  return V::abs(V::div(V::sub(V::load(c.x + j), V::load(c.mean + j)),
                       V::load(c.scale + j)));
}

// Running maximum of every exact term of tile points [j, end).
template <class V>
inline void max_exact(const TileCurve& c, int j, int end, double& max) {
  typename V::type lanes = V::zero();
  for (; j + V::width <= end; j += V::width) {
    lanes = V::running_max(lanes, exact_term<V>(c, j));
  }
  running_max_of_lanes<V>(max, lanes);
  for (; j < end; ++j) running_max(max, exact_term<Scalar>(c, j));
}

// Step 1 for U' <= U curves (curve c at x(k0, u + c) = xt[c * G]) and the
// first R replicates: the lane-wise largest estimate of each group of the
// tile's `len` points into tile.largest[r * U' + c].  Each loaded mean and
// reciprocal serves all U' curves.
template <class V, int Up, int R, int U>
inline void group_estimates(const double* xt, R_xlen_t G, int len,
                            PredictionTile<V, U>& tile) {
  using T = typename V::type;
  constexpr int W = V::width;
  for (int j0 = 0, g = 0; j0 < len; j0 += group_length<V>(), ++g) {
    const int j1 = std::min(len, j0 + group_length<V>());
    T best[R][Up];
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      KESTROVA_UNROLL for (int c = 0; c < Up; ++c) best[r][c] = V::zero();
    }
    int j = j0;
    for (; j + W <= j1; j += W) {
      T xv[Up];
      KESTROVA_UNROLL for (int c = 0; c < Up; ++c) {
        xv[c] = V::load(xt + c * G + j);
      }
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        const T m = V::load(tile.mean[r] + j);
        const T inv = V::load(tile.inverse[r] + j);
        KESTROVA_UNROLL for (int c = 0; c < Up; ++c) {
          best[r][c] = V::running_max(best[r][c], estimate<V>(xv[c], m, inv));
        }
      }
    }
    for (; j < j1; ++j) {  // the grid points after the last full vector
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        KESTROVA_UNROLL for (int c = 0; c < Up; ++c) {
          const double a = estimate<Scalar>(xt + c * G + j, tile.mean[r] + j,
                                            tile.inverse[r] + j);
          best[r][c] = V::running_max(best[r][c], V::broadcast(a));
        }
      }
    }
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      KESTROVA_UNROLL for (int c = 0; c < Up; ++c) {
        V::store(tile.largest[r * Up + c] + g * W, best[r][c]);
      }
    }
  }
}

// Running maximum of the exact terms of group g whose estimates reach the
// threshold.  The grid points that hold a candidate are marked in a bit mask
// first (one bit per grid point of the group), and only those are divided,
// one at a time: usually there is just one.
template <class V>
inline void max_candidate_group(const TileCurve& c, int len, double threshold,
                                int g, double& max) {
  static_assert(group_length<V>() <= 64, "a group must fit in the bit mask");
  const typename V::type bound = V::broadcast(threshold);
  const int j0 = g * group_length<V>();
  const int j1 = std::min(len, j0 + group_length<V>());
  std::uint64_t marked = 0;
  int j = j0;
  for (; j + V::width <= j1; j += V::width) {
    const auto a = estimate<V>(c.x + j, c.mean + j, c.inverse + j);
    marked |= static_cast<std::uint64_t>(V::at_least_mask(a, bound)) << (j - j0);
  }
  for (; j < j1; ++j) {
    const double a = estimate<Scalar>(c.x + j, c.mean + j, c.inverse + j);
    marked |= static_cast<std::uint64_t>(Scalar::at_least_mask(a, threshold))
              << (j - j0);
  }
  while (marked != 0) {
    const int at = j0 + lowest_bit(marked);
    marked &= marked - 1;
    running_max(max, exact_term<Scalar>(c, at));
  }
}

// One tile for U' curves from curve u on and the first R replicates; the
// running maxima are out[r + (u + c) * stride].  Steps 2 and 3 run over all
// (replicate, curve) pairs before the next begins, so the processor can
// overlap their latencies.
template <class V, int Up, int R, int U>
inline void tile_curve_maxima(const Curves& x, R_xlen_t u, R_xlen_t k0,
                              int len, PredictionTile<V, U>& tile,
                              bool estimates, double* out, R_xlen_t stride) {
  constexpr int P = R * Up;  // pair p: replicate p / Up, curve u + p % Up
  const double* xt = x.values + k0 + u * x.G;
  auto curve = [&](int p) {
    const int r = p / Up;
    return TileCurve{xt + (p % Up) * x.G, tile.mean[r], tile.scale[r],
                     tile.inverse[r]};
  };
  auto running = [&](int p) -> double& {
    return out[p / Up + (u + p % Up) * stride];
  };
  if (!estimates) {
    for (int p = 0; p < P; ++p) max_exact<V>(curve(p), 0, len, running(p));
    return;
  }
  group_estimates<V, Up, R>(xt, x.G, len, tile);
  const int groups = (len + group_length<V>() - 1) / group_length<V>();
  double max[P];
  double threshold[P];  // 0: divide every grid point; -1: skip the tile
  for (int p = 0; p < P; ++p) {
    max[p] = running(p);
    typename V::type lanes = V::zero();
    for (int g = 0; g < groups; ++g) {
      lanes = V::running_max(lanes, V::load(tile.largest[p] + g * V::width));
    }
    double top = 0.0;
    running_max_of_lanes<V>(top, lanes);
    if (top < candidate_threshold(max[p])) {
      threshold[p] = -1.0;  // no term of the tile exceeds max[p]
      continue;
    }
    double largest = max[p];
    running_max(largest, top);
    threshold[p] = candidate_threshold(largest);
  }
  for (int p = 0; p < P; ++p) {
    if (threshold[p] == 0.0) max_exact<V>(curve(p), 0, len, max[p]);
  }
  // Groups whose largest estimate reaches the threshold, one bit per group.
  static_assert(PredictionTile<V, U>::groups <= 64, "one bit per group");
  std::uint64_t marked[P];
  for (int p = 0; p < P; ++p) {
    marked[p] = 0;
    if (!(threshold[p] > 0.0)) continue;
    const typename V::type bound = V::broadcast(threshold[p]);
    for (int g = 0; g < groups; ++g) {
      const auto group_max = V::load(tile.largest[p] + g * V::width);
      marked[p] |=
          static_cast<std::uint64_t>(V::at_least_mask(group_max, bound) != 0)
          << g;
    }
  }
  for (int p = 0; p < P; ++p) {
    while (marked[p] != 0) {
      const int g = lowest_bit(marked[p]);
      marked[p] &= marked[p] - 1;
      max_candidate_group<V>(curve(p), len, threshold[p], g, max[p]);
    }
  }
  for (int p = 0; p < P; ++p) running(p) = max[p];
}

template <class V, int K, int U, int R>
inline void max_standardized_rows(const Curves& x, const BlockWeights& w,
                                  double ridge, double* out,
                                  R_xlen_t stride) {
  if (x.n == 0) return;
  const bool estimates = ridge >= kSafeRidgeLow && ridge <= kSafeRidgeHigh;
  PredictionTile<V, U> tile;
  WeightChunk chunk;
  const MomentRows rows = rows_of(tile);
  for (R_xlen_t k0 = 0; k0 < x.G; k0 += kPredictionTile) {
    const int len =
        static_cast<int>(std::min<R_xlen_t>(kPredictionTile, x.G - k0));
    tile_moments<V, K, R>(x, w, chunk, k0, len, ridge, 0.0, estimates, rows);
    R_xlen_t u = 0;
    for (; u + U <= x.n; u += U) {
      tile_curve_maxima<V, U, R>(x, u, k0, len, tile, estimates, out, stride);
    }
    for (; u < x.n; ++u) {
      tile_curve_maxima<V, 1, R>(x, u, k0, len, tile, estimates, out, stride);
    }
  }
}

template <class V, int K, int U>
void max_standardized_deviations(const Curves& x, const BlockWeights& w,
                                 double ridge, double* out,
                                 R_xlen_t out_stride) {
  switch (w.rows) {
    case 1: max_standardized_rows<V, K, U, 1>(x, w, ridge, out, out_stride); break;
    case 2: max_standardized_rows<V, K, U, 2>(x, w, ridge, out, out_stride); break;
    case 3: max_standardized_rows<V, K, U, 3>(x, w, ridge, out, out_stride); break;
    default: max_standardized_rows<V, K, U, 4>(x, w, ridge, out, out_stride);
  }
}
