// The kernels of one instruction set, from the templates of the three
// families.  Included inside the namespace of that instruction set (and
// inside its GCC target option), so it has no include guard and includes
// nothing itself; kernel_vectors.h and <algorithm>, <cfloat> come first.
//
//   V  the vector type (kernel_vectors.h, kernel_vectors_x86.h)
//   K  vectors of grid points per register tile of the moments
//   U  curves whose estimates are computed together
#include "kernel_moments.h"
#include "kernel_confidence.h"
#include "kernel_prediction.h"

template <class V, int K, int U>
const BandKernels& path_kernels() {
  static const BandKernels kernels = {
      &max_studentized_deviations<V, K>,
      &max_standardized_deviations<V, K, U>};
  return kernels;
}
