// Prediction statistic of a block of replicates, tile by tile, in a few KiB:
// for calls whose Workspace (kernel_prediction.h) would be too large.
// (Included inside the namespace of one instruction set, after
// kernel_prediction.h, whose estimate() and candidate_threshold() it uses.)
//
// The grid is cut into tiles of kTile points.  For each tile, the moments of
// the block's replicates go into a TileMoments buffer, and then every curve's
// running maximum, kept in the output itself (zero-filled on entry), is
// brought up to date over the tile.  A curve's maximum over all tiles is the
// largest non-NaN term or +0.0 in any order (kernel_vectors.h), so tiling
// changes nothing in the result.
//
// Within a tile, most terms are not divided (KERNELS.md has the proof):
//  1. estimates a_k = |x(k, u) - mean_k| * (1 / scale_k) are computed for U
//     curves at a time, and only their lane-wise largest kept;
//  2. a curve whose running maximum M so far is at least 2^-900 skips the
//     tile when no estimate reaches candidate_threshold(M): none of the
//     tile's terms can exceed M;
//  3. otherwise, with A the tile's largest estimate, the estimates are
//     computed again and only the grid points whose estimate reaches
//     candidate_threshold(max(A, M)) are divided (all of them when that
//     threshold is 0, or when the ridge lies outside [2^-1000, 2^1000]).
// This costs 10-25% more time than the whole-grid kernel: the first tile of
// every curve, and every later tile with a new largest term, is looked at
// twice.

// One curve's view of one replicate's moments over a tile: the curve's values
// at the tile's grid points, and the replicate's rows of TileMoments.
struct TileCurve {
  const double* x;  // x(k0 + j, u) = x[j]
  const double* mean;
  const double* scale;
  const double* inverse;
};

inline TileCurve tile_curve(const double* x, const TileMoments& tile, int r) {
  return TileCurve{x, tile.mean[r], tile.scale[r], tile.inverse[r]};
}

template <class V>
inline typename V::type estimate_at(const TileCurve& c, int j) {
  return estimate<V>(V::load(c.x + j), V::load(c.mean + j),
                     V::load(c.inverse + j));
}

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

// Step 1 for U curves (curve c at x(k0, u + c) = xt[c * G]) and the first R
// replicates: every estimate of the tile into `est`, and their lane-wise
// largest into best[r][c].  Each loaded mean and reciprocal serves all U
// curves.
template <class V, int U, int R>
inline void tile_estimates(const double* xt, R_xlen_t G, int len,
                           const TileMoments& tile,
                           typename V::type (&largest)[R][U]) {
  using T = typename V::type;
  constexpr int W = V::width;
  T best[R][U];  // in registers: the stores to `est` cannot touch them
  KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
    KESTROVA_UNROLL for (int c = 0; c < U; ++c) best[r][c] = V::zero();
  }
  int j = 0;
  for (; j + W <= len; j += W) {
    T xv[U];
    KESTROVA_UNROLL for (int c = 0; c < U; ++c) xv[c] = V::load(xt + c * G + j);
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      const T m = V::load(tile.mean[r] + j);
      const T inv = V::load(tile.inverse[r] + j);
      KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
        best[r][c] = V::running_max(best[r][c], estimate<V>(xv[c], m, inv));
      }
    }
  }
  for (; j < len; ++j) {  // the grid points after the last full vector
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
        const double a =
            estimate<Scalar>(xt[c * G + j], tile.mean[r][j], tile.inverse[r][j]);
        best[r][c] = V::running_max(best[r][c], V::broadcast(a));
      }
    }
  }
  KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
    KESTROVA_UNROLL for (int c = 0; c < U; ++c) largest[r][c] = best[r][c];
  }
}

// Step 2 for one (replicate, curve) pair: whether some estimate of the tile
// (best: their lane-wise largest) reaches candidate_threshold(max), so that
// a term of the tile might exceed the running maximum `max`.  Always so
// while the threshold is 0.
template <class V>
inline bool may_exceed(typename V::type best, double max) {
  return V::at_least_mask(best, V::broadcast(candidate_threshold(max))) != 0;
}

// Step 3 for one (replicate, curve) pair whose running maximum is `max`,
// given its estimates over the tile and their lane-wise largest.
template <class V>
inline void settle_tile(const TileCurve& c, int len, typename V::type best,
                        double& max) {
  double largest = max;
  running_max_of_lanes<V>(largest, best);
  const double threshold = candidate_threshold(largest);
  if (threshold == 0.0) {
    max_exact<V>(c, 0, len, max);
    return;
  }
  // The grid points whose estimates reach the threshold, marked in a bit
  // mask (kTile <= 64), then divided one at a time (usually just one).
  static_assert(kTile <= 64, "a tile must fit in the bit mask");
  const typename V::type bound = V::broadcast(threshold);
  std::uint64_t marked = 0;
  int j = 0;
  for (; j + V::width <= len; j += V::width) {
    marked |= static_cast<std::uint64_t>(
                  V::at_least_mask(estimate_at<V>(c, j), bound))
              << j;
  }
  for (; j < len; ++j) {
    marked |= static_cast<std::uint64_t>(estimate_at<Scalar>(c, j) >= threshold)
              << j;
  }
  while (marked != 0) {
    const int at = lowest_bit(marked);
    marked &= marked - 1;
    running_max(max, exact_term<Scalar>(c, at));
  }
}

// One tile for U curves from curve u on and the first R replicates; the
// running maxima are out[r + (u + c) * out_stride].
template <class V, int U, int R>
inline void tile_curve_maxima(const Curves& x, R_xlen_t u, R_xlen_t k0,
                              int len, const TileMoments& tile,
                              bool estimates, double* out,
                              R_xlen_t out_stride) {
  const double* xt = x.values + k0 + u * x.G;
  if (!estimates) {
    for (int r = 0; r < R; ++r) {
      for (int c = 0; c < U; ++c) {
        max_exact<V>(tile_curve(xt + c * x.G, tile, r), 0, len,
                     out[r + (u + c) * out_stride]);
      }
    }
    return;
  }
  typename V::type best[R][U];
  tile_estimates<V, U, R>(xt, x.G, len, tile, best);
  // pair p = r * U + c: its bit in `open` is set when it needs step 3
  static_assert(R * U <= 32, "one bit per pair");
  std::uint32_t open = 0;
  KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
    KESTROVA_UNROLL for (int c = 0; c < U; ++c) {
      open |= static_cast<std::uint32_t>(
                  may_exceed<V>(best[r][c], out[r + (u + c) * out_stride]))
              << (r * U + c);
    }
  }
  while (open != 0) {
    const int p = lowest_bit(open);
    open &= open - 1;
    const int r = p / U, c = p % U;
    settle_tile<V>(tile_curve(xt + c * x.G, tile, r), len, best[r][c], out[r + (u + c) * out_stride]);
  }
}

template <class V, int K, int U, int R>
inline void tiled_standardized_rows(const Curves& x, const BlockWeights& w,
                                  double ridge, double* out,
                                  R_xlen_t out_stride) {
  if (x.n == 0) return;
  const bool estimates = ridge >= kSafeRidgeLow && ridge <= kSafeRidgeHigh;
  TileMoments tile;
  for (R_xlen_t k0 = 0; k0 < x.G; k0 += kTile) {
    const int len = static_cast<int>(std::min<R_xlen_t>(kTile, x.G - k0));
    tile_moments<V, K, R>(x, w, k0, len, ridge, 0.0, estimates, rows_of(tile));
    R_xlen_t u = 0;
    for (; u + U <= x.n; u += U) {
      tile_curve_maxima<V, U, R>(x, u, k0, len, tile, estimates, out,
                                 out_stride);
    }
    for (; u < x.n; ++u) {
      tile_curve_maxima<V, 1, R>(x, u, k0, len, tile, estimates, out,
                                 out_stride);
    }
  }
}

template <class V, int K, int U>
void max_standardized_deviations_by_tiles(const Curves& x,
                                          const BlockWeights& w, double ridge,
                                          double* out, R_xlen_t out_stride) {
  switch (w.rows) {
    case 1: tiled_standardized_rows<V, K, U, 1>(x, w, ridge, out, out_stride); break;
    case 2: tiled_standardized_rows<V, K, U, 2>(x, w, ridge, out, out_stride); break;
    case 3: tiled_standardized_rows<V, K, U, 3>(x, w, ridge, out, out_stride); break;
    default: tiled_standardized_rows<V, K, U, 4>(x, w, ridge, out, out_stride);
  }
}
