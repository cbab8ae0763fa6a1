#pragma once

// Non-causal soft-capped attention: one query row per work-group of GS work-items. Each
// work-item folds its own contiguous run of keys into a float online softmax; the GS partial
// results meet in shared local memory, are rescaled to the group's maximum, summed, and
// work-item 0 writes the row. TMASK = void is the unmasked instantiation.

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <type_traits>

#include "gemma2_mask.h"
#include "gemma2_softcap.h"
#include "includes/halving.h"
#include "sdp/decode_merge.h"

namespace {

template <typename IT, typename TMASK, int GS, int HD>
struct gemma2_sdp_esimd_kernel {
  static_assert(GS == decode_merge::GS, "the merge sums eight partial rows in each of four work-items");
  static constexpr bool masked = !std::is_void_v<TMASK>;
  // Exponentials through sycl::exp2; the group maximum is the device's maximum.
  static constexpr decode_merge::exp2_fn exp2_of = decode_merge::exp2_fn::sycl_math;
  using group_max = halving::lanes_max_num;

  // Shared local memory: GS accumulator rows (from 0), GS running sums (from 32,768), then GS
  // running maxima (from 32,896).
  static constexpr uint32_t slm_bytes = decode_merge::slm_layout<HD>::bytes;  // 33,024 (0x8100)

  // Fields in the kernel's argument order.
  uint64_t heads_per_kv_head;
  const IT* query;
  uint64_t query_batch_stride;
  uint64_t query_head_stride;
  uint64_t query_row_stride;
  const IT* key;
  uint64_t key_batch_stride;
  uint64_t key_head_stride;
  const IT* value;
  uint64_t value_batch_stride;
  uint64_t value_head_stride;
  gemma2_mask_rows<TMASK> mask;
  IT* output;
  uint64_t output_batch_stride;
  uint64_t output_head_stride;
  uint64_t output_row_stride;
  float scale;
  uint64_t keys_per_item;
  uint64_t extra_keys;
  float softcap;

  void operator()(sycl::nd_item<3> it) const SYCL_ESIMD_KERNEL {
    using namespace sycl::ext::esimd;
    slm_init<slm_bytes>();

    const uint64_t b = it.get_global_id(0);
    const uint64_t h = it.get_global_id(1);
    const uint64_t r = it.get_group(2);
    const uint64_t lid = it.get_local_id(2);
    const uint64_t kv = h / heads_per_kv_head;

    // S1: the scaled query, formed in float and rounded to IT.
    const IT* query_row = query + b * query_batch_stride + h * query_head_stride + r * query_row_stride;
    simd<float, HD> query_f(block_load<IT, HD>(query_row, overaligned<16>));
    simd<IT, HD> scaled_query(query_f * scale);

    // S2: work-items below extra_keys take one key more; the runs tile the keys in lid order.
    const decode_merge::key_run run = decode_merge::run_of(lid, keys_per_item, extra_keys);

    const IT* key_rows = key + b * key_batch_stride + kv * key_head_stride;
    const IT* value_rows = value + b * value_batch_stride + kv * value_head_stride;
    const TMASK* mask_row = nullptr;
    if constexpr (masked) mask_row = mask.row(b, h, r);

    decode_merge::state<HD> st;
    for (uint64_t t = run.begin; t < run.end; ++t) {
      simd<IT, HD> key_row(block_load<IT, HD>(key_rows + HD * t, overaligned<16>));
      simd<IT, HD> value_row(block_load<IT, HD>(value_rows + HD * t, overaligned<16>));
      simd<IT, HD> products(key_row * scaled_query);
      const float raw = float(halving::sum<IT, HD>(products));
      float score = attn_softcapping(raw, softcap);
      if constexpr (masked) score += float(mask_row[t]);
      decode_merge::add_key<exp2_of>(st, score, simd<float, HD>(value_row));
    }

    // M1-M6: group maximum, rescale, the two-level sum and the division by the total weight.
    IT* out_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;
    decode_merge::merge_and_store<exp2_of, group_max>(st, static_cast<uint32_t>(lid), out_row);
  }
};

}  // namespace
