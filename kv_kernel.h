/*
 * Turns keys and values into one-byte codes and back, a row at a time. Both directions pass
 * through half: quantizing loads a row, narrows it to half and stores its code, while dequantizing
 * decodes to half and widens to IT on the store. Keys and values use separate code functions, so
 * bytes written by one must be read by its counterpart. Work-items exchange nothing, so the
 * kernels have no barriers.
 */
#pragma once

// One work-item per (batch, head, row): the key row and the value row move as one block each and
// are converted as one vector of HD lanes.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/fp8_code.h"

namespace kv_kernels {

namespace esimd = sycl::ext::esimd;

template <typename IT, int HD>
inline esimd::simd<sycl::half, HD> load_row_as_half(const IT* row) {
  // Float rows are rounded to half first; the code then truncates the half, never the float.
  esimd::simd<IT, HD> x = esimd::block_load<IT, HD>(row, esimd::overaligned<16>);
  // When IT is sycl::half this conversion leaves the values as they are.
  return esimd::simd<sycl::half, HD>(x);
}

// Widening half to float is exact, so a float output holds precisely the decoded half. The row
// must start on a 16-byte boundary, as the alignment tag promises.
template <typename IT, int HD>
inline void store_half_row(IT* row, esimd::simd<sycl::half, HD> h) {
  esimd::block_store<IT, HD>(row, esimd::simd<IT, HD>(h), esimd::overaligned<16>);
}

template <typename IT, int HD>
inline void quantize_key_value_kernel(const IT* key, uint64_t key_s0, uint64_t key_s1, uint64_t key_s2,
                                      uint8_t* key_out, uint64_t key_out_s0, uint64_t key_out_s1,
                                      uint64_t key_out_s2, const IT* value, uint64_t value_s0, uint64_t value_s1,
                                      uint64_t value_s2, uint8_t* value_out, uint64_t value_out_s0,
                                      uint64_t value_out_s1, uint64_t value_out_s2, sycl::nd_item<3> it) {
  // Strides count elements, since they are added to typed pointers: with strides 8192, 1024 and
  // 128, work-item (1, 2, 3) starts at 8192 + 2048 + 384 = 10624. Only a row's first element is
  // located this way; the other HD - 1 must follow it without gaps.
  const uint64_t b = it.get_global_id(0);
  const uint64_t h = it.get_global_id(1);
  const uint64_t s = it.get_global_id(2);
  esimd::simd<sycl::half, HD> k = load_row_as_half<IT, HD>(key + b * key_s0 + h * key_s1 + s * key_s2);
  esimd::block_store<uint8_t, HD>(key_out + b * key_out_s0 + h * key_out_s1 + s * key_out_s2,
                                  half_to_key_fp8<HD>(k), esimd::overaligned<16>);
  esimd::simd<sycl::half, HD> v = load_row_as_half<IT, HD>(value + b * value_s0 + h * value_s1 + s * value_s2);
  esimd::block_store<uint8_t, HD>(value_out + b * value_out_s0 + h * value_out_s1 + s * value_out_s2,
                                  half_to_value_fp8<HD>(v), esimd::overaligned<16>);
}

template <typename IT, int HD>
inline void dequantize_key_value_kernel(const uint8_t* key, uint64_t key_s0, uint64_t key_s1, uint64_t key_s2,
                                        IT* key_out, uint64_t key_out_s0, uint64_t key_out_s1, uint64_t key_out_s2,
                                        const uint8_t* value, uint64_t value_s0, uint64_t value_s1,
                                        uint64_t value_s2, IT* value_out, uint64_t value_out_s0,
                                        uint64_t value_out_s1, uint64_t value_out_s2, sycl::nd_item<3> it) {
  const uint64_t b = it.get_global_id(0);
  const uint64_t h = it.get_global_id(1);
  const uint64_t s = it.get_global_id(2);
  esimd::simd<uint8_t, HD> k =
      esimd::block_load<uint8_t, HD>(key + b * key_s0 + h * key_s1 + s * key_s2, esimd::overaligned<16>);
  store_half_row<IT, HD>(key_out + b * key_out_s0 + h * key_out_s1 + s * key_out_s2, key_fp8_to_half<HD>(k));
  esimd::simd<uint8_t, HD> v =
      esimd::block_load<uint8_t, HD>(value + b * value_s0 + h * value_s1 + s * value_s2, esimd::overaligned<16>);
  store_half_row<IT, HD>(value_out + b * value_out_s0 + h * value_out_s1 + s * value_out_s2,
                         value_fp8_to_half<HD>(v));
}

}  // namespace kv_kernels
