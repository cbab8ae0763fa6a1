#pragma once

// The numeric constants of the kernels, each written once with the bit pattern that the results
// depend on.

#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>
#include <type_traits>

namespace numeric {

constexpr float float_from_bits(uint32_t bits) { return __builtin_bit_cast(float, bits); }
constexpr sycl::half half_from_bits(uint16_t bits) { return __builtin_bit_cast(sycl::half, bits); }

// log2(e) rounded to single precision, 0x3FB8AA3B: e^x is taken as exp2(x * log2e).
constexpr float log2e = float_from_bits(0x3FB8AA3Bu);  // 1.44269502
// -log2(e), 0xBFB8AA3B: e^-x as exp2(x * neg_log2e).
constexpr float neg_log2e = float_from_bits(0xBFB8AA3Bu);

// The lowest finite value of T: -3.4028235e38 (0xFF7FFFFF) for float, -65504 (0xFBFF) for half.
// Running maxima start here rather than at -infinity, so that a key masked with -infinity gets
// weight exactly 0 and no difference of two infinities arises.
template <typename T>
inline constexpr T lowest = std::numeric_limits<T>::lowest();

// Softmax scale 1/sqrt(HD) as 1.0f / sqrtf(HD) in single precision, the square root rounded before
// the division, for every element type: the single-query decode kernels (fp16/fp32 and 8-bit
// cache). For 96 that is 0x3dd105eb, one unit in the last place below the correctly rounded
// 0x3dd105ec of softmax_scale_nearest; the other sizes agree with it.
template <int HD>
constexpr float softmax_scale_quotient() {
  static_assert(HD == 128 || HD == 96 || HD == 80 || HD == 64, "head sizes of the decode kernels");
  if constexpr (HD == 128) return float_from_bits(0x3db504f3);  // 0.088388346
  if constexpr (HD == 96) return float_from_bits(0x3dd105eb);   // 0.10206207
  if constexpr (HD == 80) return float_from_bits(0x3de4f92e);   // 0.1118034
  return float_from_bits(0x3e000000);                            // 0.125
}

// Softmax scale 1/sqrt(HD) rounded to the nearest value of IT: the blocked and causal kernels.
template <typename IT, int HD>
constexpr IT softmax_scale_nearest() {
  static_assert(HD == 128 || HD == 96 || HD == 80 || HD == 64 || HD == 40, "head sizes with a scale");
  static_assert(std::is_same_v<IT, float> || std::is_same_v<IT, sycl::half>);
  if constexpr (std::is_same_v<IT, float>) {
    if constexpr (HD == 128) return float_from_bits(0x3db504f3);  // 0.08838835
    if constexpr (HD == 96) return float_from_bits(0x3dd105ec);   // 0.10206208
    if constexpr (HD == 80) return float_from_bits(0x3de4f92e);   // 0.1118034
    if constexpr (HD == 64) return float_from_bits(0x3e000000);   // 0.125
    return float_from_bits(0x3e21e89b);                            // 0.15811388
  } else {
    if constexpr (HD == 128) return half_from_bits(0x2da8);  // 0.08837890625
    if constexpr (HD == 96) return half_from_bits(0x2e88);   // 0.10205078125
    if constexpr (HD == 80) return half_from_bits(0x2f28);   // 0.11181640625
    if constexpr (HD == 64) return half_from_bits(0x3000);   // 0.125
    return half_from_bits(0x310f);                            // 0.1580810546875
  }
}

}  // namespace numeric
