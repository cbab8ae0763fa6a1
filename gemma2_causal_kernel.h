#pragma once

// Causal soft-capped attention over a prompt (query length == key length): one work-item per
// query row, GS consecutive rows per work-group. The full key blocks before the group's rows
// are staged GS rows at a time in shared local memory and shared by the group; the diagonal
// block then goes key by key up to each row's own position. A non-zero mask value drops its
// key. TMASK = void is the unmasked instantiation, which folds full blocks with the block step.

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <type_traits>

#include "gemma2_causal_step.h"
#include "gemma2_mask.h"

namespace {

template <typename IT, typename TMASK, int GS, int HD>
struct gemma2_sdp_causal_esimd_kernel {
  static constexpr bool masked = !std::is_void_v<TMASK>;

  // Shared local memory: GS key rows, then GS value rows, in IT; slot l belongs to work-item l.
  static constexpr uint32_t row_bytes = HD * sizeof(IT);
  static constexpr uint32_t key_stage = 0;
  static constexpr uint32_t value_stage = GS * row_bytes;
  static constexpr uint32_t slm_bytes = 2 * GS * row_bytes;  // 65,536 for float, 32,768 for half

  // Fields in the kernel's argument order.
  uint64_t heads_per_kv_head;
  const IT* query;
  uint64_t query_batch_stride;
  uint64_t query_head_stride;
  uint64_t input_size;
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
  float softcap;

  void stage(uint32_t slot, const IT* key_row, const IT* value_row) const {
    using namespace sycl::ext::esimd;
    slm_block_store<IT, HD>(key_stage + slot * row_bytes, block_load<IT, HD>(key_row, overaligned<16>));
    slm_block_store<IT, HD>(value_stage + slot * row_bytes, block_load<IT, HD>(value_row, overaligned<16>));
  }

  void operator()(sycl::nd_item<3> it) const SYCL_ESIMD_KERNEL {
    using namespace sycl::ext::esimd;
    slm_init<slm_bytes>();

    const uint64_t b = it.get_global_id(0);
    const uint64_t h = it.get_global_id(1);
    const uint64_t r = it.get_global_id(2);
    const uint32_t l = it.get_local_id(2);
    const uint64_t g = it.get_group(2);
    const uint64_t kv = h / heads_per_kv_head;
    // Surplus work-items of the last group (r >= input_size) stage and meet every barrier, but
    // read no query or mask row past the last one and write nothing.
    const bool live = r < input_size;
    const uint64_t q_row = live ? r : input_size - 1;

    const IT* query_row = query + b * query_batch_stride + h * query_head_stride + q_row * query_row_stride;
    const simd<float, HD> query_f(block_load<IT, HD>(query_row, overaligned<16>));
    const simd<IT, HD> scaled_query(query_f * scale);

    const IT* key_rows = key + b * key_batch_stride + kv * key_head_stride;
    const IT* value_rows = value + b * value_batch_stride + kv * value_head_stride;
    const TMASK* mask_row = nullptr;
    if constexpr (masked) mask_row = mask.row(b, h, q_row);

    gemma2_causal_state<IT, GS, HD> st;

    // Full key blocks, strictly before the group's own rows.
    for (uint64_t n = 0; n < g; ++n) {
      stage(l, key_rows + HD * (GS * n + l), value_rows + HD * (GS * n + l));
      barrier();
      if (live) {
        if constexpr (masked) {
          // The block's mask run starts at any element of the row: no alignment is assumed.
          const simd<TMASK, GS> run(block_load<TMASK, GS>(mask_row + GS * n, element_aligned));
          for (int j = 0; j < GS; ++j) {
            const TMASK m = run[j];
            if (!mask_admits(m)) continue;
            per_key_step<IT, GS, HD>(st, scaled_query, slm_block_load<IT, HD>(key_stage + j * row_bytes),
                                     slm_block_load<IT, HD>(value_stage + j * row_bytes), softcap);
          }
        } else {
          block_step<IT, GS, HD>(st, scaled_query, key_stage, value_stage, softcap);
        }
      }
      barrier();
    }
    if constexpr (!masked) fold_lane_sums(st);

    // Diagonal block: every live work-item stages the key and value at its own position.
    if (live) stage(l, key_rows + HD * r, value_rows + HD * r);
    barrier();
    if (!live) return;

    for (uint32_t j = 0; j <= l; ++j) {
      if constexpr (masked) {
        if (!mask_admits<TMASK>(mask_row[GS * g + j])) continue;
      }
      per_key_step<IT, GS, HD>(st, scaled_query, slm_block_load<IT, HD>(key_stage + j * row_bytes),
                               slm_block_load<IT, HD>(value_stage + j * row_bytes), softcap);
    }

    // Ordered test: a row with no usable key (sum 0) or a NaN state is written as zeros.
    IT* out_row = output + b * output_batch_stride + h * output_head_stride + r * output_row_stride;
    if (st.running_sum > IT(0)) {
      block_store<IT, HD>(out_row, simd<IT, HD>(st.acc / st.running_sum), overaligned<16>);
    } else {
      block_store<IT, HD>(out_row, simd<IT, HD>(IT(0)), overaligned<16>);
    }
  }
};

}  // namespace
