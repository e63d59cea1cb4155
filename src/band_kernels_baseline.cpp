// The portable kernels (plain C++, one double at a time, with register
// tiles), and the choice of kernels for this processor.
#include "band_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

namespace kestrova {
namespace baseline {
#include "band_kernels_impl.h"
}  // namespace baseline

const BandKernels& baseline_kernels() {
  static const BandKernels kernels = {
      &baseline::weighted_moments<baseline::Scalar, 1>,
      &baseline::max_studentized_deviations<baseline::Scalar>,
      &baseline::max_standardized_deviations<baseline::Scalar, 2>};
  return kernels;
}

#if KESTROVA_X86_KERNELS
const BandKernels& x86_kernels();  // band_kernels_x86.cpp
#endif

const BandKernels& band_kernels() {
#if KESTROVA_X86_KERNELS
  static const BandKernels& chosen = x86_kernels();
  return chosen;
#else
  return baseline_kernels();
#endif
}

}  // namespace kestrova
