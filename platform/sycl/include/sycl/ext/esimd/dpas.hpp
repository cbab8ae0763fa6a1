// The matrix engine's multiply-accumulate, dpas, for fp16 operands.
//
// With systolic depth 8 one operation reduces over K = 16 fp16 values (eight
// steps of two fp16 per 32-bit lane). E = the execution size (8 or 16).
// - A: RepeatCount x 16 fp16, row-major, element (i, k) at 16 i + k.
// - B: 16 x E fp16 in pair form, element (k, n) at (k / 2) * 2E + 2n + k % 2:
//   32-bit lane (p, n) holds rows 2p and 2p + 1 of column n in its low and high half.
// - C and the result: RepeatCount x E, row-major, fp32.
// result(i, n) = C(i, n) + A(i, 0) B(0, n) + ... + A(i, 15) B(15, n), added in
// this order in fp32 starting from C; every product of two fp16 is exact in
// fp32. So a chain of dpas over consecutive K slices equals one fp32 sum over
// the whole reduction in ascending order.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/ext/esimd/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace esimd {
namespace detail {

template <int SystolicDepth, int RepeatCount, class T, class CT, class BT, class AT, int E, bool HasC, int CN>
inline simd<T, RepeatCount * E> dpas_impl(const CT* c, const BT* b, const AT* a) {
  static_assert(SystolicDepth == 8, "only systolic depth 8 is supported");
  static_assert(RepeatCount >= 1 && RepeatCount <= 8, "repeat count must be 1 to 8");
  static_assert(E == 8 || E == 16, "execution size must be 8 or 16");
  static_assert(std::is_same_v<BT, half> && std::is_same_v<AT, half>, "dpas operands must be fp16");
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, half>, "dpas result must be fp32 or fp16");
  constexpr int K = 2 * SystolicDepth;
  constexpr int M = RepeatCount;

  alignas(64) float af[M * K];
  alignas(64) float bf[K * E];  // B row-major: bf[k * E + n]
  convert_n<float, half, M * K>(a, af);
  // Widen B as stored, then split every pair into its even and odd row.
  typedef float v8 __attribute__((vector_size(32)));
  typedef int i8 __attribute__((vector_size(32)));
  alignas(64) float bp[K * E];
  convert_n<float, half, K * E>(b, bp);
  for (int p = 0; p < K / 2; ++p)
    for (int j = 0; j < E / 8; ++j) {
      v8 lo, hi;
      __builtin_memcpy(&lo, bp + p * 2 * E + 16 * j, sizeof lo);
      __builtin_memcpy(&hi, bp + p * 2 * E + 16 * j + 8, sizeof hi);
#if defined(__clang__)
      const v8 even = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
      const v8 odd = __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15);
#else
      const v8 even = __builtin_shuffle(lo, hi, i8{0, 2, 4, 6, 8, 10, 12, 14});
      const v8 odd = __builtin_shuffle(lo, hi, i8{1, 3, 5, 7, 9, 11, 13, 15});
#endif
      __builtin_memcpy(bf + (2 * p) * E + 8 * j, &even, sizeof even);
      __builtin_memcpy(bf + (2 * p + 1) * E + 8 * j, &odd, sizeof odd);
    }
  // Eight-lane vector registers (GCC vector types, lowered to whatever the
  // target has). Every (i, n) adds its products in ascending k; the rows form
  // independent chains.
  constexpr int V = E / 8;
  v8 accv[M][V];
  if constexpr (HasC) {
    static_assert(CN == M * E, "accumulator size must be RepeatCount x execution size");
    alignas(64) float c32[M * E];
    convert_n<float, CT, M * E>(c, c32);
    copy_bytes<sizeof accv>(accv, c32);
  } else {
    for (int i = 0; i < M; ++i)
      for (int j = 0; j < V; ++j) accv[i][j] = v8{};
  }
  // One eight-column slice at a time keeps its M accumulators in registers.
  for (int j = 0; j < V; ++j)
    for (int k = 0; k < K; ++k) {
      v8 bk;
      __builtin_memcpy(&bk, bf + k * E + 8 * j, sizeof bk);
      for (int i = 0; i < M; ++i) accv[i][j] += af[i * K + k] * bk;
    }
  alignas(64) float acc[M * E];
  copy_bytes<sizeof acc>(acc, accv);
  return from_work<T, M * E>(acc);
}

}  // namespace detail

template <int SystolicDepth, int RepeatCount, class T, class CT, class BT, class AT, int N, int BN, int AN>
inline simd<T, N> dpas(const simd<CT, N>& C, const simd<BT, BN>& B, const simd<AT, AN>& A) {
  static_assert(AN == RepeatCount * 2 * SystolicDepth, "A must be RepeatCount x 16 fp16");
  static_assert(BN % (2 * SystolicDepth) == 0, "B must be 16 x execution size fp16");
  constexpr int E = BN / (2 * SystolicDepth);
  static_assert(N == RepeatCount * E, "C must be RepeatCount x execution size");
  return detail::dpas_impl<SystolicDepth, RepeatCount, T, CT, BT, AT, E, true, N>(C.data(), B.data(), A.data());
}

template <int SystolicDepth, int RepeatCount, class T, class BT, class AT, int BN, int AN>
inline auto dpas(const simd<BT, BN>& B, const simd<AT, AN>& A) {
  static_assert(AN == RepeatCount * 2 * SystolicDepth, "A must be RepeatCount x 16 fp16");
  static_assert(BN % (2 * SystolicDepth) == 0, "B must be 16 x execution size fp16");
  constexpr int E = BN / (2 * SystolicDepth);
  return detail::dpas_impl<SystolicDepth, RepeatCount, T, float, BT, AT, E, false, 0>(nullptr, B.data(), A.data());
}

// Operands given as views (or other simd-like values) are read into simds first.
template <int SystolicDepth, int RepeatCount, class T, class CT, class BT, class AT, class XC, class XB, class XA,
          std::enable_if_t<detail::is_simd_like_v<XC> && detail::is_simd_like_v<XB> && detail::is_simd_like_v<XA> &&
                               !(std::is_same_v<std::decay_t<XC>, simd<CT, std::decay_t<XC>::length>> &&
                                 std::is_same_v<std::decay_t<XB>, simd<BT, std::decay_t<XB>::length>> &&
                                 std::is_same_v<std::decay_t<XA>, simd<AT, std::decay_t<XA>::length>>),
                           int> = 0>
inline auto dpas(const XC& C, const XB& B, const XA& A) {
  return dpas<SystolicDepth, RepeatCount, T, CT, BT, AT>(simd<CT, std::decay_t<XC>::length>(C),
                                                         simd<BT, std::decay_t<XB>::length>(B),
                                                         simd<AT, std::decay_t<XA>::length>(A));
}
template <int SystolicDepth, int RepeatCount, class T, class BT, class AT, class XB, class XA,
          std::enable_if_t<detail::is_simd_like_v<XB> && detail::is_simd_like_v<XA> &&
                               !(std::is_same_v<std::decay_t<XB>, simd<BT, std::decay_t<XB>::length>> &&
                                 std::is_same_v<std::decay_t<XA>, simd<AT, std::decay_t<XA>::length>>),
                           int> = 0>
inline auto dpas(const XB& B, const XA& A) {
  return dpas<SystolicDepth, RepeatCount, T, BT, AT>(simd<BT, std::decay_t<XB>::length>(B),
                                                     simd<AT, std::decay_t<XA>::length>(A));
}

}  // namespace esimd
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
