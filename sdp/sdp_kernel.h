#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <type_traits>

#include "includes/halving.h"
#include "sdp/decode_merge.h"

// Single-query attention: one work-group of GS = 32 work-items per (batch, query head, query row).
// Work-item w walks its own contiguous run of keys with an online softmax, in single precision,
// and the 32 partial states are merged through shared local memory.
namespace kernels {

namespace esimd = sycl::ext::esimd;

// Exponentials through sycl::exp2; the group maximum keeps a NaN of the upper half of its tree.
constexpr decode_merge::exp2_fn SDP_EXP2 = decode_merge::exp2_fn::sycl_math;
using sdp_group_max = halving::lanes_max_unordered_second;

// TMASK = void is the instantiation without a mask.
template <typename IT, typename TMASK, int GS, int HD>
inline void sdp_kernel(sycl::nd_item<3> item, uint64_t heads_per_kv_head, const IT* query, uint64_t query_batch_stride,
                       uint64_t query_head_stride, uint64_t query_row_stride, const IT* key, uint64_t key_batch_stride,
                       uint64_t key_head_stride, const IT* value, uint64_t value_batch_stride,
                       uint64_t value_head_stride, const TMASK* mask, uint64_t mask_batch_stride,
                       uint64_t mask_head_stride, uint64_t mask_row_stride, IT* output, uint64_t output_batch_stride,
                       uint64_t output_head_stride, uint64_t output_row_stride, float scale, uint64_t keys_per_item,
                       uint64_t leftover_keys) {
  static_assert(GS == decode_merge::GS, "the key split and the two-level merge are written for 32 work-items");
  esimd::slm_init<decode_merge::slm_layout<HD>::bytes>();

  const uint64_t b = item.get_global_id(0);
  const uint64_t h = item.get_global_id(1);
  const uint64_t r = item.get_group(2);
  const uint32_t w = static_cast<uint32_t>(item.get_local_id(2));
  const uint64_t kvh = h / heads_per_kv_head;

  const IT* query_row = query + b * query_batch_stride + h * query_head_stride + r * query_row_stride;
  const IT* key_rows = key + b * key_batch_stride + kvh * key_head_stride;
  const IT* value_rows = value + b * value_batch_stride + kvh * value_head_stride;
  IT* output_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;
  constexpr bool HAS_MASK = !std::is_void_v<TMASK>;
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

  decode_merge::state<HD> st;
  const decode_merge::key_run run = decode_merge::run_of(w, keys_per_item, leftover_keys);
  for (uint64_t j = run.begin; j < run.end; ++j) {
    const esimd::simd<IT, HD> k = esimd::block_load<IT, HD>(key_rows + j * HD, esimd::overaligned<16>);
    const esimd::simd<IT, HD> v = esimd::block_load<IT, HD>(value_rows + j * HD, esimd::overaligned<16>);
    // Products and their halving sum in IT (half when IT is half), then widened.
    const esimd::simd<IT, HD> products = qs * k;
    float score = static_cast<float>(halving::sum(products));
    if constexpr (HAS_MASK) score += static_cast<float>(mask_row[j]);
    decode_merge::add_key<SDP_EXP2>(st, score, esimd::simd<float, HD>(v));
  }

  decode_merge::merge_and_store<SDP_EXP2, sdp_group_max>(st, w, output_row);
}

}  // namespace kernels
