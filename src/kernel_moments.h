// Weighted moments of a block of replicates over one tile of grid points.
// (Included inside the namespace of one instruction set; see
// band_kernels_paths.h.)
//
// For each replicate r of the block and grid point k:
//   mean_k  = sum_u w(r, u) x(k, u)
//   V_k     = sum_u (w(r, u) d) d,  d = x(k, u) - mean_k
//   scale_k = max(sqrt(V_k / divisor), ridge)   (no division when divisor is 0)
// Both sums add the curves u = 0, 1, ..., n - 1 one after another starting
// from +0.0, one IEEE operation at a time, exactly as the literal loops do.
//
// The grid is cut into tiles of kTile points and the curves into chunks of
// kChunk.  A register tile of K vectors of grid points times the block's R
// replicates is held in registers while the curves of a chunk go by, so each
// loaded element of x serves every replicate; between chunks the partial
// sums wait in the tile's buffer (the sum continues where it stopped, so the
// order of the additions is unchanged).  The chunk's weights are first
// gathered next to each other, so that they stay in the nearest cache
// whatever the number of replicates.

constexpr int kTile = 64;    // grid points per tile
constexpr int kChunk = 128;  // curves per chunk

// The moments of one tile of grid points [k0, k0 + len), len <= kTile:
// replicate r's at grid point k0 + j are mean[r][j] and scale[r][j] (which
// holds the partial sums of V while they are added up), and, for the
// prediction statistic, inverse[r][j] = 1 / scale[r][j].
struct TileMoments {
  double mean[kBlock][kTile];
  double scale[kBlock][kTile];
  double inverse[kBlock][kTile];
};

// What a pass over one chunk of curves needs.
struct ChunkPass {
  const double* x;  // x(k0, first curve of the chunk)
  R_xlen_t G;
  R_xlen_t count;   // curves in the chunk
  bool start;       // the chunk is the first: the sums start from +0.0
  const double* w;  // w(r, first curve of the chunk + i) = w[r + i * stride]
  R_xlen_t stride;
  TileMoments* tile;
};

// Adds the chunk's terms w x to the means of tile points [j, j + K W).
struct AddMeans {
  template <class V, int K, int R>
  static void run(const ChunkPass& p, int j) {
    using T = typename V::type;
    constexpr int W = V::width;
    T mean[K][R];
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        mean[i][r] = p.start ? V::zero() : V::load(p.tile->mean[r] + j + i * W);
      }
    }
    for (R_xlen_t u = 0; u < p.count; ++u) {
      const double* xu = p.x + j + u * p.G;
      const double* wu = p.w + u * p.stride;
      T xv[K];
      KESTROVA_UNROLL for (int i = 0; i < K; ++i) xv[i] = V::load(xu + i * W);
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        const T wr = V::broadcast(wu[r]);
        KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
          mean[i][r] = V::add(mean[i][r], V::mul(wr, xv[i]));
        }
      }
    }
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        V::store(p.tile->mean[r] + j + i * W, mean[i][r]);
      }
    }
  }
};

// Adds the chunk's terms (w d) d to the sums of V of tile points [j, j + K W).
struct AddVariances {
  template <class V, int K, int R>
  static void run(const ChunkPass& p, int j) {
    using T = typename V::type;
    constexpr int W = V::width;
    T mean[K][R];
    T var[K][R];
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        mean[i][r] = V::load(p.tile->mean[r] + j + i * W);
        var[i][r] = p.start ? V::zero() : V::load(p.tile->scale[r] + j + i * W);
      }
    }
    for (R_xlen_t u = 0; u < p.count; ++u) {
      const double* xu = p.x + j + u * p.G;
      const double* wu = p.w + u * p.stride;
      T xv[K];
      KESTROVA_UNROLL for (int i = 0; i < K; ++i) xv[i] = V::load(xu + i * W);
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        const T wr = V::broadcast(wu[r]);
        KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
          const T d = V::sub(xv[i], mean[i][r]);
          var[i][r] = V::add(var[i][r], V::mul(V::mul(wr, d), d));
        }
      }
    }
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        V::store(p.tile->scale[r] + j + i * W, var[i][r]);
      }
    }
  }
};

// Runs Pass over tile points [0, len): register tiles of K vectors while they
// fit, then single vectors, then single doubles.
template <class Pass, class V, int K, int R>
inline void over_tile(const ChunkPass& p, int len) {
  constexpr int step = K * V::width;
  int j = 0;
  for (; j + step <= len; j += step) Pass::template run<V, K, R>(p, j);
  if (K > 1) {
    for (; j + V::width <= len; j += V::width) {
      Pass::template run<V, 1, R>(p, j);
    }
  }
  if (V::width > 1) {
    for (; j < len; ++j) Pass::template run<Scalar, 1, R>(p, j);
  }
}

// The floored scales (and, if asked, their reciprocals) of tile points
// [0, len) from the sums of V.
template <class V, int R>
inline void finish_scales(TileMoments& tile, int len, double ridge,
                          double divisor, bool reciprocals) {
  const typename V::type floor = V::broadcast(ridge);
  const typename V::type by = V::broadcast(divisor);
  const typename V::type one = V::broadcast(1.0);
  for (int r = 0; r < R; ++r) {
    int j = 0;
    for (; j + V::width <= len; j += V::width) {
      typename V::type v = V::load(tile.scale[r] + j);
      if (divisor != 0.0) v = V::div(v, by);
      const typename V::type s = V::floor_at(floor, V::sqrt(v));
      V::store(tile.scale[r] + j, s);
      if (reciprocals) V::store(tile.inverse[r] + j, V::div(one, s));
    }
    for (; j < len; ++j) {
      double v = tile.scale[r][j];
      if (divisor != 0.0) v = v / divisor;
      const double s = Scalar::floor_at(ridge, Scalar::sqrt(v));
      tile.scale[r][j] = s;
      if (reciprocals) tile.inverse[r][j] = 1.0 / s;
    }
  }
}

// The moments of the first R replicates of the block at grid points
// [k0, k0 + len) into `tile`.  Needs at least one curve.
template <class V, int K, int R>
inline void tile_moments(const Curves& x, const BlockWeights& w, R_xlen_t k0,
                         int len, double ridge, double divisor,
                         bool reciprocals, TileMoments& tile) {
  static_assert(kTile % (K * V::width) == 0, "whole register tiles per tile");
  for (R_xlen_t first = 0; first < x.n; first += kChunk) {
    const R_xlen_t count = std::min<R_xlen_t>(kChunk, x.n - first);
    const ChunkPass p = {x.values + k0 + first * x.G, x.G,   count,
                         first == 0, w.first + first * w.stride, w.stride,
                         &tile};
    over_tile<AddMeans, V, K, R>(p, len);
  }
  for (R_xlen_t first = 0; first < x.n; first += kChunk) {
    const R_xlen_t count = std::min<R_xlen_t>(kChunk, x.n - first);
    const ChunkPass p = {x.values + k0 + first * x.G, x.G,   count,
                         first == 0, w.first + first * w.stride, w.stride,
                         &tile};
    over_tile<AddVariances, V, K, R>(p, len);
  }
  finish_scales<V, R>(tile, len, ridge, divisor, reciprocals);
}
