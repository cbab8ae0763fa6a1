#pragma once

// The repacks of the causal matrix-engine paths: a key or value cache copied into its packed fp16
// tiles (sdp/mma_tile.h), whole blocks only, one work-item per block. ROWS (sdp/mma_rows.h) says how
// a cache row becomes fp16: converted from fp32 or fp16, or decoded from the 8-bit code. The rows
// of a source plane lie back to back, HD elements apart; only the batch and head strides are
// passed.

#include <c10/core/Device.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/utils.h"
#include "sdp/mma_tile.h"

namespace mma_repack {

namespace esimd = sycl::ext::esimd;
using half = sycl::half;

// Work-item (b, h, j) packs key block j of plane (b, h): DPAS_N rows of HD elements, read from the
// rows' own footprint, assembled in registers and stored as one block.
template <class ROWS, int DPAS_N, int HD>
void packed_key_block_kernel(sycl::nd_item<3> item, const typename ROWS::element* key, uint64_t key_batch_stride,
                             uint64_t key_head_stride, half* packed_key_cache, uint64_t packed_key_batch_stride,
                             uint64_t packed_key_head_stride) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), j = item.get_global_id(2);
  const uint64_t block = mma_tile::key_block_start<DPAS_N, HD>(j);
  const auto* rows = key + b * key_batch_stride + h * key_head_stride + block;
  half* packed = packed_key_cache + b * packed_key_batch_stride + h * packed_key_head_stride + block;
  const esimd::simd<half, DPAS_N * HD> tile =
      mma_tile::packed_key_block<DPAS_N, HD>([&](int n) { return ROWS::template key<HD>(rows + n * HD); });
  esimd::block_store<half, DPAS_N * HD>(packed, tile, esimd::overaligned<16>);
}

// Work-item (b, h, m) packs value block m of plane (b, h), one token pair at a time.
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void packed_value_block_kernel(sycl::nd_item<3> item, const typename ROWS::element* value,
                               uint64_t value_batch_stride, uint64_t value_head_stride, half* packed_value_cache,
                               uint64_t packed_value_batch_stride, uint64_t packed_value_head_stride) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), m = item.get_global_id(2);
  const uint64_t block = mma_tile::chunk_start<KV_BLOCK, HD>(m);
  const auto* rows = value + b * value_batch_stride + h * value_head_stride + block;
  half* packed = packed_value_cache + b * packed_value_batch_stride + h * packed_value_head_stride + block;
  mma_tile::store_packed_value_block<DPAS_N, KV_BLOCK, HD>(
      packed, [&](int t) { return ROWS::template value<HD>(rows + t * HD); });
}

// floor(context_length / DPAS_N) key blocks per plane; the last context_length mod DPAS_N rows are
// not written. Recorded as "reshape key cache".
template <class ROWS, int DPAS_N, int HD>
void launch_key_repack(const typename ROWS::element* key, half* packed_key_cache, uint64_t key_batch_stride,
                       uint64_t key_head_stride, uint64_t packed_key_batch_stride, uint64_t packed_key_head_stride,
                       uint64_t bsz, uint64_t num_kv_heads, uint64_t context_length, const c10::Device& device) {
  const sycl::nd_range<3> range({bsz, num_kv_heads, mma_tile::causal_key_blocks(DPAS_N, context_length)}, {1, 1, 1});
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          packed_key_block_kernel<ROWS, DPAS_N, HD>(item, key, key_batch_stride, key_head_stride, packed_key_cache,
                                                    packed_key_batch_stride, packed_key_head_stride);
        });
      },
      device, "reshape key cache");
}

// floor(context_length / KV_BLOCK) value blocks per plane; the last context_length mod KV_BLOCK rows
// are not written. Recorded as "reshape value cache".
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void launch_value_repack(const typename ROWS::element* value, half* packed_value_cache,
                         uint64_t value_batch_stride, uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                         uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                         uint64_t context_length, const c10::Device& device) {
  const sycl::nd_range<3> range({bsz, num_kv_heads, mma_tile::causal_value_blocks(KV_BLOCK, context_length)},
                                {1, 1, 1});
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          packed_value_block_kernel<ROWS, DPAS_N, HD, KV_BLOCK>(item, value, value_batch_stride, value_head_stride,
                                                                packed_value_cache, packed_value_batch_stride,
                                                                packed_value_head_stride);
        });
      },
      device, "reshape value cache");
}

}  // namespace mma_repack
