// The x86-64 kernels: the templates compiled once for AVX2 and once for
// AVX-512 through GCC's per-function target options.
#include "band_kernels.h"

#if KESTROVA_X86_KERNELS

#include <algorithm>
#include <cfloat>

#include "kernel_vectors_x86.h"

#pragma GCC push_options
#pragma GCC target("avx2")
namespace kestrova {
namespace avx2 {
#include "band_kernels_paths.h"
}  // namespace avx2
}  // namespace kestrova
#pragma GCC pop_options

#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace kestrova {
namespace avx512 {
#include "band_kernels_paths.h"
}  // namespace avx512
}  // namespace kestrova
#pragma GCC pop_options
#endif

namespace kestrova {

const BandKernels& avx2_kernels() { return avx2::path_kernels<avx2::Vec, 1, 2>(); }

#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
const BandKernels& avx512_kernels() {
  return avx512::path_kernels<avx512::Vec, 2, 4>();
}
#endif

}  // namespace kestrova

#endif
