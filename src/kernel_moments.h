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
// The grid is cut into tiles (of kTile points here, of kPredictionTile
// points in the prediction kernel).  A register tile of K vectors of grid
// points times the block's R replicates is held in registers while the
// curves go by, once for the means and once more for V, so each loaded
// element of x serves every replicate.  The block's weights are read in
// place in the weight matrix (BlockWeights) and gathered into a WeightChunk
// on the stack, where they lie next to each other whatever the number of
// replicates:
//  * n <= kWholeWeights (1024): the weights are gathered whole, once per
//    block, and each register tile takes all the curves for its means and at
//    once for its sums of V, which find its part of x still in the cache;
//  * more curves: chunks of kWeightChunk (256) curves, small enough to stay
//    in the first-level cache next to the lines of x they meet.  The tile is
//    cut into strips of kTile points, and for each strip the curves go by
//    chunk after chunk, first all of them for the means, then all of them
//    again for V.  Each chunk is gathered by the first register tile of the
//    strip that takes it (in the slack of its additions, which wait on each
//    other) and read by the others, so it is gathered twice per strip.
//    Between chunks the sums wait in the tile (a double stored and loaded
//    again is the same double), and each register tile asks the cache for
//    the lines of x that the next one will read: without that, every
//    chunk's first pass down a column of x waited on memory, and 1000 x 1000
//    curves took twice the time.

constexpr int kTile = 64;  // grid points per tile, and per strip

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

// The block's weights for one chunk of curves [u0, u0 + count), all the
// curves when there are at most kWholeWeights, gathered curve by curve:
// w(r, u0 + i) at w[i * kBlock + r].
constexpr int kChunkCapacity =
    kWholeWeights > kWeightChunk ? kWholeWeights : kWeightChunk;

struct alignas(64) WeightChunk {
  double w[kChunkCapacity * kBlock];
};

// A chunk's weights as a register tile reads them: w(r, u0 + i) in place in
// the weight matrix at in_place[r + i * stride], and gathered at
// gathered[i * kBlock + r].  The first register tile of a sweep over the
// chunk reads them in place and gathers them as it goes (Gather), in the
// slack of its additions, which wait on each other; the others read the
// gathered copy.
struct ChunkWeights {
  const double* in_place;
  R_xlen_t stride;
  double* gathered;
};

// Asks the cache for the lines of the next register tile of Width doubles
// after p, at least the next line: a hint, no arithmetic.  (The address is
// computed as an integer, as it may lie past the end of x.)
template <int Width>
inline void prefetch_next(const double* p) {
#if defined(__GNUC__)
  constexpr int span = Width * 8 < 64 ? 64 : Width * 8;
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(p) + span;
  for (int line = 0; line < span; line += 64) {
    __builtin_prefetch(reinterpret_cast<const void*>(next + line));
  }
#else
  (void)p;
#endif
}

template <bool Gather>
inline double chunk_weight(const ChunkWeights& w, int i, int r) {
  if (!Gather) return w.gathered[i * kBlock + r];
  const double wi = w.in_place[r + i * w.stride];
  w.gathered[i * kBlock + r] = wi;
  return wi;
}

// Adds curves [u0, u0 + count), in order, to the weighted sums of the means
// of the first R replicates at tile points [j, j + K W), the tile starting
// at grid point k0.  The sums start from +0.0 at curve 0 and wait in
// tile.mean between chunks (a double stored and loaded again is the same
// double).
template <class V, int K, int R, bool Gather, bool Prefetch>
inline void add_chunk_means(const Curves& x, const ChunkWeights& w,
                            R_xlen_t u0, int count, R_xlen_t k0, int j,
                            const MomentRows& tile) {
  using T = typename V::type;
  constexpr int W = V::width;
  T mean[K][R];
  KESTROVA_UNROLL for (int i = 0; i < K; ++i) {
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      mean[i][r] = u0 == 0 ? V::zero() : V::load(tile.mean[r] + j + i * W);
    }
  }
  const R_xlen_t G = x.G;
  const double* xj = x.values + k0 + j + u0 * G;
  for (int u = 0; u < count; ++u) {
    const double* xu = xj + u * G;
    if (Prefetch) prefetch_next<K * W>(xu);
    T xv[K];
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) xv[i] = V::load(xu + i * W);
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      const T wr = V::broadcast(chunk_weight<Gather>(w, u, r));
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
template <class V, int K, int R, bool Gather, bool Prefetch>
inline void add_chunk_squares(const Curves& x, const ChunkWeights& w,
                              R_xlen_t u0, int count, R_xlen_t k0, int j,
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
  const R_xlen_t G = x.G;
  const double* xj = x.values + k0 + j + u0 * G;
  for (int u = 0; u < count; ++u) {
    const double* xu = xj + u * G;
    if (Prefetch) prefetch_next<K * W>(xu);
    T xv[K];
    KESTROVA_UNROLL for (int i = 0; i < K; ++i) xv[i] = V::load(xu + i * W);
    KESTROVA_UNROLL for (int r = 0; r < R; ++r) {
      const T wr = V::broadcast(chunk_weight<Gather>(w, u, r));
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

// What a sweep over a chunk adds at one register tile: its means, its sums
// of V, or (with a single chunk) its means and at once its sums of V.
struct Means {
  template <class V, int K, int R, bool Gather>
  static void add(const Curves& x, const ChunkWeights& w, R_xlen_t u0,
                  int count, R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_means<V, K, R, Gather, true>(x, w, u0, count, k0, j, tile);
  }
};

struct Squares {
  template <class V, int K, int R, bool Gather>
  static void add(const Curves& x, const ChunkWeights& w, R_xlen_t u0,
                  int count, R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_squares<V, K, R, Gather, true>(x, w, u0, count, k0, j, tile);
  }
};

struct MeansThenSquares {
  template <class V, int K, int R, bool Gather>
  static void add(const Curves& x, const ChunkWeights& w, R_xlen_t u0,
                  int count, R_xlen_t k0, int j, const MomentRows& tile) {
    add_chunk_means<V, K, R, Gather, false>(x, w, u0, count, k0, j, tile);
    add_chunk_squares<V, K, R, false, false>(x, w, u0, count, k0, j, tile);
  }
};

// One register tile of the sweep: the first one gathers the chunk's weights
// when asked to.
template <class Step, class V, int K, int R>
inline void add_register_tile(const Curves& x, const ChunkWeights& w,
                              R_xlen_t u0, int count, R_xlen_t k0, int j,
                              const MomentRows& tile, bool& gather) {
  if (gather) {
    Step::template add<V, K, R, true>(x, w, u0, count, k0, j, tile);
    gather = false;
  } else {
    Step::template add<V, K, R, false>(x, w, u0, count, k0, j, tile);
  }
}

// A sweep over one chunk of curves at every register tile of tile points
// [j0, j1): register tiles of K vectors while they fit, then single
// vectors, then single doubles.  Step (above) says what is added.
template <class Step, class V, int K, int R>
inline void sweep_chunk(const Curves& x, const ChunkWeights& w, R_xlen_t u0,
                        int count, R_xlen_t k0, int j0, int j1,
                        const MomentRows& tile, bool gather) {
  constexpr int step = K * V::width;
  static_assert(kTile % step == 0, "whole register tiles per tile");
  int j = j0;
  for (; j + step <= j1; j += step) {
    add_register_tile<Step, V, K, R>(x, w, u0, count, k0, j, tile, gather);
  }
  if (K > 1) {
    for (; j + V::width <= j1; j += V::width) {
      add_register_tile<Step, V, 1, R>(x, w, u0, count, k0, j, tile, gather);
    }
  }
  if (V::width > 1) {
    for (; j < j1; ++j) {
      add_register_tile<Step, Scalar, 1, R>(x, w, u0, count, k0, j, tile,
                                            gather);
    }
  }
}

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

// One pass over all curves for the strip [j0, j1) of the tile, chunk of
// kWeightChunk curves after chunk (their weights gathered per chunk), in
// the order of the curves.
template <class Pass, class V, int K, int R>
inline void sweep_chunks(const Curves& x, const BlockWeights& w,
                         WeightChunk& chunk, R_xlen_t k0, int j0, int j1,
                         const MomentRows& tile) {
  for (R_xlen_t u0 = 0; u0 < x.n; u0 += kWeightChunk) {
    const int count =
        static_cast<int>(std::min<R_xlen_t>(kWeightChunk, x.n - u0));
    const ChunkWeights weights = {w.first + u0 * w.stride, w.stride, chunk.w};
    sweep_chunk<Pass, V, K, R>(x, weights, u0, count, k0, j0, j1, tile, true);
  }
}

// The moments of the first R replicates of the block at grid points
// [k0, k0 + len) into `tile`; the kernels call it tile after tile from
// k0 = 0, with the same `chunk`.
//
// With at most kWholeWeights curves, the weights are gathered in the first
// tile only.  Otherwise strips of kTile points, chunk after chunk (see
// the top of this file).
template <class V, int K, int R>
inline void tile_moments(const Curves& x, const BlockWeights& w,
                         WeightChunk& chunk, R_xlen_t k0, int len,
                         double ridge, double divisor, bool reciprocals,
                         const MomentRows& tile) {
  if (x.n <= kWholeWeights) {
    const ChunkWeights weights = {w.first, w.stride, chunk.w};
    sweep_chunk<MeansThenSquares, V, K, R>(x, weights, 0, static_cast<int>(x.n),
                                           k0, 0, len, tile, k0 == 0);
  } else {
    for (int j0 = 0; j0 < len; j0 += kTile) {
      const int j1 = std::min(len, j0 + kTile);
      // every mean of the strip is complete before its squares begin
      sweep_chunks<Means, V, K, R>(x, w, chunk, k0, j0, j1, tile);
      sweep_chunks<Squares, V, K, R>(x, w, chunk, k0, j0, j1, tile);
    }
  }
  finish_scales<V, R>(tile, len, ridge, divisor, reciprocals);
}
