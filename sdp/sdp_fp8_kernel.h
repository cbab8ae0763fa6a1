#pragma once

// Decode attention over the 8-bit key/value cache: one work-group of 32 work-items per query row.
// The keys are cut into 32 contiguous runs, one per work-item; each work-item keeps an online
// softmax over its run (dot products in fp16, softmax and weighted sum in fp32), and the 32
// partial states are merged through shared local memory.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "includes/fp8_code.h"
#include "includes/halving.h"
#include "sdp/fp8_reduce.h"

namespace fp8_kernels {

namespace esimd = sycl::ext::esimd;

constexpr float log2e = 1.442695f;  // 0x3fb8aa3b
constexpr float lowest_float = -std::numeric_limits<float>::max();  // 0xff7fffff, not -inf

// With a mask of element type TMASK added to the scores; TMASK = void is the instantiation
// without a mask.
template <typename IT, typename TMASK, int GS, int HD>
inline void sdp_fp8_kernel(uint64_t heads_per_kv_head, const IT* query, uint64_t query_batch_stride,
                           uint64_t query_head_stride, uint64_t query_row_stride, const uint8_t* key,
                           uint64_t key_batch_stride, uint64_t key_head_stride, const uint8_t* value,
                           uint64_t value_batch_stride, uint64_t value_head_stride, const TMASK* mask,
                           uint64_t mask_batch_stride, uint64_t mask_head_stride, uint64_t mask_row_stride,
                           IT* output, uint64_t output_batch_stride, uint64_t output_head_stride,
                           uint64_t output_row_stride, float scale, uint64_t keys_per_item, uint64_t extra_keys,
                           sycl::nd_item<3> it) {
  static_assert(GS == 32, "the merge assumes 32 work-items per query row");
  // Shared local memory: 32 accumulator rows (HD fp32 each), then 32 sums, then 32 maxima.
  constexpr uint32_t row_bytes = HD * sizeof(float);
  constexpr uint32_t sums_offset = GS * row_bytes;
  constexpr uint32_t maxima_offset = sums_offset + GS * sizeof(float);
  esimd::slm_init<GS * HD * 4 + 256>();

  const uint64_t b = it.get_global_id(0);
  const uint64_t h = it.get_global_id(1);
  const uint64_t r = it.get_group(2);
  const uint32_t lid = static_cast<uint32_t>(it.get_local_id(2));
  const uint64_t g = h / heads_per_kv_head;

  const IT* query_row = query + b * query_batch_stride + h * query_head_stride + r * query_row_stride;
  const uint8_t* key_rows = key + b * key_batch_stride + g * key_head_stride;
  const uint8_t* value_rows = value + b * value_batch_stride + g * value_head_stride;
  IT* output_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;

  const uint64_t start = lid * keys_per_item + (lid < extra_keys ? lid : extra_keys);
  const uint64_t end = start + keys_per_item + (lid < extra_keys ? 1 : 0);

  // The scaled query is rounded to fp16 once; the dot products run in fp16 for either IT.
  esimd::simd<float, HD> q = esimd::block_load<IT, HD>(query_row, esimd::overaligned<16>);
  esimd::simd<sycl::half, HD> q_scaled = q * scale;

  float running_max = lowest_float;
  float running_sum = 0.0f;
  esimd::simd<float, HD> acc = 0.0f;
  for (uint64_t t = start; t < end; ++t) {
    esimd::simd<sycl::half, HD> k =
        key_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(key_rows + t * HD, esimd::overaligned<16>));
    esimd::simd<sycl::half, HD> v =
        value_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(value_rows + t * HD, esimd::overaligned<16>));
    esimd::simd<sycl::half, HD> products = q_scaled * k;
    float score = static_cast<float>(fp8_reduce::dot_sum<sycl::half, HD>(products));
    if constexpr (!std::is_void_v<TMASK>) {
      const TMASK* mask_row = mask + b * mask_batch_stride + h * mask_head_stride + r * mask_row_stride;
      score = static_cast<float>(mask_row[t]) + score;
    }
    const float new_max = score < running_max ? running_max : score;
    const float alpha = esimd::exp2((running_max - new_max) * log2e);
    const float w = esimd::exp2((score - new_max) * log2e);
    acc = acc * alpha + w * esimd::simd<float, HD>(v);
    running_sum = running_sum * alpha + w;
    running_max = new_max;
  }

  esimd::slm_scalar_store<float>(maxima_offset + lid * sizeof(float), running_max);
  esimd::barrier();
  const float group_max = halving_max<float, GS>(esimd::slm_block_load<float, GS>(maxima_offset));
  if (running_max < group_max) {
    const float f = esimd::exp2((running_max - group_max) * log2e);
    acc = acc * f;
    running_sum = running_sum * f;
  }
  esimd::slm_block_store<float, HD>(lid * row_bytes, acc);
  esimd::slm_scalar_store<float>(sums_offset + lid * sizeof(float), running_sum);
  esimd::barrier();

  // Four work-items fold eight accumulator rows each, in row order, into rows 0, 8, 16 and 24.
  if (lid < 4) {
    esimd::simd<float, HD> part = 0.0f;
    for (uint32_t i = 0; i < 8; ++i) part += esimd::slm_block_load<float, HD>((8 * lid + i) * row_bytes);
    esimd::slm_block_store<float, HD>(8 * lid * row_bytes, part);
  }
  esimd::barrier();

  if (lid == 0) {
    const float total = halving_sum<float, GS>(esimd::slm_block_load<float, GS>(sums_offset));
    esimd::simd<float, HD> a = 0.0f;
    for (uint32_t j = 0; j < 4; ++j) a += esimd::slm_block_load<float, HD>(8 * j * row_bytes);
    // No test for a zero sum: an empty cache or a row masked entirely with -inf gives NaN.
    esimd::simd<float, HD> out = a / total;
    esimd::block_store<IT, HD>(output_row, esimd::simd<IT, HD>(out), esimd::overaligned<16>);
  }
}

}  // namespace fp8_kernels
