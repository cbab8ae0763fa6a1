#pragma once

// Decode attention over the 8-bit key/value cache: one work-group of 32 work-items per query row.
// The keys are cut into 32 contiguous runs, one per work-item; each work-item keeps an online
// softmax over its run (dot products in fp16, softmax and weighted sum in fp32), and the 32
// partial states are merged through shared local memory.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <type_traits>

#include "includes/fp8_code.h"
#include "includes/halving.h"
#include "sdp/decode_merge.h"

namespace fp8_kernels {

namespace esimd = sycl::ext::esimd;

// Exponentials through esimd::exp2; the group maximum is the device's maximum.
constexpr decode_merge::exp2_fn DECODE_EXP2 = decode_merge::exp2_fn::esimd_math;
using decode_group_max = halving::lanes_max_num;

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
  static_assert(GS == decode_merge::GS, "the merge assumes 32 work-items per query row");
  esimd::slm_init<decode_merge::slm_layout<HD>::bytes>();

  const uint64_t b = it.get_global_id(0);
  const uint64_t h = it.get_global_id(1);
  const uint64_t r = it.get_group(2);
  const uint32_t lid = static_cast<uint32_t>(it.get_local_id(2));
  const uint64_t g = h / heads_per_kv_head;

  const IT* query_row = query + b * query_batch_stride + h * query_head_stride + r * query_row_stride;
  const uint8_t* key_rows = key + b * key_batch_stride + g * key_head_stride;
  const uint8_t* value_rows = value + b * value_batch_stride + g * value_head_stride;
  IT* output_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;

  // The scaled query is rounded to fp16 once; the dot products run in fp16 for either IT.
  esimd::simd<float, HD> q = esimd::block_load<IT, HD>(query_row, esimd::overaligned<16>);
  esimd::simd<sycl::half, HD> q_scaled = q * scale;

  decode_merge::state<HD> st;
  const decode_merge::key_run run = decode_merge::run_of(lid, keys_per_item, extra_keys);
  for (uint64_t t = run.begin; t < run.end; ++t) {
    esimd::simd<sycl::half, HD> k =
        key_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(key_rows + t * HD, esimd::overaligned<16>));
    esimd::simd<sycl::half, HD> v =
        value_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(value_rows + t * HD, esimd::overaligned<16>));
    esimd::simd<sycl::half, HD> products = q_scaled * k;
    float score = static_cast<float>(halving::sum<sycl::half, HD>(products));
    if constexpr (!std::is_void_v<TMASK>) {
      const TMASK* mask_row = mask + b * mask_batch_stride + h * mask_head_stride + r * mask_row_stride;
      score = static_cast<float>(mask_row[t]) + score;
    }
    decode_merge::add_key<DECODE_EXP2>(st, score, esimd::simd<float, HD>(v));
  }

  decode_merge::merge_and_store<DECODE_EXP2, decode_group_max>(st, lid, output_row);
}

}  // namespace fp8_kernels
