// The vector types the kernels are written for, and the portable one.
//
// A vector type V offers: a register type V::type of V::width doubles, and
// load, store, broadcast, add, sub, mul, div, sqrt, abs (each one IEEE double
// operation per lane), floor_at(ridge, s) = (ridge > s ? ridge : s),
// running_max(acc, t) = (t > acc ? t : acc), at_least_mask(a, t) (bit l set
// when lane l of a >= lane l of t) and max_of_lanes (for lanes that are never
// NaN).  Each lane carries its own grid point: vectors change how many grid
// points move together, never the order of any grid point's arithmetic.
//
// Scalar (one double) is the portable path's vector and also serves every
// path for the grid points left over after the last full vector.  The x86
// vectors are in kernel_vectors_x86.h.
#ifndef KESTROVA_KERNEL_VECTORS_H
#define KESTROVA_KERNEL_VECTORS_H

#include "band_kernels.h"

#include <cmath>
#include <cstdint>
#include <type_traits>  // std::is_same in the kernels

#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 8)
#define KESTROVA_UNROLL _Pragma("GCC unroll 16")
#else
#define KESTROVA_UNROLL
#endif

namespace kestrova {

struct Scalar {
  using type = double;
  static constexpr int width = 1;
  static type zero() { return 0.0; }
  static type load(const double* p) { return *p; }
  static void store(double* p, type v) { *p = v; }
  static type broadcast(double v) { return v; }
  static type add(type a, type b) { return a + b; }
  static type sub(type a, type b) { return a - b; }
  static type mul(type a, type b) { return a * b; }
  static type div(type a, type b) { return a / b; }
  static type sqrt(type a) { return std::sqrt(a); }
  static type abs(type a) { return std::fabs(a); }
  static type floor_at(type ridge, type s) { return ridge > s ? ridge : s; }
  static type running_max(type acc, type t) { return t > acc ? t : acc; }
  static unsigned at_least_mask(type a, type t) { return a >= t ? 1u : 0u; }
  static double max_of_lanes(type a) { return a; }
};

constexpr int kBlock = static_cast<int>(kReplicates);

// The running maximum shared by both statistics: a term enters only when it
// is greater, so NaN terms are skipped and the result is never NaN or
// negative.  The final value is the largest non-NaN term, or +0.0 when none
// is positive, whatever order the terms come in.
inline void running_max(double& max, double term) {
  if (term > max) max = term;
}

// Running maximum over the lanes of a vector of lane-wise running maxima.
// Every lane holds +0.0 or a positive number (never NaN), so the lanes may be
// combined in any order.
template <class V>
inline void running_max_of_lanes(double& max, typename V::type lanes) {
  running_max(max, V::max_of_lanes(lanes));
}

// Index of the lowest set bit of a nonzero mask.
inline int lowest_bit(std::uint64_t mask) {
#if defined(__GNUC__)
  return __builtin_ctzll(mask);
#else
  int bit = 0;
  while (!(mask & 1u)) {
    mask >>= 1;
    ++bit;
  }
  return bit;
#endif
}

}  // namespace kestrova

#endif
