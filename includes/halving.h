#pragma once

// Halving reductions of the attention kernels: the upper half of the vector is combined
// element-wise with the lower half until one element remains, so the pairing of the terms is
// fixed (i with i + N/2 at every level), in the vector's own element type. The kernels' results
// depend on this order, so the tree is spelled out rather than left to a generic reduction.

#include <sycl/ext/esimd.hpp>

template <typename T, int N>
inline T halving_sum(const sycl::ext::esimd::simd<T, N>& v) {
  static_assert((N & (N - 1)) == 0, "halving reductions need a power-of-two length");
  if constexpr (N == 1) {
    return v[0];
  } else {
    sycl::ext::esimd::simd<T, N / 2> half_sum(v.template select<N / 2, 1>(0) + v.template select<N / 2, 1>(N / 2));
    return halving_sum<T, N / 2>(half_sum);
  }
}

template <typename T, int N>
inline T halving_max(const sycl::ext::esimd::simd<T, N>& v) {
  static_assert((N & (N - 1)) == 0, "halving reductions need a power-of-two length");
  if constexpr (N == 1) {
    return v[0];
  } else {
    sycl::ext::esimd::simd<T, N / 2> lo(v.template select<N / 2, 1>(0));
    sycl::ext::esimd::simd<T, N / 2> hi(v.template select<N / 2, 1>(N / 2));
    return halving_max<T, N / 2>(sycl::ext::esimd::max(lo, hi));
  }
}
