#pragma once

// Score soft-capping: softcap * tanh(score / softcap), with tanh formed from two base-2
// exponentials. Expanded inline into the soft-capped attention kernels only.

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include "includes/numeric_constants.h"

namespace {

namespace esimd = sycl::ext::esimd;

namespace gemma2_softcap {

// score / softcap is clamped before the exponentials so that large finite scores saturate at
// +-softcap instead of overflowing the exponentials into inf / inf = NaN. At these bounds tanh
// is 1 in the type's precision, and e^x * softcap stays far from overflow for any usual softcap.
// NaN is kept: the comparisons are false for it.
constexpr float float_clamp = 40.0f;
constexpr float half_clamp = 11.0f;

template <typename T, int N>
esimd::simd<T, N> clamp_keep_nan(esimd::simd<T, N> x, T bound) {
  esimd::simd<T, N> hi(bound);
  esimd::simd<T, N> lo(-bound);
  x = esimd::merge(hi, x, x > hi);
  x = esimd::merge(lo, x, x < lo);
  return x;
}

}  // namespace gemma2_softcap

// Float form, lane by lane: every step in float; d is multiplied by softcap before the
// division by the sum.
template <int N>
esimd::simd<float, N> attn_softcapping(esimd::simd<float, N> score, float softcap) {
  using namespace gemma2_softcap;
  esimd::simd<float, N> x = score / softcap;
  x = clamp_keep_nan<float, N>(x, float_clamp);
  esimd::simd<float, N> e_plus = esimd::exp2(x * numeric::log2e);
  esimd::simd<float, N> e_minus = esimd::exp2(x * numeric::neg_log2e);
  return ((e_plus - e_minus) * softcap) / (e_plus + e_minus);
}

// Half form, lane by lane: the division by softcap, the products with log2(e) and the final
// product with softcap are taken in float and rounded to half at once; the exponentials, their
// difference, sum and quotient are half arithmetic. The quotient comes before the product with
// softcap, so |result| never exceeds |softcap| rounded to half.
template <int N>
esimd::simd<sycl::half, N> attn_softcapping(esimd::simd<sycl::half, N> score, float softcap) {
  using namespace gemma2_softcap;
  using hvec = esimd::simd<sycl::half, N>;
  using fvec = esimd::simd<float, N>;
  hvec x(fvec(score) / softcap);
  x = clamp_keep_nan<sycl::half, N>(x, sycl::half(half_clamp));
  hvec minus_x(-x);
  hvec e_plus(esimd::exp2(hvec(fvec(x) * numeric::log2e)));
  hvec e_minus(esimd::exp2(hvec(fvec(minus_x) * numeric::log2e)));
  hvec ratio((e_plus - e_minus) / (e_plus + e_minus));
  return hvec(fvec(ratio) * softcap);
}

// Scalar forms: one lane of the vector forms, so that a key soft-capped alone and the same key
// soft-capped among 32 give identical values.
inline float attn_softcapping(float score, float softcap) {
  return attn_softcapping<1>(esimd::simd<float, 1>(score), softcap)[0];
}

inline sycl::half attn_softcapping(sycl::half score, float softcap) {
  return attn_softcapping<1>(esimd::simd<sycl::half, 1>(score), softcap)[0];
}

}  // namespace
