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

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace esimd {
namespace detail {

// out = c + A * B (all M x E fp32, row-major; A M x 16, B 16 x E in pair form), per element in
// ascending k. Every product of two fp16 is exact in fp32, so the fused multiply-add rounds exactly
// like the product followed by the addition: the results are the same bits either way.
#if defined(__AVX2__) && defined(__F16C__) && defined(__FMA__)
template <int M, int E>
inline void dpas_accumulate(float* out, const float* c, const half* b, const half* a) {
  const std::uint16_t* bb = reinterpret_cast<const std::uint16_t*>(b);
  const std::uint16_t* ab = reinterpret_cast<const std::uint16_t*>(a);
  alignas(32) float af[M * 16];
  for (int q = 0; q < M * 2; ++q)
    _mm256_store_ps(af + 8 * q, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ab + 8 * q))));
  // B in a permuted column order: widening the 16 halves of eight pair-form lanes gives rows 2p and
  // 2p + 1 interleaved; one in-lane shuffle per row separates them, leaving the columns in the order
  // 0 1 4 5 2 3 6 7. The accumulators keep that order; swapping their middle 64-bit quarters maps
  // them from and to C's order.
  auto to_permuted = [](__m256 v) { return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xd8)); };
  // Groups of R rows by all V eight-column slices: R * V independent accumulator chains in
  // registers, each broadcast of A used V times.
  constexpr int V = E / 8;
  constexpr int R = V == 1 ? 8 : 4;
  for (int i0 = 0; i0 < M; i0 += R) {
    const int rows = M - i0 < R ? M - i0 : R;
    __m256 acc[R][V];
    for (int i = 0; i < R; ++i)
      if (i < rows)
        for (int j = 0; j < V; ++j) acc[i][j] = to_permuted(_mm256_loadu_ps(c + (i0 + i) * E + 8 * j));
    for (int p = 0; p < 8; ++p) {
      __m256 even[V], odd[V];
      for (int j = 0; j < V; ++j) {
        const std::uint16_t* q = bb + p * 2 * E + 16 * j;
        const __m256 lo = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
        const __m256 hi = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8)));
        even[j] = _mm256_shuffle_ps(lo, hi, 0x88);
        odd[j] = _mm256_shuffle_ps(lo, hi, 0xdd);
      }
      for (int i = 0; i < R; ++i)
        if (i < rows) {
          const __m256 x = _mm256_broadcast_ss(af + (i0 + i) * 16 + 2 * p);
          for (int j = 0; j < V; ++j) acc[i][j] = _mm256_fmadd_ps(x, even[j], acc[i][j]);
        }
      for (int i = 0; i < R; ++i)
        if (i < rows) {
          const __m256 x = _mm256_broadcast_ss(af + (i0 + i) * 16 + 2 * p + 1);
          for (int j = 0; j < V; ++j) acc[i][j] = _mm256_fmadd_ps(x, odd[j], acc[i][j]);
        }
    }
    for (int i = 0; i < R; ++i)
      if (i < rows)
        for (int j = 0; j < V; ++j) _mm256_storeu_ps(out + (i0 + i) * E + 8 * j, to_permuted(acc[i][j]));
  }
}
#else
template <int M, int E>
inline void dpas_accumulate(float* out, const float* c, const half* b, const half* a) {
  alignas(64) float af[M * 16];
  alignas(64) float bp[16 * E];  // B as stored: bp[(k / 2) * 2E + 2n + k % 2]
  convert_n<float, half, M * 16>(a, af);
  convert_n<float, half, 16 * E>(b, bp);
  for (int i = 0; i < M; ++i)
    for (int n = 0; n < E; ++n) {
      float s = c[i * E + n];
      for (int k = 0; k < 16; ++k) s += af[i * 16 + k] * bp[(k / 2) * 2 * E + 2 * n + k % 2];
      out[i * E + n] = s;
    }
}
#endif

template <int SystolicDepth, int RepeatCount, class T, class CT, class BT, class AT, int E, bool HasC, int CN>
inline simd<T, RepeatCount * E> dpas_impl(const CT* c, const BT* b, const AT* a) {
  static_assert(SystolicDepth == 8, "only systolic depth 8 is supported");
  static_assert(RepeatCount >= 1 && RepeatCount <= 8, "repeat count must be 1 to 8");
  static_assert(E == 8 || E == 16, "execution size must be 8 or 16");
  static_assert(std::is_same_v<BT, half> && std::is_same_v<AT, half>, "dpas operands must be fp16");
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, half>, "dpas result must be fp32 or fp16");
  static_assert(!HasC || CN == RepeatCount * E, "accumulator size must be RepeatCount x execution size");
  constexpr int M = RepeatCount;
  // The accumulator in fp32: C itself when it is fp32, else a widened copy (or zeros).
  alignas(64) float c32[M * E];
  const float* acc_in = c32;
  if constexpr (HasC && std::is_same_v<CT, float>) {
    acc_in = c;
  } else if constexpr (HasC) {
    convert_n<float, CT, M * E>(c, c32);
  } else {
    for (int i = 0; i < M * E; ++i) c32[i] = 0.0f;
  }
  if constexpr (std::is_same_v<T, float>) {
    simd<float, M * E> r(no_init);
    dpas_accumulate<M, E>(r.data(), acc_in, b, a);
    return r;
  } else {
    alignas(64) float acc[M * E];
    dpas_accumulate<M, E>(acc, acc_in, b, a);
    return from_work<T, M * E>(acc);
  }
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
