// The numerical kernels behind the two band statistics, and the choice of
// the widest instruction set the processor offers for them.
//
// The kernels work on a block of kReplicates bootstrap replicates at once, so
// that every element of the curves matrix that is loaded serves all of them.
// They take plain pointers and R_xlen_t sizes and know nothing of R objects.
//
// Which vector paths a build contains is capped at compile time with
// -DKESTROVA_KERNEL_PATH=KESTROVA_PATH_BASELINE (portable C++ only),
// KESTROVA_PATH_AVX2 or KESTROVA_PATH_AVX512 (the default, where the compiler
// supports it).  The tests build the package with each cap, so every path is
// checked bit for bit on the machine that runs them.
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

// Buffers of one call, allocated once before the replicate loop.  The first
// three hold kReplicates rows of G doubles, replicate r's at offset r * G.
struct Workspace {
  double* mean;      // weighted mean at every grid point
  double* scale;     // floored scale at every grid point
  double* inverse;   // 1 / scale (prediction only)
  double* estimate;  // group maxima of estimated terms (prediction only),
                     // kReplicates * (G + kEstimateSlack) doubles
};
// The prediction kernels keep, for each of kReplicates * U curve-replicate
// pairs, ceil(G / (kGroup * W)) vectors of W doubles: at most
// kReplicates * (G * U / kGroup + U * W) <= kReplicates * (G + 32) doubles,
// as U <= kGroup = 8 and U * W <= 32 on every path.
constexpr R_xlen_t kEstimateSlack = 64;

struct BandKernels {
  // Weighted means and floored scales of the first `rows` (1 to
  // kReplicates) replicates of a block.  `weights` holds the block's weights
  // gathered curve by curve: w(r, u) at weights[u * kReplicates + r].  A
  // divisor of 0 means "do not divide".
  void (*weighted_moments)(const double* x, R_xlen_t G, R_xlen_t n,
                           const double* weights, R_xlen_t rows, double ridge,
                           double divisor, const Workspace& work);
  // max over k of |(mean[k] - mu[k]) / scale[k]| for the first `rows`
  // replicates of the block, written to maxima[0 .. rows - 1].
  void (*max_studentized_deviations)(const double* mu, R_xlen_t G,
                                     R_xlen_t rows, const Workspace& work,
                                     double* maxima);
  // max over k of |(x(k, u) - mean[k]) / scale[k]| for each curve u and the
  // first `rows` replicates of the block, written to out[r + u * stride].
  void (*max_standardized_deviations)(const double* x, R_xlen_t G, R_xlen_t n,
                                      double ridge, const Workspace& work,
                                      R_xlen_t rows, double* out,
                                      R_xlen_t stride);
};

// The kernels of one instruction set; each is defined in its own file.
const BandKernels& baseline_kernels();
#if KESTROVA_X86_KERNELS
const BandKernels& avx2_kernels();
#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
const BandKernels& avx512_kernels();
#endif
#endif

// The widest kernels this processor runs, chosen once.
const BandKernels& band_kernels();

}  // namespace kestrova

#endif
