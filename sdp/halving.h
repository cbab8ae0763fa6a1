#pragma once

#include <sycl/ext/esimd.hpp>

// Halving reductions of the attention kernels. A power-of-two width is reduced by combining
// its first and second halves until one lane remains. Any other width N = P + R (P the largest
// power of two below N, R a power of two) halves its leading P lanes down to R, combines the
// trailing R lanes with them, and halves on: 96 -> 64 to 32, + 32, 16 ...; 80 -> 64 to 32 to 16,
// + 16, 8 ...; 48 -> 32 to 16, + 16, 8 ...; 40 -> 32 to 16 to 8, + 8, 4 ...
namespace halving {

namespace esimd = sycl::ext::esimd;

constexpr bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

constexpr int lower_pow2(int n) {
  int p = 1;
  while (p * 2 < n) p *= 2;
  return p;
}

// Halves a power-of-two vector down to WIDTH lanes.
template <int WIDTH, typename T, int N, typename Op>
esimd::simd<T, WIDTH> halve_to(esimd::simd<T, N> v, Op op) {
  static_assert(is_pow2(N) && N >= WIDTH);
  if constexpr (N == WIDTH) {
    return v;
  } else {
    esimd::simd<T, N / 2> lo = v.template select<N / 2, 1>(0);
    esimd::simd<T, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return halve_to<WIDTH>(esimd::simd<T, N / 2>(op(lo, hi)), op);
  }
}

template <typename T, int N, typename Op>
T reduce_by(esimd::simd<T, N> v, Op op) {
  if constexpr (is_pow2(N)) {
    esimd::simd<T, 1> one = halve_to<1>(v, op);
    return one[0];
  } else {
    constexpr int P = lower_pow2(N);
    constexpr int R = N - P;
    static_assert(is_pow2(R), "halving needs a power-of-two remainder");
    esimd::simd<T, P> lead = v.template select<P, 1>(0);
    esimd::simd<T, R> rest = v.template select<R, 1>(P);
    esimd::simd<T, R> folded = halve_to<R>(lead, op);
    return reduce_by(esimd::simd<T, R>(op(folded, rest)), op);
  }
}

struct add {
  template <typename V>
  V operator()(const V& a, const V& b) const {
    return a + b;
  }
};

// Lane-wise maximum; a NaN in `b` is taken, as a comparison-based maximum would.
struct maximum {
  template <typename V>
  V operator()(const V& a, const V& b) const {
    return esimd::merge(a, b, a > b);
  }
};

template <typename T, int N>
T sum(esimd::simd<T, N> v) {
  return reduce_by(v, add{});
}

template <typename T, int N>
T max(esimd::simd<T, N> v) {
  return reduce_by(v, maximum{});
}

}  // namespace halving
