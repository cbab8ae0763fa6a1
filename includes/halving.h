#pragma once

// Halving reductions of the attention kernels, in the vector's own element type. A power-of-two
// width is reduced by combining its first and second halves lane by lane (lane i with lane i + N/2)
// until one lane remains. Any other width N = P + R (P the largest power of two below N, R a power
// of two) halves its leading P lanes down to R, combines the trailing R lanes with them, and halves
// on: 96 -> 64 to 32, + 32, 16 ...; 80 -> 64 to 32 to 16, + 16, 8 ...; 48 -> 32 to 16, + 16, 8 ...;
// 40 -> 32 to 16 to 8, + 8, 4 ... The kernels' results depend on this order, so the tree is spelled
// out rather than left to a generic reduction.
//
// The two maxima differ where a lane holds a NaN, and are named by that rule:
// - max_num, the device's lane-wise maximum (IEEE maxNum): a NaN meeting a number gives the number.
// - max_unordered_second, a > b ? a : b with a from the lower and b from the upper half: an
//   unordered pair (a NaN on either side) gives b, so a NaN of the upper half is kept and one of
//   the lower half is dropped. Equal lanes give b too, which shows only for signed zeros.

#include <sycl/ext/esimd.hpp>

namespace halving {

namespace esimd = sycl::ext::esimd;

constexpr bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

constexpr int lower_pow2(int n) {
  int p = 1;
  while (p * 2 < n) p *= 2;
  return p;
}

// The trees run inside the kernels' innermost loops (one per key in the decode kernels): they are
// inlined whole, so their levels stay in registers instead of passing through calls.
#define HALVING_INLINE [[gnu::always_inline]] inline

// The lane-wise steps of the trees.
struct add {
  template <typename V>
  HALVING_INLINE V operator()(const V& a, const V& b) const {
    return a + b;
  }
};

struct lanes_max_num {
  template <typename V>
  HALVING_INLINE V operator()(const V& a, const V& b) const {
    return esimd::max(a, b);
  }
};

struct lanes_max_unordered_second {
  template <typename V>
  HALVING_INLINE V operator()(const V& a, const V& b) const {
    return esimd::merge(a, b, a > b);
  }
};

// Halves a power-of-two vector down to WIDTH lanes.
template <int WIDTH, typename T, int N, typename Op>
HALVING_INLINE esimd::simd<T, WIDTH> halve_to(esimd::simd<T, N> v, Op op) {
  static_assert(is_pow2(N) && N >= WIDTH);
  if constexpr (N == WIDTH) {
    return v;
  } else {
    esimd::simd<T, N / 2> lo = v.template select<N / 2, 1>(0);
    esimd::simd<T, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return halving::halve_to<WIDTH>(esimd::simd<T, N / 2>(op(lo, hi)), op);
  }
}

template <typename T, int N, typename Op>
HALVING_INLINE T reduce(esimd::simd<T, N> v, Op op) {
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
    return halving::reduce(esimd::simd<T, R>(op(folded, rest)), op);
  }
}

// ROWS rows of a power-of-two width W, row-major, each halved on its own (lane c of a row with lane
// c + W/2 ...), all rows at once: lane r of the result is the reduction of row r.
template <int ROWS, int W, typename T, typename Op>
HALVING_INLINE esimd::simd<T, ROWS> reduce_rows(esimd::simd<T, ROWS * W> v, Op op) {
  static_assert(is_pow2(W));
  if constexpr (W == 1) {
    return v;
  } else {
    const esimd::simd<T, ROWS * W / 2> lo = v.template replicate_vs_w_hs<ROWS, W, W / 2, 1>(0);
    const esimd::simd<T, ROWS * W / 2> hi = v.template replicate_vs_w_hs<ROWS, W, W / 2, 1>(W / 2);
    return halving::reduce_rows<ROWS, W / 2>(esimd::simd<T, ROWS * W / 2>(op(lo, hi)), op);
  }
}

template <typename T, int N>
HALVING_INLINE T sum(esimd::simd<T, N> v) {
  return halving::reduce(v, add{});
}

template <typename T, int N>
HALVING_INLINE T max_num(esimd::simd<T, N> v) {
  return halving::reduce(v, lanes_max_num{});
}

template <typename T, int N>
HALVING_INLINE T max_unordered_second(esimd::simd<T, N> v) {
  return halving::reduce(v, lanes_max_unordered_second{});
}

#undef HALVING_INLINE

}  // namespace halving
