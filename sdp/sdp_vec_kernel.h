#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/halving.h"
#include "includes/numeric_constants.h"
#include "sdp/softmax_weights.h"

// Blocked attention: a work-group of GS work-items takes QUERY_BLOCK consecutive query rows of one
// (batch, query head), ROWS_PER_ITEM = QUERY_BLOCK / GS rows per work-item, and walks the keys in
// blocks of QUERY_BLOCK that it stages through shared local memory, with a block-wise online softmax
// per row. Everything is computed in IT, except that the exponent of a half weight is scaled by
// log2(e) in single precision.
namespace kernels {

namespace esimd = sycl::ext::esimd;

template <typename IT, int GS, int QUERY_BLOCK, int HD>
inline void sdp_causal_vec_kernel(sycl::nd_item<3> item, int32_t heads_per_kv_head, const IT* query,
                                  uint64_t query_batch_stride, uint64_t query_head_stride, const IT* key,
                                  uint64_t key_batch_stride, uint64_t key_head_stride, const IT* value,
                                  uint64_t value_batch_stride, uint64_t value_head_stride, const IT* mask,
                                  uint64_t mask_batch_stride, uint64_t mask_head_stride, IT* output,
                                  uint64_t output_batch_stride, uint64_t output_head_stride, int32_t input_size,
                                  uint64_t query_row_stride, IT scale, int32_t is_causal, int32_t context_length,
                                  uint64_t mask_row_stride, uint64_t output_row_stride) {
  constexpr int RPI = QUERY_BLOCK / GS;
  static_assert(RPI * GS == QUERY_BLOCK);
  constexpr uint32_t ROW_BYTES = HD * sizeof(IT);
  // One block of rows: the keys of the current block, then its values in the same places.
  esimd::slm_init<QUERY_BLOCK * ROW_BYTES>();

  const uint64_t b = item.get_global_id(0);
  const int32_t h = static_cast<int32_t>(item.get_global_id(1));
  const int32_t g = static_cast<int32_t>(item.get_group(2));
  const int32_t lid = static_cast<int32_t>(item.get_local_id(2));
  const int32_t kvh = h / heads_per_kv_head;

  const IT* query_head = query + b * query_batch_stride + static_cast<uint64_t>(h) * query_head_stride;
  const IT* key_head = key + b * key_batch_stride + static_cast<uint64_t>(kvh) * key_head_stride;
  const IT* value_head = value + b * value_batch_stride + static_cast<uint64_t>(kvh) * value_head_stride;
  const IT* mask_head = mask + b * mask_batch_stride + static_cast<uint64_t>(h) * mask_head_stride;
  IT* output_head = output + b * output_batch_stride + static_cast<uint64_t>(h) * output_head_stride;
  // The start of every running maximum and the score of a hidden lane.
  const IT lowest = numeric::lowest<IT>;

  // Rows past the end compute with the last row and are never written.
  int32_t row[RPI];
  int32_t clamped[RPI];
  esimd::simd<IT, HD> qs[RPI];
  IT m[RPI];
  esimd::simd<IT, QUERY_BLOCK> lane_sums[RPI];
  esimd::simd<IT, HD> acc[RPI];
  for (int i = 0; i < RPI; ++i) {
    row[i] = g * QUERY_BLOCK + lid * RPI + i;
    clamped[i] = row[i] < input_size ? row[i] : input_size - 1;
    const esimd::simd<IT, HD> q = esimd::block_load<IT, HD>(
        query_head + static_cast<uint64_t>(clamped[i]) * query_row_stride, esimd::overaligned<16>);
    qs[i] = q * scale;
    m[i] = lowest;
    lane_sums[i] = IT(0);
    acc[i] = IT(0);
  }

  const int32_t nfull = is_causal != 0 ? g : (context_length - 1) / QUERY_BLOCK;
  esimd::simd<IT, QUERY_BLOCK> s[RPI];
  esimd::simd<IT, QUERY_BLOCK> p[RPI];
  IT alpha[RPI];

  // Every key of a full block is visible to every row of the work-group.
  for (int32_t kb = 0; kb < nfull; ++kb) {
    const uint64_t first = static_cast<uint64_t>(kb) * QUERY_BLOCK + static_cast<uint64_t>(lid) * RPI;
    esimd::slm_block_store<IT, RPI * HD>(
        lid * RPI * ROW_BYTES, esimd::block_load<IT, RPI * HD>(key_head + first * HD, esimd::overaligned<16>));
    esimd::barrier();

    for (int j = 0; j < QUERY_BLOCK; ++j) {
      const esimd::simd<IT, HD> k = esimd::slm_block_load<IT, HD>(j * ROW_BYTES);
      for (int i = 0; i < RPI; ++i) s[i][j] = halving::sum(esimd::simd<IT, HD>(qs[i] * k));
    }
    esimd::barrier();

    for (int i = 0; i < RPI; ++i) {
      const IT* mask_row = mask_head + static_cast<uint64_t>(clamped[i]) * mask_row_stride +
                           static_cast<uint64_t>(kb) * QUERY_BLOCK;
      s[i] += esimd::block_load<IT, QUERY_BLOCK>(mask_row, esimd::element_aligned);
      const IT block_max = halving::max_unordered_second(s[i]);
      const IT m_new = block_max > m[i] ? block_max : m[i];
      alpha[i] = vec_weight<IT>(m[i] - m_new);
      p[i] = vec_weights<IT, QUERY_BLOCK>(s[i] - m_new);
      m[i] = m_new;
    }

    esimd::slm_block_store<IT, RPI * HD>(
        lid * RPI * ROW_BYTES, esimd::block_load<IT, RPI * HD>(value_head + first * HD, esimd::overaligned<16>));
    esimd::barrier();

    esimd::simd<IT, HD> pv[RPI];
    for (int i = 0; i < RPI; ++i) pv[i] = IT(0);
    for (int j = 0; j < QUERY_BLOCK; ++j) {
      const esimd::simd<IT, HD> v = esimd::slm_block_load<IT, HD>(j * ROW_BYTES);
      for (int i = 0; i < RPI; ++i) pv[i] += v * p[i][j];
    }
    for (int i = 0; i < RPI; ++i) {
      acc[i] = acc[i] * alpha[i] + pv[i];
      lane_sums[i] = lane_sums[i] * alpha[i] + p[i];
    }
    esimd::barrier();
  }

  // Last block: the diagonal block of causal attention, or keys base .. context_length - 1.
  const int32_t base = nfull * QUERY_BLOCK;
  for (int i = 0; i < RPI; ++i) {
    const int32_t k = lid * RPI + i;
    if (base + k < context_length) {
      esimd::slm_block_store<IT, HD>(
          k * ROW_BYTES, esimd::block_load<IT, HD>(key_head + static_cast<uint64_t>(base + k) * HD,
                                                   esimd::overaligned<16>));
    }
  }
  esimd::barrier();

  // last[i]: the row's last visible lane of the block; lanes beyond it stay at the lowest value.
  int32_t last[RPI];
  for (int i = 0; i < RPI; ++i) {
    last[i] = is_causal != 0 ? lid * RPI + i : context_length - base - 1;
    s[i] = lowest;
  }
  int32_t last_any = -1;
  for (int i = 0; i < RPI; ++i) {
    if (row[i] < input_size && last[i] > last_any) last_any = last[i];
  }
  for (int32_t j = 0; j <= last_any; ++j) {
    const esimd::simd<IT, HD> k = esimd::slm_block_load<IT, HD>(j * ROW_BYTES);
    for (int i = 0; i < RPI; ++i) {
      if (row[i] >= input_size || j > last[i]) continue;
      const IT mask_value = mask_head[static_cast<uint64_t>(row[i]) * mask_row_stride + static_cast<uint64_t>(base + j)];
      s[i][j] = halving::sum(esimd::simd<IT, HD>(qs[i] * k)) + mask_value;
    }
  }
  esimd::barrier();

  esimd::simd<int32_t, QUERY_BLOCK> lane;
  for (int j = 0; j < QUERY_BLOCK; ++j) lane[j] = j;
  for (int i = 0; i < RPI; ++i) {
    const IT block_max = halving::max_unordered_second(s[i]);
    const IT m_new = block_max > m[i] ? block_max : m[i];
    alpha[i] = vec_weight<IT>(m[i] - m_new);
    p[i] = vec_weights<IT, QUERY_BLOCK>(s[i] - m_new);
    // Hidden lanes take no part in the row's sums: when every visible score sits at the lowest value
    // they would otherwise weigh 1 and spread the row over later (or absent) positions.
    p[i] = esimd::merge(esimd::simd<IT, QUERY_BLOCK>(IT(0)), p[i], lane > last[i]);
    m[i] = m_new;
  }

  for (int i = 0; i < RPI; ++i) {
    const int32_t k = lid * RPI + i;
    if (base + k < context_length) {
      esimd::slm_block_store<IT, HD>(
          k * ROW_BYTES, esimd::block_load<IT, HD>(value_head + static_cast<uint64_t>(base + k) * HD,
                                                   esimd::overaligned<16>));
    }
  }
  esimd::barrier();

  const int32_t staged = context_length - base;
  for (int i = 0; i < RPI; ++i) {
    // Only staged keys up to the row's own last visible one.
    const int32_t n = last[i] + 1 < staged ? last[i] + 1 : staged;
    esimd::simd<IT, HD> pv = IT(0);
    for (int32_t j = 0; j < n; ++j) pv += esimd::slm_block_load<IT, HD>(j * ROW_BYTES) * p[i][j];
    acc[i] = acc[i] * alpha[i] + pv;
    lane_sums[i] = lane_sums[i] * alpha[i] + p[i];
  }

  for (int i = 0; i < RPI; ++i) {
    if (row[i] >= input_size) continue;
    const IT total = halving::sum(lane_sums[i]);
    // An ordered comparison: a NaN total, like a zero one, gives a row of zeros.
    esimd::simd<IT, HD> out = IT(0);
    if (total > IT(0)) out = acc[i] / total;
    esimd::block_store<IT, HD>(output_head + static_cast<uint64_t>(row[i]) * output_row_stride, out,
                               esimd::overaligned<16>);
  }
}

}  // namespace kernels
