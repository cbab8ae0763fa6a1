#pragma once

// The launcher of the causal matrix-engine attention kernel, for any cache whose rows ROWS
// (sdp/mma_rows.h) turns into fp16: the fp32/fp16 caches of sdp_causal_mma and the 8-bit caches of
// sdp_fp8_causal_mma run the same kernel and differ only there. The key and value pointers carry
// ROWS::element data; the packed caches are fp16; query, mask and output are IT.

#include <c10/core/Device.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/mma_tile.h"
#include "sdp/sdp_causal_mma_kernel.h"

namespace sdp_causal_mma_launch {

static_assert(kernels::sdp_causal_mma_traits<64, 32, 8>::SLM_BYTES == 14464);
static_assert(kernels::sdp_causal_mma_traits<128, 32, 8>::SLM_BYTES == 22656);
static_assert(kernels::sdp_causal_mma_traits<64, 64, 16>::SLM_BYTES == 41216);
static_assert(kernels::sdp_causal_mma_traits<128, 64, 16>::SLM_BYTES == 57600);

// One work-group per block of KV_BLOCK query rows of a (batch, query head), KV_BLOCK / 2 work-items
// of two rows each. A null mask runs the kernel without the mask term. Recorded as "sdp causal".
template <class ROWS, typename IT, int HD, int KV_BLOCK, int DPAS_M, int DPAS_K, int DPAS_N>
void launch(const void* query, const void* key, const void* value, const void* packed_key_cache,
            const void* packed_value_cache, const void* mask, void* output, int64_t query_batch_stride,
            int64_t query_head_stride, int64_t query_row_stride, int64_t key_batch_stride, int64_t key_head_stride,
            int64_t value_batch_stride, int64_t value_head_stride, int64_t packed_key_batch_stride,
            int64_t packed_key_head_stride, int64_t packed_value_batch_stride, int64_t packed_value_head_stride,
            int64_t mask_batch_stride, int64_t mask_head_stride, int64_t mask_row_stride, int64_t output_batch_stride,
            int64_t output_head_stride, int64_t output_row_stride, int32_t bsz, int32_t num_heads,
            int32_t num_kv_heads, int32_t input_size, const c10::Device& device) {
  static_assert(DPAS_M == mma_tile::DPAS_M && DPAS_K == mma_tile::DPAS_K);
  using half = sycl::half;
  using KV = typename ROWS::element;
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  const IT softmax_scale = numeric::softmax_scale_nearest<IT, HD>();
  // In 64 bits: the runtime refuses a range beyond its limits instead of seeing a wrapped one.
  const int64_t blocks = (int64_t{input_size} + KV_BLOCK - 1) / KV_BLOCK;
  const sycl::nd_range<3> range({static_cast<std::size_t>(bsz), static_cast<std::size_t>(num_heads),
                                 static_cast<std::size_t>(blocks * (KV_BLOCK / 2))},
                                {1, 1, KV_BLOCK / 2});
  const IT* q = static_cast<const IT*>(query);
  const KV* k = static_cast<const KV*>(key);
  const KV* v = static_cast<const KV*>(value);
  const half* pk = static_cast<const half*>(packed_key_cache);
  const half* pv = static_cast<const half*>(packed_value_cache);
  const IT* msk = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  auto submit = [&](auto has_mask) {
    constexpr bool HAS_MASK = decltype(has_mask)::value;
    utils::submit_kernel(
        [&](sycl::handler& h) {
          h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
            kernels::sdp_causal_mma_kernel<IT, HD, KV_BLOCK, DPAS_N, HAS_MASK, ROWS>(
                item, heads_per_kv_head, q, query_batch_stride, query_head_stride, k, key_batch_stride,
                key_head_stride, v, value_batch_stride, value_head_stride, pk, packed_key_batch_stride,
                packed_key_head_stride, pv, packed_value_batch_stride, packed_value_head_stride, msk,
                mask_batch_stride, mask_head_stride, out, output_batch_stride, output_head_stride, input_size,
                query_row_stride, softmax_scale, mask_row_stride, output_row_stride);
          });
        },
        device, "sdp causal");
  };
  if (mask == nullptr) {
    submit(std::false_type{});
  } else {
    submit(std::true_type{});
  }
}

}  // namespace sdp_causal_mma_launch
