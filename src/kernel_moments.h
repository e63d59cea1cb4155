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
// The grid is cut into tiles of kTile points.  Within a tile, a register
// tile of K vectors of grid points times the block's R replicates is held in
// registers while all the curves go by, once for the means and once more for
// V, so each loaded element of x serves every replicate, and the second pass
// finds in the cache what the first one loaded.  The block's weights come
// gathered curve by curve (BlockWeights, stride kReplicates), so they lie
// next to each other whatever the number of replicates.

constexpr int kTile = 64;  // grid points per tile

// The moments of one tile of grid points [k0, k0 + len), len <= kTile:
// replicate r's at grid point k0 + j are mean[r][j] and scale[r][j] (which
// holds the partial sums of V while they are added up), and, for the
// prediction statistic, inverse[r][j] = 1 / scale[r][j].
struct TileMoments {
  double mean[kBlock][kTile];
  double scale[kBlock][kTile];
  double inverse[kBlock][kTile];
};

// Where the moments of a tile go: replicate r's at tile point j are
// mean[r][j], scale[r][j] and inverse[r][j], in a TileMoments or, for the
// prediction kernel, in its longer PredictionTile (kernel_prediction.h).
struct MomentRows {
  double* mean[kBlock];
  double* scale[kBlock];
  double* inverse[kBlock];
};

// The rows of any tile that holds mean, scale and inverse arrays of kBlock
// rows (TileMoments here, the prediction kernel's tile).
template <class Tile>
inline MomentRows rows_of(Tile& tile) {
  MomentRows rows;
  for (int r = 0; r < kBlock; ++r) {
    rows.mean[r] = tile.mean[r];
    rows.scale[r] = tile.scale[r];
    rows.inverse[r] = tile.inverse[r];
  }
  return rows;
}

// The block's weights for one chunk of at most kWeightChunk curves,
// gathered curve by curve: w(r, first_curve + i) at w[i * kBlock + r].  The
// rows lie next to each other whatever the number of replicates, and the
// chunk stays in the first-level cache while the register tiles of a grid
// tile go by.  first_curve is -1 until a chunk is gathered.
struct alignas(64) WeightChunk {
  double w[kWeightChunk * kBlock];
  R_xlen_t first_curve = -1;
};

// The weights of the first R replicates for curves [u0, u0 + count), from
// the weight matrix (BlockWeights, in place) into `chunk`, unless `chunk`
// already holds them.
template <int R>
inline const double* chunk_weights(const BlockWeights& w, R_xlen_t u0,
                                   int count, WeightChunk& chunk) {
  if (chunk.first_curve != u0) {
    for (int i = 0; i < count; ++i) {
      const double* wu = w.first + (u0 + i) * w.stride;
      KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
        chunk.w[i * kBlock + r] = wu[r];
      }
    }
    chunk.first_curve = u0;
  }
  return chunk.w;
}

// Adds curves [u0, u0 + count), in order, to the weighted sums of the means
// of the first R replicates at tile points [j, j + K W), the tile starting
// at grid point k0; `w` holds the chunk's gathered weights.  The sums start
// from +0.0 at curve 0 and wait in tile.mean between chunks (a double
// stored and loaded again is the same double).
template <class V, int K, int R>
inline void add_chunk_means(const Curves& x, const double* w, R_xlen_t u0,
                            int count, R_xlen_t k0, int j,
                            const MomentRows& tile) {
  using T = typename V::type;
  constexpr int W = V::width;
  T mean[K][R];
  KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      mean[i][r] = u0 == 0 ? V::zero() : V::load(tile.mean[r] + j + i * W);
    }
  }
  const double* xj = x.values + k0 + j + u0 * x.G;
  for (int u = 0; u < count; ++u) {
    const double* xu = xj + u * x.G;
    const double* wu = w + u * kBlock;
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
      V::store(tile.mean[r] + j + i * W, mean[i][r]);
    }
  }
}

// Adds curves [u0, u0 + count), in order, to the sums of V, (w d) d with
// d = x - mean, of the first R replicates at tile points [j, j + K W), with
// the finished means in tile.mean.  The sums start from +0.0 at curve 0
// and wait in tile.scale between chunks.
template <class V, int K, int R>
inline void add_chunk_squares(const Curves& x, const double* w, R_xlen_t u0,
                              int count, R_xlen_t k0, int j,
                              const MomentRows& tile) {
  using T = typename V::type;
  constexpr int W = V::width;
  T mean[K][R];
  T var[K][R];
  KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      mean[i][r] = V::load(tile.mean[r] + j + i * W);
      var[i][r] = u0 == 0 ? V::zero() : V::load(tile.scale[r] + j + i * W);
    }
  }
  const double* xj = x.values + k0 + j + u0 * x.G;
  for (int u = 0; u < count; ++u) {
    const double* xu = xj + u * x.G;
    const double* wu = w + u * kBlock;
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
      V::store(tile.scale[r] + j + i * W, var[i][r]);
    }
  }
}

// One chunk of curves at every register tile of tile points [0, len):
// register tiles of K vectors while they fit, then single vectors, then
// single doubles.  Step (Means, Squares or MeansThenSquares below) says what
// is added.
template <class Step, class V, int K, int R>
inline void add_chunk(const Curves& x, const double* w, R_xlen_t u0,
                      int count, R_xlen_t k0, int len,
                      const MomentRows& tile) {
  constexpr int step = K * V::width;
  static_assert(kTile % step == 0, "whole register tiles per tile");
  int j = 0;
  for (; j + step <= len; j += step) {
    Step::template add<V, K, R>(x, w, u0, count, k0, j, tile);
  }
  if (K > 1) {
    for (; j + V::width <= len; j += V::width) {
      Step::template add<V, 1, R>(x, w, u0, count, k0, j, tile);
    }
  }
  if (V::width > 1) {
    for (; j < len; ++j) {
      Step::template add<Scalar, 1, R>(x, w, u0, count, k0, j, tile);
    }
  }
}

struct Means {
  template <class V, int K, int R>
  static void add(const Curves& x, const double* w, R_xlen_t u0, int count,
                  R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_means<V, K, R>(x, w, u0, count, k0, j, tile);
  }
};

struct Squares {
  template <class V, int K, int R>
  static void add(const Curves& x, const double* w, R_xlen_t u0, int count,
                  R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_squares<V, K, R>(x, w, u0, count, k0, j, tile);
  }
};

// All the curves in one chunk: the means of a register tile, and at once
// its sums of V.
struct MeansThenSquares {
  template <class V, int K, int R>
  static void add(const Curves& x, const double* w, R_xlen_t u0, int count,
                  R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_means<V, K, R>(x, w, u0, count, k0, j, tile);
    add_chunk_squares<V, K, R>(x, w, u0, count, k0, j, tile);
  }
};

// The floored scales (and, if asked, their reciprocals) of tile points
// [0, len) from the sums of V.
template <class V, int R>
inline void finish_scales(const MomentRows& tile, int len, double ridge,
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
// [k0, k0 + len) into `tile`.  The curves go by chunk after chunk of
// kWeightChunk, first all of them for the means, then all of them again for
// V; each chunk's weights are gathered into `chunk` and serve every
// register tile of the grid tile.  With a single chunk (n <= kWeightChunk)
// its weights are gathered once per block, and each register tile takes
// its means and then its sums of V, while its part of x is still in the
// first-level cache.
template <class V, int K, int R>
inline void tile_moments(const Curves& x, const BlockWeights& w,
                         WeightChunk& chunk, R_xlen_t k0, int len,
                         double ridge, double divisor, bool reciprocals,
                         const MomentRows& tile) {
  if (x.n <= kWeightChunk) {
    const int count = static_cast<int>(x.n);
    const double* wc = chunk_weights<R>(w, 0, count, chunk);
    add_chunk<MeansThenSquares, V, K, R>(x, wc, 0, count, k0, len, tile);
  } else {
    for (R_xlen_t u0 = 0; u0 < x.n; u0 += kWeightChunk) {
      const int count =
          static_cast<int>(std::min<R_xlen_t>(kWeightChunk, x.n - u0));
      const double* wc = chunk_weights<R>(w, u0, count, chunk);
      add_chunk<Means, V, K, R>(x, wc, u0, count, k0, len, tile);
    }
    for (R_xlen_t u0 = 0; u0 < x.n; u0 += kWeightChunk) {
      const int count =
          static_cast<int>(std::min<R_xlen_t>(kWeightChunk, x.n - u0));
      const double* wc = chunk_weights<R>(w, u0, count, chunk);
      add_chunk<Squares, V, K, R>(x, wc, u0, count, k0, len, tile);
    }
  }
  finish_scales<V, R>(tile, len, ridge, divisor, reciprocals);
}
