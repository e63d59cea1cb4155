// The x86-64 vectors: AVX2 (4 doubles) and AVX-512 (8 doubles), each
// compiled under its own GCC target option, so the rest of the library keeps
// the compiler's default target.  Contraction into fused multiply-add stays
// off (-ffp-contract=off), so these give the same bits as Scalar.
#ifndef KESTROVA_KERNEL_VECTORS_X86_H
#define KESTROVA_KERNEL_VECTORS_X86_H

#include "kernel_vectors.h"

#if KESTROVA_X86_KERNELS

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2")
namespace kestrova {
namespace avx2 {

struct Vec {
  using type = __m256d;
  static constexpr int width = 4;
  static type zero() { return _mm256_setzero_pd(); }
  static type load(const double* p) { return _mm256_loadu_pd(p); }
  static void store(double* p, type v) { _mm256_storeu_pd(p, v); }
  static type broadcast(double v) { return _mm256_set1_pd(v); }
  static type add(type a, type b) { return _mm256_add_pd(a, b); }
  static type sub(type a, type b) { return _mm256_sub_pd(a, b); }
  static type mul(type a, type b) { return _mm256_mul_pd(a, b); }
  static type div(type a, type b) { return _mm256_div_pd(a, b); }
  static type sqrt(type a) { return _mm256_sqrt_pd(a); }
  static type abs(type a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
  // vmaxpd returns its first operand when it is greater, else the second
  // (also when either is NaN).
  static type floor_at(type ridge, type s) { return _mm256_max_pd(ridge, s); }
  static type running_max(type acc, type t) { return _mm256_max_pd(t, acc); }
  static unsigned at_least_mask(type a, type t) {
    return static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_cmp_pd(a, t, _CMP_GE_OQ)));
  }
  static double max_of_lanes(type a) {
    const __m128d half =
        _mm_max_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
  }
};

}  // namespace avx2
}  // namespace kestrova
#pragma GCC pop_options

#if KESTROVA_KERNEL_PATH >= KESTROVA_PATH_AVX512
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace kestrova {
namespace avx512 {

struct Vec {
  using type = __m512d;
  static constexpr int width = 8;
  static type zero() { return _mm512_setzero_pd(); }
  static type load(const double* p) { return _mm512_loadu_pd(p); }
  static void store(double* p, type v) { _mm512_storeu_pd(p, v); }
  static type broadcast(double v) { return _mm512_set1_pd(v); }
  static type add(type a, type b) { return _mm512_add_pd(a, b); }
  static type sub(type a, type b) { return _mm512_sub_pd(a, b); }
  static type mul(type a, type b) { return _mm512_mul_pd(a, b); }
  static type div(type a, type b) { return _mm512_div_pd(a, b); }
  static type sqrt(type a) { return _mm512_sqrt_pd(a); }
  static type abs(type a) {
    const __m512i magnitude = _mm512_set1_epi64(INT64_MAX);
    return _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(a), magnitude));
  }
  static type floor_at(type ridge, type s) { return _mm512_max_pd(ridge, s); }
  static type running_max(type acc, type t) { return _mm512_max_pd(t, acc); }
  static unsigned at_least_mask(type a, type t) {
    return _mm512_cmp_pd_mask(a, t, _CMP_GE_OQ);
  }
  static double max_of_lanes(type a) {
    const __m256d quarter = _mm256_max_pd(_mm512_castpd512_pd256(a),
                                          _mm512_extractf64x4_pd(a, 1));
    const __m128d half = _mm_max_pd(_mm256_castpd256_pd128(quarter),
                                    _mm256_extractf128_pd(quarter, 1));
    return _mm_cvtsd_f64(_mm_max_sd(half, _mm_unpackhi_pd(half, half)));
  }
};

}  // namespace avx512
}  // namespace kestrova
#pragma GCC pop_options
#endif

#endif  // KESTROVA_X86_KERNELS

#endif
