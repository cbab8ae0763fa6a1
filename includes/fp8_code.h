#pragma once

// The 8-bit key/value cache code. One byte per element: the sign in bit 7 and, in bits 6..0,
// bits 14..7 of the fp16 pattern of the clamped magnitude less an offset. Keys use offset 48
// (exponent fields 6..21, magnitudes 2^-9 up to 124), values offset 24 (fields 3..18,
// magnitudes 2^-12 up to 15.5). There is no scale and no metadata: every byte decodes by
// itself. The code is a contract with stored caches; every writer encodes and every reader
// decodes through these functions only.

#include <sycl/ext/esimd.hpp>

#include <cstdint>

namespace fp8_code {

namespace esimd = sycl::ext::esimd;

// fp16 bit patterns of the clamp bounds; the smallest and largest decoded magnitudes equal them.
constexpr uint16_t key_low_bits = 0x1840;    // 0.0020751953125
constexpr uint16_t key_high_bits = 0x57C0;   // 124.0
constexpr uint16_t value_low_bits = 0x0C40;  // 0.0002593994140625
constexpr uint16_t value_high_bits = 0x4BC0; // 15.5
constexpr uint16_t key_offset = 48;
constexpr uint16_t value_offset = 24;

// Encodes fp16 lanes. The clamp works on the 16-bit pattern of the magnitude, which orders like
// the value for non-negative halves; a NaN magnitude lies above the high bound and so takes
// m = 127 with its own sign.
template <uint16_t LOW, uint16_t HIGH, uint16_t OFFSET, int N>
inline esimd::simd<uint8_t, N> half_to_fp8(esimd::simd<sycl::half, N> x) {
  esimd::simd<uint16_t, N> bits = x.template bit_cast_view<uint16_t>();
  esimd::simd<uint16_t, N> sign = bits & uint16_t(0x8000);
  esimd::simd<uint16_t, N> magnitude = bits & uint16_t(0x7FFF);
  magnitude = esimd::max(esimd::min(magnitude, esimd::simd<uint16_t, N>(HIGH)), esimd::simd<uint16_t, N>(LOW));
  // Dropping the seven low mantissa bits truncates the magnitude toward zero.
  esimd::simd<uint16_t, N> m = (magnitude >> 7) - OFFSET;
  esimd::simd<uint16_t, N> code = (sign >> 8) | m;
  return esimd::simd<uint8_t, N>(code);
}

// Decodes to fp16 lanes with integer operations only: (c & 0x7F) + OFFSET fits a byte (at most
// 175), is placed in the high byte of a 16-bit lane whose low byte is 0x80, and the lane is
// shifted right by one, which leaves 0x40 in the seven low mantissa bits: the middle of the range
// the encoder dropped. The sign goes to bit 15.
template <uint16_t OFFSET, int N>
inline esimd::simd<sycl::half, N> fp8_to_half(esimd::simd<uint8_t, N> c) {
  esimd::simd<uint16_t, N> wide = c;
  esimd::simd<uint16_t, N> t = (wide & uint16_t(0x7F)) + OFFSET;
  esimd::simd<uint16_t, N> bits = ((t << 8) | uint16_t(0x80)) >> 1;
  bits = bits | ((wide & uint16_t(0x80)) << 8);
  esimd::simd<sycl::half, N> out = bits.template bit_cast_view<sycl::half>();
  return out;
}

}  // namespace fp8_code

template <int N>
inline sycl::ext::esimd::simd<uint8_t, N> half_to_key_fp8(sycl::ext::esimd::simd<sycl::half, N> x) {
  return fp8_code::half_to_fp8<fp8_code::key_low_bits, fp8_code::key_high_bits, fp8_code::key_offset>(x);
}

template <int N>
inline sycl::ext::esimd::simd<uint8_t, N> half_to_value_fp8(sycl::ext::esimd::simd<sycl::half, N> x) {
  return fp8_code::half_to_fp8<fp8_code::value_low_bits, fp8_code::value_high_bits, fp8_code::value_offset>(x);
}

template <int N>
inline sycl::ext::esimd::simd<sycl::half, N> key_fp8_to_half(sycl::ext::esimd::simd<uint8_t, N> c) {
  return fp8_code::fp8_to_half<fp8_code::key_offset>(c);
}

template <int N>
inline sycl::ext::esimd::simd<sycl::half, N> value_fp8_to_half(sycl::ext::esimd::simd<uint8_t, N> c) {
  return fp8_code::fp8_to_half<fp8_code::value_offset>(c);
}
