#pragma once

#include <cstdint>
#include <cstring>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

// Plain SYCL kernels of the strided rotate-half operators. A work-group takes whole rows of
// head_dim elements (grid-stride over rows); its work-items split the half = head_dim / 2 pairs
// (d, d + half) of a row. Every element is addressed through an offset calculator, so inputs and
// outputs may have any strides. All arithmetic is fp32, whatever the element type.
namespace rope_xpu_kernels {

template <typename IT>
inline float load_fp32(IT v) {
  // double rounds to nearest fp32; float is taken as stored; fp16 widens exactly.
  return static_cast<float>(v);
}

template <>
inline float load_fp32<c10::BFloat16>(c10::BFloat16 v) {
  const uint32_t bits = static_cast<uint32_t>(v.x) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

template <typename IT>
inline IT store_fp32(float v) {
  // fp16: round to nearest, ties to even; double: exact widening.
  return static_cast<IT>(v);
}

template <>
inline c10::BFloat16 store_fp32<c10::BFloat16>(float v) {
  // Round to nearest even on the bit pattern, with no special case for NaN.
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  const uint32_t rounded = (u + 0x7FFFu + ((u >> 16) & 1u)) >> 16;
  return c10::BFloat16(static_cast<uint16_t>(rounded), c10::BFloat16::from_bits());
}

// Position of row t: its batch is t / rows_per_batch and its sequence index t mod seq_len.
template <typename PositionCalc>
inline float row_position(int t, int64_t rows_per_batch, int64_t seq_len,
                          const PositionCalc& position_calc, const int64_t* position_ids) {
  const int64_t b = t / rows_per_batch;
  const int64_t s = t % seq_len;
  const auto index = static_cast<unsigned int>(b * seq_len + s);
  // Signed int64 to fp32, rounded to nearest.
  return static_cast<float>(position_ids[position_calc.get_offsets(index)[0]]);
}

// Angle of pair d: ratio^d * position, with the full-precision power and the native sine and
// cosine.
inline void pair_sin_cos(float ratio, int d, float position, float& sin, float& cos) {
  const float freq = sycl::pow(ratio, static_cast<float>(static_cast<unsigned int>(d)));
  const float angle = freq * position;
  sin = sycl::native::sin(angle);
  cos = sycl::native::cos(angle);
}

// The pair at the calculator offsets o1 and o2 (0 the output, 1 the input). Both elements are
// read before either is written, so an output may be its input.
template <typename IT, typename Offsets>
inline void rotate_pair(const IT* input, IT* output, const Offsets& o1, const Offsets& o2,
                        float sin, float cos) {
  const float x1 = load_fp32<IT>(input[o1[1]]);
  const float x2 = load_fp32<IT>(input[o2[1]]);
  output[o1[0]] = store_fp32<IT>(x1 * cos - x2 * sin);
  output[o2[0]] = store_fp32<IT>(x2 * cos + x1 * sin);
}

template <typename IT, int N, typename INDEX_T, bool signed_strides,
          template <int, typename, bool> class OffsetCalc>
void apply_rotary_embedding_half_kernel_q_and_k(
    sycl::nd_item<2> item, int64_t total_rows, int64_t groups, int64_t q_rows, int64_t half,
    int64_t wg, int64_t q_rows_per_batch, int64_t seq_len,
    OffsetCalc<1, INDEX_T, signed_strides> position_calc, const int64_t* position_ids,
    float ratio, int64_t head_dim, OffsetCalc<N, INDEX_T, signed_strides> query_calc,
    const IT* query, IT* query_out, int64_t k_rows_per_batch,
    OffsetCalc<N, INDEX_T, signed_strides> key_calc, const IT* key, IT* key_out) {
  const int g = static_cast<int>(item.get_group(1));
  const int l = static_cast<int>(item.get_local_id(1));
  for (int r = g; r < total_rows; r += static_cast<int>(groups)) {
    // Query rows come first in the row space, then key rows.
    const bool is_query = r < q_rows;
    const int t = is_query ? r : r - static_cast<int>(q_rows);
    const auto& calc = is_query ? query_calc : key_calc;
    const IT* input = is_query ? query : key;
    IT* output = is_query ? query_out : key_out;
    const float position = row_position(t, is_query ? q_rows_per_batch : k_rows_per_batch,
                                        seq_len, position_calc, position_ids);
    for (int d = l; d < half; d += static_cast<int>(wg)) {
      float sin, cos;
      pair_sin_cos(ratio, d, position, sin, cos);
      const auto i1 = static_cast<unsigned int>(int64_t(t) * head_dim + d);
      const auto i2 = static_cast<unsigned int>(i1 + half);
      rotate_pair(input, output, calc.get_offsets(i1), calc.get_offsets(i2), sin, cos);
    }
  }
}

template <typename IT, int N, typename INDEX_T, bool signed_strides,
          template <int, typename, bool> class OffsetCalc>
void apply_rotary_embedding_half_kernel_q_or_k(
    sycl::nd_item<2> item, int64_t rows, int64_t groups, int64_t half, int64_t wg,
    int64_t rows_per_batch, int64_t seq_len,
    OffsetCalc<1, INDEX_T, signed_strides> position_calc, const int64_t* position_ids,
    float ratio, bool backward, int64_t head_dim, OffsetCalc<N, INDEX_T, signed_strides> calc,
    const IT* input, IT* output) {
  const int g = static_cast<int>(item.get_group(1));
  const int l = static_cast<int>(item.get_local_id(1));
  for (int t = g; t < rows; t += static_cast<int>(groups)) {
    const float position = row_position(t, rows_per_batch, seq_len, position_calc, position_ids);
    for (int d = l; d < half; d += static_cast<int>(wg)) {
      float sin, cos;
      pair_sin_cos(ratio, d, position, sin, cos);
      // The inverse rotation: rotate by the negated angle.
      if (backward) sin = -sin;
      const auto i1 = static_cast<unsigned int>(int64_t(t) * head_dim + d);
      const auto i2 = static_cast<unsigned int>(i1 + half);
      rotate_pair(input, output, calc.get_offsets(i1), calc.get_offsets(i2), sin, cos);
    }
  }
}

// Operands of the calculators: 0 the output, 1 the input, 2 the sine table, 3 the cosine table,
// the tables broadcast to the rotated tensor's shape.
template <typename IT, int N, typename INDEX_T, bool signed_strides,
          template <int, typename, bool> class OffsetCalc>
void apply_rotary_embedding_half_kernel_cache_freq(
    sycl::nd_item<2> item, int64_t total_rows, int64_t groups, int64_t q_rows, int64_t half,
    int64_t wg, int64_t head_dim, OffsetCalc<N, INDEX_T, signed_strides> query_calc,
    const IT* query, const IT* sin_cache, const IT* cos_cache, IT* query_out,
    OffsetCalc<N, INDEX_T, signed_strides> key_calc, const IT* key, IT* key_out) {
  const int g = static_cast<int>(item.get_group(1));
  const int l = static_cast<int>(item.get_local_id(1));
  for (int r = g; r < total_rows; r += static_cast<int>(groups)) {
    const bool is_query = r < q_rows;
    const int t = is_query ? r : r - static_cast<int>(q_rows);
    const auto& calc = is_query ? query_calc : key_calc;
    const IT* input = is_query ? query : key;
    IT* output = is_query ? query_out : key_out;
    for (int d = l; d < half; d += static_cast<int>(wg)) {
      const auto i1 = static_cast<unsigned int>(int64_t(t) * head_dim + d);
      const auto i2 = static_cast<unsigned int>(i1 + half);
      const auto o1 = calc.get_offsets(i1);
      const auto o2 = calc.get_offsets(i2);
      // Both outputs of the pair take the table entries of the first-half index.
      const float sin = load_fp32<IT>(sin_cache[o1[2]]);
      const float cos = load_fp32<IT>(cos_cache[o1[3]]);
      rotate_pair(input, output, o1, o2, sin, cos);
    }
  }
}

}  // namespace rope_xpu_kernels
