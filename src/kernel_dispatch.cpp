// The choice of kernels: the widest instruction set that both this build
// (KESTROVA_KERNEL_PATH) and this processor, with its operating system saving
// the wider registers, support.  Made once, on first use.
#include "band_kernels.h"

namespace kestrova {

namespace {

const BandKernels& widest_kernels() {
#if KESTROVA_X86_KERNELS
  __builtin_cpu_init();
#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
  if (__builtin_cpu_supports("avx512f")) return avx512_kernels();
#endif
  if (__builtin_cpu_supports("avx2")) return avx2_kernels();
#endif
  return baseline_kernels();
}

}  // namespace

const BandKernels& band_kernels() {
  static const BandKernels& chosen = widest_kernels();
  return chosen;
}

}  // namespace kestrova
