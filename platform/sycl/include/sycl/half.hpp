// sycl::half: IEEE binary16 with the rounding rules of the device.
//
// Storage is one uint16_t, bit-compatible with c10::Half and with the device's
// half type. Conversion from float and double rounds to nearest even, overflows
// to infinity and keeps subnormals; widening to float is exact. Every arithmetic
// operation on halves computes in float and rounds the result to half, so no
// excess precision survives between operations (for + - * / of two halves the
// float result rounded once is the correctly rounded half result).
// NaNs are quieted on conversion (quiet bit set, payload kept), as the hardware
// converters do.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <limits>
#include <ostream>
#include <type_traits>

#if defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {

constexpr std::uint32_t float_bits(float f) { return __builtin_bit_cast(std::uint32_t, f); }
constexpr float bits_float(std::uint32_t u) { return __builtin_bit_cast(float, u); }

// Portable, bit-exact float -> binary16 (round to nearest even).
constexpr std::uint16_t float_to_half_bits_soft(float f) {
  const std::uint32_t x = float_bits(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t ax = x & 0x7fffffffu;
  if (ax >= 0x7f800000u) {
    if (ax > 0x7f800000u)  // NaN: quiet it, keep the top of the payload
      return static_cast<std::uint16_t>(sign | 0x7e00u | ((ax >> 13) & 0x3ffu));
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  }
  if (ax >= 0x477ff000u)  // >= 65520 rounds to infinity
    return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (ax >= 0x38800000u) {  // normal result: rebias the exponent, round 13 bits away
    std::uint32_t r = ax - 0x38000000u;
    r += 0xfffu + ((r >> 13) & 1u);
    return static_cast<std::uint16_t>(sign | (r >> 13));
  }
  const std::uint32_t e = ax >> 23;
  if (e < 102) return static_cast<std::uint16_t>(sign);  // below 2^-25: rounds to zero
  // Subnormal result in units of 2^-24 (may round up into the smallest normal).
  const std::uint32_t m = (ax & 0x7fffffu) | 0x800000u;
  const std::uint32_t shift = 126 - e;
  std::uint32_t q = m >> shift;
  const std::uint32_t rem = m & ((1u << shift) - 1u);
  const std::uint32_t halfway = 1u << (shift - 1);
  if (rem > halfway || (rem == halfway && (q & 1u))) ++q;
  return static_cast<std::uint16_t>(sign | q);
}

// Portable, exact binary16 -> float.
constexpr float half_bits_to_float_soft(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1fu;
  const std::uint32_t m = h & 0x3ffu;
  if (e == 0x1f) return bits_float(sign | 0x7f800000u | (m << 13) | (m ? 0x400000u : 0u));
  if (e != 0) return bits_float(sign | ((e + 112u) << 23) | (m << 13));
  // zero or subnormal: m * 2^-24 is exact in float
  const float mag = static_cast<float>(m) * 5.9604644775390625e-8f;
  return bits_float(sign | float_bits(mag));
}

inline std::uint16_t float_to_half_bits(float f) {
#if defined(__F16C__)
  return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  return float_to_half_bits_soft(f);
#endif
}

inline float half_bits_to_float(std::uint16_t h) {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  return half_bits_to_float_soft(h);
#endif
}

// double -> half without double rounding: round to float with round-to-odd
// (float keeps far more than the two extra bits this needs), then to half.
inline std::uint16_t double_to_half_bits(double d) {
  float f = static_cast<float>(d);
  if (!std::isnan(d) && std::isfinite(f) && static_cast<double>(f) != d) {
    std::uint32_t b = float_bits(f);
    if (std::fabs(static_cast<double>(f)) > std::fabs(d)) b -= 1;
    b |= 1u;
    f = bits_float(b);
  }
  return float_to_half_bits(f);
}

// Bulk conversions (vectorised with F16C / AVX-512 when compiled for them). The 16-lane converters
// are the zero-masked forms with every lane kept: the same instruction as the unmasked forms, whose
// undefined pass-through operand GCC reports as used uninitialized.
inline void half_to_float_n(const std::uint16_t* src, float* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i,
                     _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
#endif
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
#endif
  for (; i < n; ++i) dst[i] = half_bits_to_float(src[i]);
}

inline void float_to_half_n(const float* src, std::uint16_t* dst, std::size_t n) {
  std::size_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_maskz_cvtps_ph(0xffff, _mm512_loadu_ps(src + i),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
#if defined(__F16C__)
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
  for (; i < n; ++i) dst[i] = float_to_half_bits(src[i]);
}

namespace half_impl {

class half;

template <class T>
constexpr bool is_arith_v = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

// Result type of half (op) T for an arithmetic T: integers convert to half,
// float and double win over half (half ranks below float).
template <class T>
using half_mix_t = std::conditional_t<std::is_floating_point_v<T>, T, half>;

class half {
 public:
  half() = default;
  half(const half&) = default;
  half& operator=(const half&) = default;

  half(float f) : bits_(float_to_half_bits(f)) {}
  half(double d) : bits_(double_to_half_bits(d)) {}
  half(long double d) : bits_(double_to_half_bits(static_cast<double>(d))) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  half(T v) : bits_(float_to_half_bits(static_cast<float>(v))) {}  // |v| > 2^24 is inf anyway

  operator float() const { return half_bits_to_float(bits_); }

  static constexpr half from_bits(std::uint16_t b) { return half(b, raw_tag{}); }
  constexpr std::uint16_t bits() const { return bits_; }

  half operator-() const { return from_bits(static_cast<std::uint16_t>(bits_ ^ 0x8000u)); }
  half operator+() const { return *this; }

  half& operator++() { return *this = half(float(*this) + 1.0f); }
  half& operator--() { return *this = half(float(*this) - 1.0f); }
  half operator++(int) { half t = *this; ++*this; return t; }
  half operator--(int) { half t = *this; --*this; return t; }

#define SYCLCPU_HALF_ARITH(op)                                                                     \
  friend half operator op(half a, half b) { return half(float(a) op float(b)); }                   \
  template <class T, std::enable_if_t<is_arith_v<T>, int> = 0>                                     \
  friend half_mix_t<T> operator op(half a, T b) {                                                  \
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(float(a)) op b;               \
    else return a op half(b);                                                                      \
  }                                                                                                \
  template <class T, std::enable_if_t<is_arith_v<T>, int> = 0>                                     \
  friend half_mix_t<T> operator op(T a, half b) {                                                  \
    if constexpr (std::is_floating_point_v<T>) return a op static_cast<T>(float(b));               \
    else return half(a) op b;                                                                      \
  }                                                                                                \
  half& operator op##=(half b) { return *this = *this op b; }                                      \
  template <class T, std::enable_if_t<is_arith_v<T>, int> = 0>                                     \
  half& operator op##=(T b) { return *this = half(*this op b); }
  SYCLCPU_HALF_ARITH(+)
  SYCLCPU_HALF_ARITH(-)
  SYCLCPU_HALF_ARITH(*)
  SYCLCPU_HALF_ARITH(/)
#undef SYCLCPU_HALF_ARITH

#define SYCLCPU_HALF_CMP(op)                                                                       \
  friend bool operator op(half a, half b) { return float(a) op float(b); }                         \
  template <class T, std::enable_if_t<is_arith_v<T>, int> = 0>                                     \
  friend bool operator op(half a, T b) { return half_mix_t<T>(a) op half_mix_t<T>(b); }            \
  template <class T, std::enable_if_t<is_arith_v<T>, int> = 0>                                     \
  friend bool operator op(T a, half b) { return half_mix_t<T>(a) op half_mix_t<T>(b); }
  SYCLCPU_HALF_CMP(==)
  SYCLCPU_HALF_CMP(!=)
  SYCLCPU_HALF_CMP(<)
  SYCLCPU_HALF_CMP(>)
  SYCLCPU_HALF_CMP(<=)
  SYCLCPU_HALF_CMP(>=)
#undef SYCLCPU_HALF_CMP

  friend std::ostream& operator<<(std::ostream& os, half h) { return os << float(h); }
  friend std::istream& operator>>(std::istream& is, half& h) {
    float f;
    is >> f;
    h = half(f);
    return is;
  }

 private:
  struct raw_tag {};
  constexpr half(std::uint16_t b, raw_tag) : bits_(b) {}
  std::uint16_t bits_;
};

static_assert(sizeof(half) == 2 && alignof(half) == 2, "half must be two bytes");
static_assert(std::is_trivially_copyable_v<half>, "half must be trivially copyable");

}  // namespace half_impl
}  // namespace detail

using half = detail::half_impl::half;

}  // namespace _V1
}  // namespace sycl

namespace std {

template <>
struct hash<sycl::half> {
  size_t operator()(sycl::half h) const noexcept { return hash<uint16_t>()(h.bits()); }
};

template <>
class numeric_limits<sycl::half> {
  using H = sycl::half;

 public:
  static constexpr bool is_specialized = true;
  static constexpr bool is_signed = true;
  static constexpr bool is_integer = false;
  static constexpr bool is_exact = false;
  static constexpr bool has_infinity = true;
  static constexpr bool has_quiet_NaN = true;
  static constexpr bool has_signaling_NaN = true;
  static constexpr float_denorm_style has_denorm = denorm_present;
  static constexpr bool has_denorm_loss = false;
  static constexpr float_round_style round_style = round_to_nearest;
  static constexpr bool is_iec559 = true;
  static constexpr bool is_bounded = true;
  static constexpr bool is_modulo = false;
  static constexpr int digits = 11;
  static constexpr int digits10 = 3;
  static constexpr int max_digits10 = 5;
  static constexpr int radix = 2;
  static constexpr int min_exponent = -13;
  static constexpr int min_exponent10 = -4;
  static constexpr int max_exponent = 16;
  static constexpr int max_exponent10 = 4;
  static constexpr bool traps = false;
  static constexpr bool tinyness_before = false;

  static constexpr H min() noexcept { return H::from_bits(0x0400); }           // 2^-14
  static constexpr H lowest() noexcept { return H::from_bits(0xfbff); }        // -65504
  static constexpr H max() noexcept { return H::from_bits(0x7bff); }           // 65504
  static constexpr H epsilon() noexcept { return H::from_bits(0x1400); }       // 2^-10
  static constexpr H round_error() noexcept { return H::from_bits(0x3800); }   // 0.5
  static constexpr H infinity() noexcept { return H::from_bits(0x7c00); }
  static constexpr H quiet_NaN() noexcept { return H::from_bits(0x7e00); }
  static constexpr H signaling_NaN() noexcept { return H::from_bits(0x7d00); }
  static constexpr H denorm_min() noexcept { return H::from_bits(0x0001); }    // 2^-24
};

}  // namespace std
