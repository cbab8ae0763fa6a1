#pragma once

// Causal attention over the 8-bit key/value cache for prompts (query length = key length). A
// work-group covers 32 consecutive query rows of one (batch, query head); its work-items decode
// the key rows of a block of 32 keys into shared local memory as fp16, score them, then decode
// the value rows of the same block into the same slots. Query row r sees keys 0 to r: the blocks
// before the group's own are seen whole, and the group's own (diagonal) block up to the row.
//
// Keys after a row are excluded explicitly (weight zero), not only through a placeholder score,
// so a row whose visible keys are all masked out gets a zero weight sum and is written as zeros,
// and no slot that this block left unwritten is ever read.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <type_traits>

#include "includes/fp8_code.h"
#include "includes/halving.h"
#include "includes/numeric_constants.h"

namespace fp8_kernels {

namespace esimd = sycl::ext::esimd;

namespace causal {

constexpr int QUERY_BLOCK = 32;

// Decodes one code row (or two adjacent ones, N = 2 * HD) into staging slot `slot`.
template <bool IS_KEY, int HD, int N>
inline void stage_rows(const uint8_t* codes, uint32_t slot) {
  esimd::simd<uint8_t, N> c = esimd::block_load<uint8_t, N>(codes, esimd::overaligned<16>);
  esimd::simd<sycl::half, N> decoded;
  if constexpr (IS_KEY) {
    decoded = key_fp8_to_half<N>(c);
  } else {
    decoded = value_fp8_to_half<N>(c);
  }
  esimd::slm_block_store<sycl::half, N>(slot * HD * sizeof(sycl::half), decoded);
}

template <int HD>
inline esimd::simd<sycl::half, HD> slot_row(uint32_t slot) {
  return esimd::slm_block_load<sycl::half, HD>(slot * HD * sizeof(sycl::half));
}

// fp32 query: 32 work-items, one query row each; fp32 scores, weights and sums.
template <int HD>
inline void rows_fp32(int32_t heads_per_kv_head, const float* query, uint64_t query_batch_stride,
                      uint64_t query_head_stride, const uint8_t* key, uint64_t key_batch_stride,
                      uint64_t key_head_stride, const uint8_t* value, uint64_t value_batch_stride,
                      uint64_t value_head_stride, const float* mask, uint64_t mask_batch_stride,
                      uint64_t mask_head_stride, float* output, uint64_t output_batch_stride,
                      uint64_t output_head_stride, int32_t input_size, uint64_t query_row_stride, float scale,
                      uint64_t mask_row_stride, uint64_t output_row_stride, sycl::nd_item<3> it) {
  esimd::slm_init<QUERY_BLOCK * HD * 2>();
  const int64_t b = it.get_global_id(0);
  const int32_t h = static_cast<int32_t>(it.get_global_id(1));
  const int32_t kvh = h / heads_per_kv_head;
  const int32_t wg = static_cast<int32_t>(it.get_group(2));
  const int32_t lid = static_cast<int32_t>(it.get_local_id(2));
  const int64_t row = int64_t{QUERY_BLOCK} * wg + lid;
  const bool row_valid = row < input_size;
  const int64_t r_load = row_valid ? row : input_size - 1;

  const float* query_base = query + b * query_batch_stride + h * query_head_stride;
  const uint8_t* key_base = key + b * key_batch_stride + kvh * key_head_stride;
  const uint8_t* value_base = value + b * value_batch_stride + kvh * value_head_stride;
  const float* mask_base = mask + b * mask_batch_stride + h * mask_head_stride;
  float* output_base = output + b * output_batch_stride + h * output_head_stride;

  const esimd::simd<float, HD> q =
      esimd::simd<float, HD>(esimd::block_load<float, HD>(query_base + r_load * query_row_stride,
                                                          esimd::overaligned<16>)) * scale;
  float m = numeric::lowest<float>;
  esimd::simd<float, QUERY_BLOCK> l = 0.0f;
  esimd::simd<float, HD> acc = 0.0f;

  auto score = [&](int j) {
    return halving::sum<float, HD>(q * esimd::simd<float, HD>(slot_row<HD>(j)));
  };

  for (int32_t blk = 0; blk < wg; ++blk) {
    const int64_t t = int64_t{QUERY_BLOCK} * blk + lid;
    stage_rows<true, HD, HD>(key_base + t * HD, lid);
    esimd::barrier();
    esimd::simd<float, QUERY_BLOCK> s;
    for (int j = 0; j < QUERY_BLOCK; ++j) s[j] = score(j);
    esimd::barrier();
    s += esimd::simd<float, QUERY_BLOCK>(esimd::block_load<float, QUERY_BLOCK>(
        mask_base + r_load * mask_row_stride + int64_t{QUERY_BLOCK} * blk, esimd::overaligned<16>));
    const float m_blk = halving::max_num<float, QUERY_BLOCK>(s);
    const float m_new = m_blk > m ? m_blk : m;
    const float alpha = esimd::exp2((m - m_new) * numeric::log2e);
    const esimd::simd<float, QUERY_BLOCK> p = esimd::exp2((s - m_new) * numeric::log2e);
    stage_rows<false, HD, HD>(value_base + t * HD, lid);
    esimd::barrier();
    esimd::simd<float, HD> a = 0.0f;
    for (int j = 0; j < QUERY_BLOCK; ++j) a += p[j] * esimd::simd<float, HD>(slot_row<HD>(j));
    acc = acc * alpha + a;
    l = l * alpha + p;
    m = m_new;
    esimd::barrier();
  }

  // Diagonal block: slots are staged only for keys below input_size, and a row reads slots 0 to
  // its own index within the block, all of which precede it.
  if (row_valid) stage_rows<true, HD, HD>(key_base + row * HD, lid);
  esimd::barrier();
  esimd::simd<float, QUERY_BLOCK> s = numeric::lowest<float>;
  if (row_valid) {
    const float* mask_row = mask_base + row * mask_row_stride + int64_t{QUERY_BLOCK} * wg;
    for (int j = 0; j <= lid; ++j) s[j] = score(j) + mask_row[j];
  }
  esimd::barrier();
  const float m_blk = halving::max_num<float, QUERY_BLOCK>(s);
  const float m_new = m_blk > m ? m_blk : m;
  const float alpha = esimd::exp2((m - m_new) * numeric::log2e);
  esimd::simd<float, QUERY_BLOCK> p = esimd::exp2((s - m_new) * numeric::log2e);
  for (int j = lid + 1; j < QUERY_BLOCK; ++j) p[j] = 0.0f;
  if (row_valid) stage_rows<false, HD, HD>(value_base + row * HD, lid);
  esimd::barrier();
  if (!row_valid) return;
  esimd::simd<float, HD> a = 0.0f;
  for (int j = 0; j <= lid; ++j) a += p[j] * esimd::simd<float, HD>(slot_row<HD>(j));
  acc = acc * alpha + a;
  l = l * alpha + p;
  const float total = halving::sum<float, QUERY_BLOCK>(l);
  esimd::simd<float, HD> out = 0.0f;
  if (total > 0.0f) out = acc / total;  // ordered: a NaN total writes zeros
  esimd::block_store<float, HD>(output_base + row * output_row_stride, out, esimd::overaligned<16>);
}

// d(x) of an fp16 difference: widened, multiplied by log2(e) in fp32, rounded back to fp16.
template <int N>
inline esimd::simd<sycl::half, N> exp2_arg(esimd::simd<sycl::half, N> x) {
  return esimd::simd<sycl::half, N>(esimd::simd<float, N>(x) * numeric::log2e);
}

// fp16 query: 16 work-items, two adjacent query rows each; everything in fp16 except the product
// by log2(e) inside the exponent.
template <int HD>
inline void row_pairs_fp16(int32_t heads_per_kv_head, const sycl::half* query, uint64_t query_batch_stride,
                           uint64_t query_head_stride, const uint8_t* key, uint64_t key_batch_stride,
                           uint64_t key_head_stride, const uint8_t* value, uint64_t value_batch_stride,
                           uint64_t value_head_stride, const sycl::half* mask, uint64_t mask_batch_stride,
                           uint64_t mask_head_stride, sycl::half* output, uint64_t output_batch_stride,
                           uint64_t output_head_stride, int32_t input_size, uint64_t query_row_stride,
                           sycl::half scale, uint64_t mask_row_stride, uint64_t output_row_stride,
                           sycl::nd_item<3> it) {
  using half = sycl::half;
  using vec32 = esimd::simd<half, QUERY_BLOCK>;
  using row_vec = esimd::simd<half, HD>;
  esimd::slm_init<QUERY_BLOCK * HD * 2>();
  const half lowest_half = numeric::lowest<half>;
  const half zero_half = numeric::half_from_bits(0x0000);

  const int64_t b = it.get_global_id(0);
  const int32_t h = static_cast<int32_t>(it.get_global_id(1));
  const int32_t g = h / heads_per_kv_head;
  const int32_t blk = static_cast<int32_t>(it.get_group(2));
  const int32_t lid = static_cast<int32_t>(it.get_local_id(2));
  const int64_t r0 = int64_t{QUERY_BLOCK} * blk + 2 * lid;

  const half* query_base = query + b * query_batch_stride + h * query_head_stride;
  const uint8_t* key_base = key + b * key_batch_stride + g * key_head_stride;
  const uint8_t* value_base = value + b * value_batch_stride + g * value_head_stride;
  const half* mask_base = mask + b * mask_batch_stride + h * mask_head_stride;
  half* output_base = output + b * output_batch_stride + h * output_head_stride;

  bool valid[2];
  int64_t clamped[2];
  row_vec q[2];
  half m[2];
  vec32 lanes[2];
  row_vec acc[2];
  for (int i = 0; i < 2; ++i) {
    valid[i] = r0 + i < input_size;
    clamped[i] = valid[i] ? r0 + i : input_size - 1;
    q[i] = row_vec(esimd::block_load<half, HD>(query_base + clamped[i] * query_row_stride,
                                               esimd::overaligned<16>)) * scale;
    m[i] = lowest_half;
    lanes[i] = zero_half;
    acc[i] = zero_half;
  }

  auto score = [&](int i, const row_vec& k) {
    row_vec products = q[i] * k;
    return halving::sum<half, HD>(products);
  };

  vec32 s[2];
  vec32 p[2];
  half alpha[2];
  auto softmax_update = [&]() {
    for (int i = 0; i < 2; ++i) {
      const half bmax = halving::max_num<half, QUERY_BLOCK>(s[i]);
      const half mnew = bmax > m[i] ? bmax : m[i];
      alpha[i] = esimd::exp2(exp2_arg<1>(esimd::simd<half, 1>(m[i] - mnew)))[0];
      p[i] = esimd::exp2(exp2_arg<QUERY_BLOCK>(s[i] - mnew));
      m[i] = mnew;
    }
  };

  for (int32_t j = 0; j < blk; ++j) {
    const int64_t t = int64_t{QUERY_BLOCK} * j + 2 * lid;
    stage_rows<true, HD, 2 * HD>(key_base + t * HD, 2 * lid);
    esimd::barrier();
    for (int k = 0; k < QUERY_BLOCK; ++k) {
      const row_vec kr = slot_row<HD>(k);
      s[0][k] = score(0, kr);
      s[1][k] = score(1, kr);
    }
    esimd::barrier();
    for (int i = 0; i < 2; ++i) {
      s[i] += vec32(esimd::block_load<half, QUERY_BLOCK>(
          mask_base + clamped[i] * mask_row_stride + int64_t{QUERY_BLOCK} * j, esimd::overaligned<16>));
    }
    softmax_update();
    stage_rows<false, HD, 2 * HD>(value_base + t * HD, 2 * lid);
    esimd::barrier();
    row_vec block_acc[2] = {row_vec(zero_half), row_vec(zero_half)};
    for (int k = 0; k < QUERY_BLOCK; ++k) {
      const row_vec vr = slot_row<HD>(k);
      for (int i = 0; i < 2; ++i) block_acc[i] = block_acc[i] + row_vec(p[i][k] * vr);
    }
    for (int i = 0; i < 2; ++i) {
      acc[i] = acc[i] * alpha[i] + block_acc[i];
      lanes[i] = lanes[i] * alpha[i] + p[i];
    }
    esimd::barrier();
  }

  // Diagonal block. Row i of this work-item is key index t_i = 2 * lid + i of the block; it sees
  // keys 0 to t_i, and the slots it reads are exactly those, all staged by valid rows.
  for (int i = 0; i < 2; ++i) {
    if (valid[i]) stage_rows<true, HD, HD>(key_base + (r0 + i) * HD, 2 * lid + i);
  }
  esimd::barrier();
  const int last_key = valid[1] ? 2 * lid + 1 : (valid[0] ? 2 * lid : -1);
  s[0] = lowest_half;
  s[1] = lowest_half;
  for (int k = 0; k <= last_key; ++k) {
    const row_vec kr = slot_row<HD>(k);
    for (int i = 0; i < 2; ++i) {
      if (valid[i] && k <= 2 * lid + i) {
        s[i][k] = score(i, kr) + mask_base[(r0 + i) * mask_row_stride + int64_t{QUERY_BLOCK} * blk + k];
      }
    }
  }
  esimd::barrier();
  softmax_update();
  for (int i = 0; i < 2; ++i) {
    for (int k = 2 * lid + i + 1; k < QUERY_BLOCK; ++k) p[i][k] = zero_half;
  }
  for (int i = 0; i < 2; ++i) {
    if (valid[i]) stage_rows<false, HD, HD>(value_base + (r0 + i) * HD, 2 * lid + i);
  }
  esimd::barrier();
  row_vec diag_acc[2] = {row_vec(zero_half), row_vec(zero_half)};
  for (int k = 0; k <= last_key; ++k) {
    const row_vec vr = slot_row<HD>(k);
    for (int i = 0; i < 2; ++i) {
      if (valid[i] && k <= 2 * lid + i) diag_acc[i] = diag_acc[i] + row_vec(p[i][k] * vr);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!valid[i]) continue;
    acc[i] = acc[i] * alpha[i] + diag_acc[i];
    lanes[i] = lanes[i] * alpha[i] + p[i];
    const half total = halving::sum<half, QUERY_BLOCK>(lanes[i]);
    row_vec out = zero_half;
    if (total > zero_half) out = acc[i] / total;  // ordered: a NaN total writes zeros
    esimd::block_store<half, HD>(output_base + (r0 + i) * output_row_stride, out, esimd::overaligned<16>);
  }
}

}  // namespace causal

template <typename IT, int GS, int QUERY_BLOCK, int HD>
inline void sdp_fp8_causal_vec_kernel(int32_t heads_per_kv_head, const IT* query, uint64_t query_batch_stride,
                                      uint64_t query_head_stride, const uint8_t* key, uint64_t key_batch_stride,
                                      uint64_t key_head_stride, const uint8_t* value, uint64_t value_batch_stride,
                                      uint64_t value_head_stride, const IT* mask, uint64_t mask_batch_stride,
                                      uint64_t mask_head_stride, IT* output, uint64_t output_batch_stride,
                                      uint64_t output_head_stride, int32_t input_size, uint64_t query_row_stride,
                                      IT scale, uint64_t mask_row_stride, uint64_t output_row_stride,
                                      sycl::nd_item<3> it) {
  static_assert(QUERY_BLOCK == causal::QUERY_BLOCK, "32 query rows and 32 staged keys per work-group");
  if constexpr (std::is_same_v<IT, float>) {
    static_assert(GS == 32, "fp32: one query row per work-item");
    causal::rows_fp32<HD>(heads_per_kv_head, query, query_batch_stride, query_head_stride, key, key_batch_stride,
                          key_head_stride, value, value_batch_stride, value_head_stride, mask, mask_batch_stride,
                          mask_head_stride, output, output_batch_stride, output_head_stride, input_size,
                          query_row_stride, scale, mask_row_stride, output_row_stride, it);
  } else {
    static_assert(std::is_same_v<IT, sycl::half> && GS == 16, "fp16: two query rows per work-item");
    causal::row_pairs_fp16<HD>(heads_per_kv_head, query, query_batch_stride, query_head_stride, key,
                               key_batch_stride, key_head_stride, value, value_batch_stride, value_head_stride,
                               mask, mask_batch_stride, mask_head_stride, output, output_batch_stride,
                               output_head_stride, input_size, query_row_stride, scale, mask_row_stride,
                               output_row_stride, it);
  }
}

}  // namespace fp8_kernels
