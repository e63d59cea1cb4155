// The numerical kernels behind the two band statistics: their interface, and
// the instruction-set paths a build may contain.
//
// A kernel computes one block of up to kReplicates bootstrap replicates in
// one pass over the curves matrix, so that every element of the curves that
// is loaded serves all of them.  Kernels take plain pointers and R_xlen_t
// sizes and know nothing of R objects.  The confidence kernel works in a few
// KiB on the stack; the prediction kernel also keeps the moments of every
// grid point of the block's replicates in a Workspace of at most
// kWorkspaceLimit bytes, or, when that would not do, works tile by tile in a
// few KiB (somewhat slower).  KERNELS.md explains
// the layouts and why the results are the same bits as the literal loops.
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

// The weights of one block of replicates: w(r, u) = first[r + u * stride]
// for r < rows (1 to kReplicates).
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

// The prediction kernel's buffers for a block of `rows` replicates: mean,
// scale and inverse (1 / scale) hold replicate r's value at grid point k at
// r * G + k (rows * G doubles each); estimate holds the group maxima of the
// estimates, rows * (G + kEstimateSlack) doubles.
struct Workspace {
  double* mean;
  double* scale;
  double* inverse;
  double* estimate;
};
// The prediction kernels keep, for each of rows * U curve-replicate pairs,
// ceil(G / (kGroup * W)) vectors of W doubles: at most
// rows * (G * U / kGroup + U * W) <= rows * (G + 32) doubles, as
// U <= kGroup = 8 and U * W <= 32 on every path.
constexpr R_xlen_t kEstimateSlack = 64;

struct BandKernels {
  // maxima[r] = max over k of |(mean_k - mu[k]) / scale_k| for each replicate
  // r of the block, scale_k = max(sqrt(V_k / (n - 1)), ridge).
  void (*max_studentized_deviations)(const Curves& x, const double* mu,
                                     const BlockWeights& w, double ridge,
                                     double* maxima);
  // out[r + u * out_stride] = max over k of |(x(k, u) - mean_k) / scale_k|
  // for each replicate r of the block and curve u, scale_k =
  // max(sqrt(V_k), ridge); `work` is sized for w.rows replicates.
  void (*max_standardized_deviations)(const Curves& x, const BlockWeights& w,
                                      double ridge, const Workspace& work,
                                      double* out, R_xlen_t out_stride);
  // The same, tile by tile of grid points without a Workspace, for calls
  // whose Workspace would exceed kWorkspaceLimit bytes; `out` must hold +0.0
  // on entry (it carries each curve's running maximum from tile to tile).
  void (*max_standardized_deviations_by_tiles)(const Curves& x,
                                               const BlockWeights& w,
                                               double ridge, double* out,
                                               R_xlen_t out_stride);
};

// The largest prediction Workspace a call allocates, in bytes; larger calls
// use the tiled kernel.  A build may lower it (the tests build with 0 to run
// the tiled kernel on every case).
#ifndef KESTROVA_WORKSPACE_LIMIT
#define KESTROVA_WORKSPACE_LIMIT (64 * 1024 * 1024)
#endif
constexpr double kWorkspaceLimit = KESTROVA_WORKSPACE_LIMIT;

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
