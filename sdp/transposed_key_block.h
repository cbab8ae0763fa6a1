#pragma once

#include <cstdint>

// The key cache of the 256-row blocked attention, rewritten block by block. Block kb of a
// (batch, kv head) slice holds keys kb * KV_BLOCK ... kb * KV_BLOCK + KV_BLOCK - 1 in the
// KV_BLOCK * HD elements that those rows take in row-major order, stored dimension by dimension:
// HD rows of KV_BLOCK keys. A query row scores against a block as a running sum over d of q[d]
// times one contiguous row of KV_BLOCK keys, without horizontal reductions.
//
// The key transpose writes this layout and the attention kernel reads it; nothing else does.
// Offsets are element counts from the slice start, in the 32-bit arithmetic of the kernels.
namespace transposed_key_block {

// The key length is padded to a multiple of this for every block size in use (32 and 64), with
// zero keys, so the reader only ever sees whole blocks.
constexpr int64_t KEY_PADDING = 64;

template <int HD, int KV_BLOCK>
constexpr int32_t block_start(int32_t kb) {
  return kb * KV_BLOCK * HD;
}

// Dimension row d inside a block (the same offset in the attention kernel's staged copy).
template <int KV_BLOCK>
constexpr int32_t dimension_row(int32_t d) {
  return d * KV_BLOCK;
}

// Element (t, d): (t / KV_BLOCK) * KV_BLOCK * HD + d * KV_BLOCK + t % KV_BLOCK.
template <int HD, int KV_BLOCK>
constexpr int32_t offset(int32_t t, int32_t d) {
  static_assert(KV_BLOCK > 0 && (KV_BLOCK & (KV_BLOCK - 1)) == 0 && KEY_PADDING % KV_BLOCK == 0);
  return block_start<HD, KV_BLOCK>(t / KV_BLOCK) + dimension_row<KV_BLOCK>(d) + t % KV_BLOCK;
}

static_assert(offset<128, 64>(70, 3) == 8390 && offset<80, 32>(33, 79) == 5089);

}  // namespace transposed_key_block
