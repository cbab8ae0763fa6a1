#pragma once

// The fixed reduction orders of the attention kernels over the 8-bit cache. Each result depends
// on the order, so the trees are spelled out rather than left to a generic reduction.

#include <sycl/ext/esimd.hpp>

namespace fp8_reduce {

namespace esimd = sycl::ext::esimd;

// Halving tree: the upper half of the lanes is added onto the lower half until one lane is left.
template <typename T, int N>
inline T halving_sum(esimd::simd<T, N> v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    esimd::simd<T, N / 2> folded = v.template select<N / 2, 1>(0) + v.template select<N / 2, 1>(N / 2);
    return halving_sum<T, N / 2>(folded);
  }
}

template <typename T, int N>
inline T halving_max(esimd::simd<T, N> v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    esimd::simd<T, N / 2> folded =
        esimd::max(esimd::simd<T, N / 2>(v.template select<N / 2, 1>(0)),
                   esimd::simd<T, N / 2>(v.template select<N / 2, 1>(N / 2)));
    return halving_max<T, N / 2>(folded);
  }
}

// Sum of the HD products of a dot product. With N1 the largest power of two not above HD and
// N2 = HD - N1, the first N1 lanes are folded until N2 lanes remain, the N2 tail lanes are added
// lane by lane, and the rest is folded to one lane.
template <typename T, int HD>
inline T dot_sum(esimd::simd<T, HD> p) {
  static_assert(HD == 128 || HD == 96 || HD == 80 || HD == 64, "head sizes of the 8-bit cache kernels");
  if constexpr (HD == 128 || HD == 64) {
    return halving_sum<T, HD>(p);
  } else if constexpr (HD == 96) {
    esimd::simd<T, 32> lanes = p.template select<32, 1>(0) + p.template select<32, 1>(32);
    lanes += p.template select<32, 1>(64);
    return halving_sum<T, 32>(lanes);
  } else {
    esimd::simd<T, 32> lanes32 = p.template select<32, 1>(0) + p.template select<32, 1>(32);
    esimd::simd<T, 16> lanes = lanes32.template select<16, 1>(0) + lanes32.template select<16, 1>(16);
    lanes += p.template select<16, 1>(64);
    return halving_sum<T, 16>(lanes);
  }
}

}  // namespace fp8_reduce
