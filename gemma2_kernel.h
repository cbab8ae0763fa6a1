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

namespace {

template <typename IT, typename TMASK, int GS, int HD>
struct gemma2_sdp_esimd_kernel {
  static_assert(GS == 32, "the merge sums eight partial rows in each of four work-items");
  static constexpr bool masked = !std::is_void_v<TMASK>;

  // Shared local memory: GS accumulator rows, then GS running sums, then GS running maxima.
  static constexpr uint32_t acc_row_bytes = HD * sizeof(float);
  static constexpr uint32_t sums_offset = GS * acc_row_bytes;                 // 32,768
  static constexpr uint32_t maxima_offset = sums_offset + GS * sizeof(float);  // 32,896
  static constexpr uint32_t slm_bytes = maxima_offset + GS * sizeof(float);    // 33,024 (0x8100)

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
    using gemma2_softcap::log2e;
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
    const uint64_t start = lid * keys_per_item + (lid < extra_keys ? lid : extra_keys);
    const uint64_t end = start + keys_per_item + (lid < extra_keys ? 1 : 0);

    const IT* key_rows = key + b * key_batch_stride + kv * key_head_stride;
    const IT* value_rows = value + b * value_batch_stride + kv * value_head_stride;
    const TMASK* mask_row = nullptr;
    if constexpr (masked) mask_row = mask.row(b, h, r);

    simd<float, HD> acc(0.0f);
    float running_max = -3.4028235e+38f;  // lowest finite float, 0xFF7FFFFF
    float running_sum = 0.0f;

    for (uint64_t t = start; t < end; ++t) {
      simd<IT, HD> key_row(block_load<IT, HD>(key_rows + HD * t, overaligned<16>));
      simd<IT, HD> value_row(block_load<IT, HD>(value_rows + HD * t, overaligned<16>));
      simd<IT, HD> products(key_row * scaled_query);
      const float raw = float(halving_sum<IT, HD>(products));
      float score = attn_softcapping(raw, softcap);
      if constexpr (masked) score += float(mask_row[t]);
      // Ordered comparison: a NaN score becomes the new maximum.
      const float new_max = score < running_max ? running_max : score;
      const float alpha = sycl::exp2((running_max - new_max) * log2e);
      const float weight = sycl::exp2((score - new_max) * log2e);
      acc = acc * alpha + simd<float, HD>(value_row) * weight;
      running_sum = running_sum * alpha + weight;
      running_max = new_max;
    }

    // M1-M2: the group maximum, by a halving tree over the GS partial maxima.
    slm_scalar_store<float>(maxima_offset + sizeof(float) * lid, running_max);
    barrier();
    const float group_max = halving_max<float, GS>(slm_block_load<float, GS>(maxima_offset));

    // M3: rescale to the group maximum; a work-item at the maximum keeps its values.
    if (running_max < group_max) {
      const float c = sycl::exp2((running_max - group_max) * log2e);
      acc *= c;
      running_sum *= c;
    }

    // M4-M5: four work-items each sum eight accumulator rows into the first of them.
    slm_block_store<float, HD>(acc_row_bytes * lid, acc);
    slm_scalar_store<float>(sums_offset + sizeof(float) * lid, running_sum);
    barrier();
    if (lid < 4) {
      simd<float, HD> part(0.0f);
      for (uint32_t i = 0; i < 8; ++i) part += slm_block_load<float, HD>(acc_row_bytes * (8 * lid + i));
      slm_block_store<float, HD>(acc_row_bytes * 8 * lid, part);
    }
    barrier();

    // M6: work-item 0 divides the sum of the four rows by the total weight; no test for a zero
    // total (a row without keys is 0 / 0).
    if (lid == 0) {
      const float total = halving_sum<float, GS>(slm_block_load<float, GS>(sums_offset));
      simd<float, HD> row_sum(0.0f);
      for (uint32_t j = 0; j < 4; ++j) row_sum += slm_block_load<float, HD>(acc_row_bytes * 8 * j);
      IT* out_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;
      block_store<IT, HD>(out_row, simd<IT, HD>(row_sum / total), overaligned<16>);
    }
  }
};

}  // namespace
