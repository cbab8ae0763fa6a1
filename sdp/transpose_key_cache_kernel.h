#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "sdp/transposed_key_block.h"

namespace kernels {

namespace esimd = sycl::ext::esimd;

// One work-item per (batch b, kv head, key position t) of the padded key length: key row t moves
// with one block load into the dimension rows of its block, as HD / 16 scattered stores of 16
// elements KV_BLOCK apart, without conversion. Positions from context_length on read nothing and
// write zeros.
template <typename IT, int HD, int KV_BLOCK>
inline void transpose_key_cache_kernel(sycl::nd_item<3> item, const IT* key, uint64_t key_batch_stride,
                                       uint64_t key_head_stride, IT* cache, uint64_t cache_batch_stride,
                                       uint64_t cache_head_stride, int32_t context_length) {
  static_assert(HD % 16 == 0);
  namespace layout = transposed_key_block;
  const uint64_t b = item.get_global_id(0);
  const uint64_t kvh = item.get_global_id(1);
  const int32_t t = static_cast<int32_t>(item.get_global_id(2));
  const int32_t block = layout::block_start<HD, KV_BLOCK>(t / KV_BLOCK);
  const int32_t lane = t % KV_BLOCK;

  esimd::simd<IT, HD> row = IT(0);
  if (t < context_length) {
    row = esimd::block_load<IT, HD>(key + b * key_batch_stride + kvh * key_head_stride + block + lane * HD,
                                    esimd::overaligned<16>);
  }
  IT* slice = cache + b * cache_batch_stride + kvh * cache_head_stride;
  const esimd::simd<uint32_t, 16> dims(0, 1);
  const esimd::simd<uint32_t, 16> byte_offsets = dims * static_cast<uint32_t>(layout::dimension_row<KV_BLOCK>(1) *
                                                                              sizeof(IT));
  for (int s = 0; s < HD / 16; ++s) {
    esimd::scatter<IT, 16>(slice + layout::offset<HD, KV_BLOCK>(t, 16 * s), byte_offsets,
                           esimd::simd<IT, 16>(row.template select<16, 1>(16 * s)));
  }
}

}  // namespace kernels
