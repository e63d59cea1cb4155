// Confidence statistic of a block of replicates:
//   max over k of |(mean_k - mu_k) / scale_k|,  scale_k with divisor n - 1.
// (Included inside the namespace of one instruction set.)
//
// Tile by tile, the moments (kernel_moments.h) are reduced into one vector
// of lane-wise running maxima per replicate (and one double for the grid
// points after the last full vector).  The lanes are combined at the end; as
// every lane holds +0.0 or a positive number, the result is the largest
// non-NaN term, or +0.0, just as the literal loop's running maximum over
// k = 0, 1, ..., G - 1.

template <class V, int K, int R>
inline void max_studentized_rows(const Curves& x, const double* mu,
                                 const BlockWeights& w, double ridge,
                                 double* maxima) {
  using T = typename V::type;
  T lanes[R];
  double tail[R];
  for (int r = 0; r < R; ++r) {
    lanes[r] = V::zero();
    tail[r] = 0.0;
  }
  const double divisor = static_cast<double>(x.n - 1);
  TileMoments tile;
  WeightChunk chunk;
  for (R_xlen_t k0 = 0; k0 < x.G; k0 += kTile) {
    const int len = static_cast<int>(std::min<R_xlen_t>(kTile, x.G - k0));
    tile_moments<V, K, R>(x, w, chunk, k0, len, ridge, divisor, false,
                          rows_of(tile));
    const double* mu_tile = mu + k0;
    for (int r = 0; r < R; ++r) {
      int j = 0;
      for (; j + V::width <= len; j += V::width) {
        const T term = V::abs(V::div(
            V::sub(V::load(tile.mean[r] + j), V::load(mu_tile + j)),
            V::load(tile.scale[r] + j)));
        lanes[r] = V::running_max(lanes[r], term);
      }
      for (; j < len; ++j) {
        running_max(tail[r],
                    std::fabs((tile.mean[r][j] - mu_tile[j]) / tile.scale[r][j]));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    double max = 0.0;
    running_max_of_lanes<V>(max, lanes[r]);
    running_max(max, tail[r]);
    maxima[r] = max;
  }
}

template <class V, int K>
void max_studentized_deviations(const Curves& x, const double* mu,
                                const BlockWeights& w, double ridge,
                                double* maxima) {
  switch (w.rows) {
    case 1: max_studentized_rows<V, K, 1>(x, mu, w, ridge, maxima); break;
    case 2: max_studentized_rows<V, K, 2>(x, mu, w, ridge, maxima); break;
    case 3: max_studentized_rows<V, K, 3>(x, mu, w, ridge, maxima); break;
    default: max_studentized_rows<V, K, 4>(x, mu, w, ridge, maxima);
  }
}
