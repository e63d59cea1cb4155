// The portable kernels: plain C++, one double at a time, with register tiles.
#include "band_kernels.h"

#include <algorithm>
#include <cfloat>

#include "kernel_vectors.h"

namespace kestrova {
namespace baseline {
#include "band_kernels_paths.h"
}  // namespace baseline

const BandKernels& baseline_kernels() {
  return baseline::path_kernels<Scalar, 1, 2>();
}

}  // namespace kestrova
