// The numerical kernels behind the two band statistics: their interface, and
// the instruction-set paths a build may contain.
//
// A kernel computes one block of up to kReplicates bootstrap replicates in
// one pass over the curves matrix, so that every element of the curves that
// is loaded serves all of them.  Kernels take plain pointers and R_xlen_t
// sizes and know nothing of R objects.  Both work tile by tile of grid
// points, and gather the weights chunk by chunk of curves, in buffers of
// constant size on the stack (38 KiB for the confidence kernel, at most
// 89 KiB for the prediction kernel), whatever the grid, the number of curves
// or of replicates.  KERNELS.md explains the layouts and why the results are
// the same bits as the literal loops.
//
// Which vector paths a build contains is capped at compile time with
// -DKESTROVA_KERNEL_PATH=KESTROVA_PATH_BASELINE (portable C++ only),
// KESTROVA_PATH_AVX2 or KESTROVA_PATH_AVX512 (the default, where the compiler
// supports it).  The tests build the package with each cap, so every path the
// processor runs is checked bit for bit.
#ifndef KESTROVA_BAND_KERNELS_H
#define KESTROVA_BAND_KERNELS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP  // keep R's short macro names out of the C++ headers
#endif
#include <Rinternals.h>

#define KESTROVA_PATH_BASELINE 1
#define KESTROVA_PATH_AVX2 2
#define KESTROVA_PATH_AVX512 3

#ifndef KESTROVA_KERNEL_PATH
#define KESTROVA_KERNEL_PATH KESTROVA_PATH_AVX512
#endif

// The x86-64 paths use GCC's per-function target options and run-time CPU
// detection; other compilers and processors build the portable path only.
// Not on Windows, where GCC does not align the stack for spilled 32- and
// 64-byte vectors.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    !defined(_WIN32) && __GNUC__ >= 8 &&                                  \
    KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX2
#define KESTROVA_X86_KERNELS 1
#else
#define KESTROVA_X86_KERNELS 0
#endif

namespace kestrova {

// Replicates computed together in one pass over the curves matrix.
constexpr R_xlen_t kReplicates = 4;

// The weights of one block of replicates, in place in the weight matrix:
// w(r, u) = first[r + u * stride] for r < rows (1 to kReplicates), stride
// the number of replicates B.  The kernels gather them (kWholeWeights,
// kWeightChunk below).
struct BlockWeights {
  const double* first;
  R_xlen_t stride;
  R_xlen_t rows;
};

// The curves: x(k, u) = values[k + u * G], G grid points, n curves.
struct Curves {
  const double* values;
  R_xlen_t G;
  R_xlen_t n;
};

struct BandKernels {
  // maxima[r] = max over k of |(mean_k - mu[k]) / scale_k| for each replicate
  // r of the block, scale_k = max(sqrt(V_k / (n - 1)), ridge).
  void (*max_studentized_deviations)(const Curves& x, const double* mu,
                                     const BlockWeights& w, double ridge,
                                     double* maxima);
  // out[r + u * out_stride] = max over k of |(x(k, u) - mean_k) / scale_k|
  // for each replicate r of the block and curve u, scale_k =
  // max(sqrt(V_k), ridge), tile by tile of grid points; `out` must hold
  // +0.0 on entry (it carries each curve's running maximum from tile to
  // tile).
  void (*max_standardized_deviations)(const Curves& x, const BlockWeights& w,
                                      double ridge, double* out,
                                      R_xlen_t out_stride);
};

// Grid points per tile of the prediction kernel, a multiple of 64 and at
// most 512 (a tile holds at most 64 groups of the portable path).  A build
// may change it (the tests build with 64 to cross many tile boundaries on
// short grids).
#ifndef KESTROVA_PREDICTION_TILE
#define KESTROVA_PREDICTION_TILE 512
#endif
constexpr int kPredictionTile = KESTROVA_PREDICTION_TILE;

// The gathered weights (kernel_moments.h): with at most kWholeWeights curves,
// a block's weights are gathered whole, once; with more, chunk by chunk of
// kWeightChunk curves.  Either way at most 1024 curves of kReplicates
// doubles, 32 KiB on the stack.  A build may change both (the tests build
// with 16 and 8 to cross many chunk boundaries with few curves).
#ifndef KESTROVA_WHOLE_WEIGHTS
#define KESTROVA_WHOLE_WEIGHTS 1024
#endif
#ifndef KESTROVA_WEIGHT_CHUNK
#define KESTROVA_WEIGHT_CHUNK 256
#endif
constexpr int kWholeWeights = KESTROVA_WHOLE_WEIGHTS;
constexpr int kWeightChunk = KESTROVA_WEIGHT_CHUNK;

// The kernels of one instruction set (band_kernels_baseline.cpp and
// band_kernels_x86.cpp).
const BandKernels& baseline_kernels();
#if KESTROVA_X86_KERNELS
const BandKernels& avx2_kernels();
#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
const BandKernels& avx512_kernels();
#endif
#endif

// The widest kernels this processor runs, chosen once (kernel_dispatch.cpp).
const BandKernels& band_kernels();

}  // namespace kestrova

#endif
