#pragma once

// The fixed order of the dot-product sums of the attention kernels over the 8-bit cache. Each
// result depends on the order, so the tree is spelled out rather than left to a generic reduction.

#include <sycl/ext/esimd.hpp>

#include "includes/halving.h"

namespace fp8_reduce {

namespace esimd = sycl::ext::esimd;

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
