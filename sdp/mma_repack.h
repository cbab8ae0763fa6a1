#pragma once

// The repacks of the matrix-engine paths: a key or value cache copied into its packed fp16 tiles
// (sdp/mma_tile.h), one work-item per block. ROWS (sdp/mma_rows.h) says how a cache row becomes
// fp16: converted from fp32 or fp16, or decoded from the 8-bit code. The rows of a source plane lie
// back to back, HD elements apart; only the batch and head strides are passed. The causal repacks
// write whole blocks of the keys only; the padded repacks every block of a plane of the padded
// length, the rows past the keys as +0.0.

#include <c10/core/Device.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/utils.h"
#include "sdp/mma_tile.h"

namespace mma_repack {

namespace esimd = sycl::ext::esimd;
using half = sycl::half;

// The token rows of a plane for a writer, from the plane's first row: token first + t read
// through ROWS (its key or its value form) while it is below context_length, +0.0 from there on
// without a read (the source holds context_length rows only).
template <class ROWS, bool KEYS, int HD>
struct plane_rows {
  const typename ROWS::element* plane;
  uint64_t first;
  uint64_t context_length;

  esimd::simd<half, HD> operator()(int t) const {
    const uint64_t token = first + t;
    if (token >= context_length) return esimd::simd<half, HD>(half(0.0f));
    const auto* row = plane + token * HD;
    if constexpr (KEYS) {
      return ROWS::template key<HD>(row);
    } else {
      return ROWS::template value<HD>(row);
    }
  }
};

// Work-item (b, h, j) packs key block j of plane (b, h): DPAS_N rows of HD elements, assembled in
// registers and stored as one block.
template <class ROWS, int DPAS_N, int HD>
void packed_key_block_kernel(sycl::nd_item<3> item, const typename ROWS::element* key, uint64_t key_batch_stride,
                             uint64_t key_head_stride, half* packed_key_cache, uint64_t packed_key_batch_stride,
                             uint64_t packed_key_head_stride, uint64_t context_length) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), j = item.get_global_id(2);
  const auto* plane = key + b * key_batch_stride + h * key_head_stride;
  half* packed = packed_key_cache + b * packed_key_batch_stride + h * packed_key_head_stride +
                 mma_tile::key_block_start<DPAS_N, HD>(j);
  const esimd::simd<half, DPAS_N * HD> tile =
      mma_tile::packed_key_block<DPAS_N, HD>(plane_rows<ROWS, true, HD>{plane, j * DPAS_N, context_length});
  esimd::block_store<half, DPAS_N * HD>(packed, tile, esimd::overaligned<16>);
}

// Work-item (b, h, m) packs value block m of plane (b, h), one token pair at a time, each row tested
// on its own.
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void packed_value_block_kernel(sycl::nd_item<3> item, const typename ROWS::element* value,
                               uint64_t value_batch_stride, uint64_t value_head_stride, half* packed_value_cache,
                               uint64_t packed_value_batch_stride, uint64_t packed_value_head_stride,
                               uint64_t context_length) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), m = item.get_global_id(2);
  const auto* plane = value + b * value_batch_stride + h * value_head_stride;
  half* packed = packed_value_cache + b * packed_value_batch_stride + h * packed_value_head_stride +
                 mma_tile::chunk_start<KV_BLOCK, HD>(m);
  mma_tile::store_packed_value_block<DPAS_N, KV_BLOCK, HD>(
      packed, plane_rows<ROWS, false, HD>{plane, m * KV_BLOCK, context_length});
}

// `blocks` key blocks per plane, recorded as "reshape key cache".
template <class ROWS, int DPAS_N, int HD>
void submit_key_repack(uint64_t blocks, const typename ROWS::element* key, half* packed_key_cache,
                       uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t packed_key_batch_stride,
                       uint64_t packed_key_head_stride, uint64_t bsz, uint64_t num_kv_heads, uint64_t context_length,
                       const c10::Device& device) {
  const sycl::nd_range<3> range({bsz, num_kv_heads, blocks}, {1, 1, 1});
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          packed_key_block_kernel<ROWS, DPAS_N, HD>(item, key, key_batch_stride, key_head_stride, packed_key_cache,
                                                    packed_key_batch_stride, packed_key_head_stride,
                                                    context_length);
        });
      },
      device, "reshape key cache");
}

// `blocks` value blocks per plane, recorded as "reshape value cache".
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void submit_value_repack(uint64_t blocks, const typename ROWS::element* value, half* packed_value_cache,
                         uint64_t value_batch_stride, uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                         uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                         uint64_t context_length, const c10::Device& device) {
  const sycl::nd_range<3> range({bsz, num_kv_heads, blocks}, {1, 1, 1});
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          packed_value_block_kernel<ROWS, DPAS_N, HD, KV_BLOCK>(item, value, value_batch_stride, value_head_stride,
                                                                packed_value_cache, packed_value_batch_stride,
                                                                packed_value_head_stride, context_length);
        });
      },
      device, "reshape value cache");
}

// floor(context_length / DPAS_N) key blocks per plane; the last context_length mod DPAS_N rows are
// not written.
template <class ROWS, int DPAS_N, int HD>
void launch_key_repack(const typename ROWS::element* key, half* packed_key_cache, uint64_t key_batch_stride,
                       uint64_t key_head_stride, uint64_t packed_key_batch_stride, uint64_t packed_key_head_stride,
                       uint64_t bsz, uint64_t num_kv_heads, uint64_t context_length, const c10::Device& device) {
  submit_key_repack<ROWS, DPAS_N, HD>(mma_tile::causal_key_blocks(DPAS_N, context_length), key, packed_key_cache,
                                      key_batch_stride, key_head_stride, packed_key_batch_stride,
                                      packed_key_head_stride, bsz, num_kv_heads, context_length, device);
}

// floor(context_length / KV_BLOCK) value blocks per plane; the last context_length mod KV_BLOCK rows
// are not written.
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void launch_value_repack(const typename ROWS::element* value, half* packed_value_cache,
                         uint64_t value_batch_stride, uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                         uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                         uint64_t context_length, const c10::Device& device) {
  submit_value_repack<ROWS, DPAS_N, HD, KV_BLOCK>(
      mma_tile::causal_value_blocks(KV_BLOCK, context_length), value, packed_value_cache, value_batch_stride,
      value_head_stride, packed_value_batch_stride, packed_value_head_stride, bsz, num_kv_heads, context_length,
      device);
}

// Every key block of a plane of padded_context_length (a multiple of DPAS_N) tokens.
template <class ROWS, int DPAS_N, int HD>
void launch_padded_key_repack(const typename ROWS::element* key, half* packed_key_cache, uint64_t key_batch_stride,
                              uint64_t key_head_stride, uint64_t packed_key_batch_stride,
                              uint64_t packed_key_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                              uint64_t context_length, uint64_t padded_context_length, const c10::Device& device) {
  submit_key_repack<ROWS, DPAS_N, HD>(mma_tile::padded_key_blocks(DPAS_N, padded_context_length), key,
                                      packed_key_cache, key_batch_stride, key_head_stride, packed_key_batch_stride,
                                      packed_key_head_stride, bsz, num_kv_heads, context_length, device);
}

// Every value block of a plane of padded_context_length (a multiple of KV_BLOCK) tokens.
template <class ROWS, int DPAS_N, int HD, int KV_BLOCK>
void launch_padded_value_repack(const typename ROWS::element* value, half* packed_value_cache,
                                uint64_t value_batch_stride, uint64_t value_head_stride,
                                uint64_t packed_value_batch_stride, uint64_t packed_value_head_stride, uint64_t bsz,
                                uint64_t num_kv_heads, uint64_t context_length, uint64_t padded_context_length,
                                const c10::Device& device) {
  submit_value_repack<ROWS, DPAS_N, HD, KV_BLOCK>(
      mma_tile::padded_value_blocks(KV_BLOCK, padded_context_length), value, packed_value_cache, value_batch_stride,
      value_head_stride, packed_value_batch_stride, packed_value_head_stride, bsz, num_kv_heads, context_length,
      device);
}

}  // namespace mma_repack
