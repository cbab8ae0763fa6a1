#pragma once

#include <sycl/ext/esimd.hpp>

#include <type_traits>

#include "includes/numeric_constants.h"

// Weights of the blocked kernels' online softmax: 2^(x * log2(e)) for x in IT (a score minus the
// running maximum, or the old maximum minus the new one). The product is formed in single
// precision and, for half, rounded to half before the half exponential.
namespace kernels {

template <typename IT, int N>
inline sycl::ext::esimd::simd<IT, N> vec_weights(sycl::ext::esimd::simd<IT, N> x) {
  namespace esimd = sycl::ext::esimd;
  const esimd::simd<float, N> scaled = esimd::simd<float, N>(x) * numeric::log2e;
  if constexpr (std::is_same_v<IT, float>) {
    return esimd::exp2(scaled);
  } else {
    const esimd::simd<IT, N> rounded = scaled;
    return esimd::simd<IT, N>(esimd::exp2(esimd::simd<float, N>(rounded)));
  }
}

template <typename IT>
inline IT vec_weight(IT x) {
  sycl::ext::esimd::simd<IT, 1> v = x;
  return vec_weights<IT, 1>(v)[0];
}

}  // namespace kernels
