#pragma once

#include <cstdint>

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

// Explicit-SIMD kernels that rotate rows of query and key in place. One work-item owns one row
// of HD elements (last dimension contiguous); it forms the HD / 2 angles of the row's position,
// their cosines and sines, and writes the rotated row back where it read it.
namespace rope_kernels {

namespace esimd = sycl::ext::esimd;

// Rows are declared 16-byte aligned, but a contiguous fp16 tensor of head size 20 has rows of
// 40 bytes, so every second row starts on an 8-byte boundary: such rows take element-aligned
// accesses.
template <typename T, int N>
inline esimd::simd<T, N> load_block(const T* p) {
  if (reinterpret_cast<uintptr_t>(p) % 16 == 0) return esimd::block_load<T, N>(p, esimd::overaligned<16>);
  return esimd::block_load<T, N>(p, esimd::element_aligned);
}

template <typename T, int N>
inline void store_block(T* p, esimd::simd<T, N> v) {
  if (reinterpret_cast<uintptr_t>(p) % 16 == 0) {
    esimd::block_store<T, N>(p, v, esimd::overaligned<16>);
  } else {
    esimd::block_store<T, N>(p, v, esimd::element_aligned);
  }
}

// Address of the row of work-item (b, h, s): head indices below num_heads are query heads, the
// next ones key heads.
template <typename IT>
inline IT* inplaced_row_address(sycl::nd_item<3> item, uint64_t num_heads, IT* query,
                                uint64_t query_stride0, uint64_t query_stride1,
                                uint64_t query_stride2, IT* key, uint64_t key_stride0,
                                uint64_t key_stride1, uint64_t key_stride2) {
  const uint64_t b = item.get_global_id(0);
  const uint64_t h = item.get_global_id(1);
  const uint64_t s = item.get_global_id(2);
  if (h < num_heads) return query + b * query_stride0 + h * query_stride1 + s * query_stride2;
  return key + b * key_stride0 + (h - num_heads) * key_stride1 + s * key_stride2;
}

// Cosines and sines of the HD / 2 angles position * inv_freq[i], formed in fp32 with the
// device's native functions; for fp16 rows they are rounded to fp16, in which the rotation runs.
template <typename IT, int HD>
inline void inplaced_cos_sin(sycl::nd_item<3> item, const int64_t* position_ids,
                             uint64_t position_rows, uint64_t position_stride0,
                             const IT* inv_freq, esimd::simd<IT, HD / 2>& c,
                             esimd::simd<IT, HD / 2>& s) {
  const uint64_t b = item.get_global_id(0);
  const uint64_t pos_index = item.get_global_id(2) + (position_rows == 1 ? 0 : b * position_stride0);
  // Signed int64 to fp32, rounded to nearest: ids above 2^24 lose their low bits here.
  const float position = static_cast<float>(position_ids[pos_index]);

  const esimd::simd<float, HD / 2> freq = load_block<IT, HD / 2>(inv_freq);
  const esimd::simd<float, HD / 2> theta = freq * position;
  c = esimd::cos(theta);
  s = esimd::sin(theta);
}

// Rotates the row in place: pair i is element i * STRIDE with element i * STRIDE + PARTNER,
// turned by the angle whose cosine and sine are c[i] and s[i]. Both outputs of a pair come from
// the loaded values.
template <typename IT, int HD, int STRIDE, int PARTNER>
inline void rotate_row(IT* row, const esimd::simd<IT, HD / 2>& c,
                       const esimd::simd<IT, HD / 2>& s) {
  const esimd::simd<IT, HD> x = load_block<IT, HD>(row);
  const esimd::simd<IT, HD / 2> x1 = x.template select<HD / 2, STRIDE>(0);
  const esimd::simd<IT, HD / 2> x2 = x.template select<HD / 2, STRIDE>(PARTNER);
  esimd::simd<IT, HD> y;
  y.template select<HD / 2, STRIDE>(0) = x1 * c - x2 * s;
  y.template select<HD / 2, STRIDE>(PARTNER) = x2 * c + x1 * s;
  store_block<IT, HD>(row, y);
}

template <typename IT, int HD>
void rotary_half_inplaced_kernel(sycl::nd_item<3> item, uint64_t num_heads, IT* query,
                                 uint64_t query_stride0, uint64_t query_stride1,
                                 uint64_t query_stride2, IT* key, uint64_t key_stride0,
                                 uint64_t key_stride1, uint64_t key_stride2,
                                 const int64_t* position_ids, uint64_t position_rows,
                                 uint64_t position_stride0, const IT* inv_freq) {
  IT* row = inplaced_row_address<IT>(item, num_heads, query, query_stride0, query_stride1,
                                     query_stride2, key, key_stride0, key_stride1, key_stride2);
  esimd::simd<IT, HD / 2> c, s;
  inplaced_cos_sin<IT, HD>(item, position_ids, position_rows, position_stride0, inv_freq, c, s);

  // Element i pairs with element i + HD / 2.
  rotate_row<IT, HD, 1, HD / 2>(row, c, s);
}

template <typename IT, int HD>
void rotary_two_inplaced_kernel(sycl::nd_item<3> item, uint64_t num_heads, IT* query,
                                uint64_t query_stride0, uint64_t query_stride1,
                                uint64_t query_stride2, IT* key, uint64_t key_stride0,
                                uint64_t key_stride1, uint64_t key_stride2,
                                const int64_t* position_ids, uint64_t position_rows,
                                uint64_t position_stride0, const IT* inv_freq) {
  IT* row = inplaced_row_address<IT>(item, num_heads, query, query_stride0, query_stride1,
                                     query_stride2, key, key_stride0, key_stride1, key_stride2);
  esimd::simd<IT, HD / 2> c, s;
  inplaced_cos_sin<IT, HD>(item, position_ids, position_rows, position_stride0, inv_freq, c, s);

  // Element 2i pairs with element 2i + 1.
  rotate_row<IT, HD, 2, 1>(row, c, s);
}

}  // namespace rope_kernels
