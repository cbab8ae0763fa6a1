#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cfloat>
#include <cstdint>
#include <type_traits>

#include "sdp/halving.h"

// Single-query attention: one work-group of GS = 32 work-items per (batch, query head, query row).
// Work-item w walks its own contiguous run of keys with an online softmax, in single precision,
// and the 32 partial states are merged through shared local memory.
namespace kernels {

namespace esimd = sycl::ext::esimd;

// log2(e) in single precision, 0x3FB8AA3B; exponentials are exp2(x * SDP_LOG2E).
constexpr float SDP_LOG2E = 1.44269502f;

// Starting maximum, -FLT_MAX (0xFF7FFFFF), not -infinity: a key masked with -infinity then gets
// weight exactly 0 and no difference of two infinities arises.
constexpr float SDP_MAX_START = -FLT_MAX;

template <typename IT, typename TMASK, int GS, int HD, bool HAS_MASK>
inline void sdp_kernel(sycl::nd_item<3> item, uint64_t heads_per_kv_head, const IT* query, uint64_t query_batch_stride,
                       uint64_t query_head_stride, uint64_t query_row_stride, const IT* key, uint64_t key_batch_stride,
                       uint64_t key_head_stride, const IT* value, uint64_t value_batch_stride,
                       uint64_t value_head_stride, const TMASK* mask, uint64_t mask_batch_stride,
                       uint64_t mask_head_stride, uint64_t mask_row_stride, IT* output, uint64_t output_batch_stride,
                       uint64_t output_head_stride, uint64_t output_row_stride, float scale, uint64_t keys_per_item,
                       uint64_t leftover_keys) {
  static_assert(GS == 32, "the key split and the two-level merge are written for 32 work-items");
  // Shared local memory: 32 accumulator slots of HD floats, then 32 sums, then 32 maxima.
  constexpr uint32_t SLOT_BYTES = HD * sizeof(float);
  constexpr uint32_t SUMS = GS * SLOT_BYTES;
  constexpr uint32_t MAXIMA = SUMS + GS * sizeof(float);
  esimd::slm_init<MAXIMA + GS * sizeof(float)>();

  const uint64_t b = item.get_global_id(0);
  const uint64_t h = item.get_global_id(1);
  const uint64_t r = item.get_group(2);
  const uint32_t w = static_cast<uint32_t>(item.get_local_id(2));
  const uint64_t kvh = h / heads_per_kv_head;

  const IT* query_row = query + b * query_batch_stride + h * query_head_stride + r * query_row_stride;
  const IT* key_rows = key + b * key_batch_stride + kvh * key_head_stride;
  const IT* value_rows = value + b * value_batch_stride + kvh * value_head_stride;
  IT* output_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;
  const TMASK* mask_row = nullptr;
  if constexpr (HAS_MASK) mask_row = mask + b * mask_batch_stride + h * mask_head_stride + r * mask_row_stride;

  // The scaled query: float stays float; half is scaled in single precision and rounded back.
  const esimd::simd<IT, HD> q = esimd::block_load<IT, HD>(query_row, esimd::overaligned<16>);
  esimd::simd<IT, HD> qs;
  if constexpr (std::is_same_v<IT, float>) {
    qs = q * scale;
  } else {
    qs = esimd::simd<float, HD>(q) * scale;
  }

  esimd::simd<float, HD> acc = 0.0f;
  float m = SDP_MAX_START;
  float s = 0.0f;

  const uint64_t start = w * keys_per_item + (w < leftover_keys ? w : leftover_keys);
  const uint64_t end = start + keys_per_item + (w < leftover_keys ? 1 : 0);
  for (uint64_t j = start; j < end; ++j) {
    const esimd::simd<IT, HD> k = esimd::block_load<IT, HD>(key_rows + j * HD, esimd::overaligned<16>);
    const esimd::simd<IT, HD> v = esimd::block_load<IT, HD>(value_rows + j * HD, esimd::overaligned<16>);
    // Products and their halving sum in IT (half when IT is half), then widened.
    const esimd::simd<IT, HD> products = qs * k;
    float score = static_cast<float>(halving::sum(products));
    if constexpr (HAS_MASK) score += static_cast<float>(mask_row[j]);
    const float m_new = score < m ? m : score;
    const float alpha = sycl::exp2((m - m_new) * SDP_LOG2E);
    const float p = sycl::exp2((score - m_new) * SDP_LOG2E);
    acc = acc * alpha + esimd::simd<float, HD>(v) * p;
    s = s * alpha + p;
    m = m_new;
  }

  esimd::slm_scalar_store<float>(MAXIMA + w * sizeof(float), m);
  esimd::barrier();

  const float group_max = halving::max(esimd::slm_block_load<float, GS>(MAXIMA));
  if (m < group_max) {
    const float f = sycl::exp2((m - group_max) * SDP_LOG2E);
    acc *= f;
    s *= f;
  }
  esimd::slm_block_store<float, HD>(w * SLOT_BYTES, acc);
  esimd::slm_scalar_store<float>(SUMS + w * sizeof(float), s);
  esimd::barrier();

  // First level: work-items 0 to 3 each add eight slots, in order, into the first of them.
  if (w < 4) {
    esimd::simd<float, HD> total = 0.0f;
    for (uint32_t i = 0; i < 8; ++i) total += esimd::slm_block_load<float, HD>((8 * w + i) * SLOT_BYTES);
    esimd::slm_block_store<float, HD>(8 * w * SLOT_BYTES, total);
  }
  esimd::barrier();

  if (w == 0) {
    const float sum = halving::sum(esimd::slm_block_load<float, GS>(SUMS));
    esimd::simd<float, HD> total = 0.0f;
    for (uint32_t t = 0; t < 4; ++t) total += esimd::slm_block_load<float, HD>(8 * t * SLOT_BYTES);
    // No zero test: a row without weight (no keys, or all -infinity) comes out NaN.
    const esimd::simd<float, HD> out = total / sum;
    esimd::block_store<IT, HD>(output_row, esimd::simd<IT, HD>(out), esimd::overaligned<16>);
  }
}

}  // namespace kernels
