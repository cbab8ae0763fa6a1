#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/halving.h"
#include "includes/numeric_constants.h"
#include "sdp/softmax_weights.h"
#include "sdp/transposed_key_block.h"

// Non-causal attention, 256 query rows of one (batch, query head) per work-group of GS work-items,
// ROWS_PER_ITEM consecutive rows each. The work-group walks the keys in blocks of KV_BLOCK: it
// stages a block of the transposed key cache and its value rows in shared local memory, every
// work-item scores its rows against it, updates a running maximum and sum per row (online softmax)
// and folds the block's weighted values into its un-normalised output rows, which live in the
// zero-filled output and are read, rescaled and written once per block. Scores, probabilities,
// maxima, sums and accumulators are half precision for float inputs too.
namespace kernels {

namespace esimd = sycl::ext::esimd;

// Query rows of one work-group; the output is padded to a multiple of them.
constexpr int VEC8_QUERY_ROWS = 256;

// Shared local memory of a work-group, in bytes: the staged key block (HD dimension rows of
// KV_BLOCK halves), then its KV_BLOCK value rows of HD halves.
template <int HD, int KV_BLOCK>
struct vec8_tiles {
  static constexpr uint32_t KEY_TILE = 0;
  static constexpr uint32_t VALUE_TILE = 2 * KV_BLOCK * HD;
  static constexpr uint32_t BYTES = 4 * KV_BLOCK * HD;
};

template <typename IT, int HD, int GS, int ROWS_PER_ITEM, int KV_BLOCK>
inline void sdp_non_causal_vec8_kernel(sycl::nd_item<3> item, int32_t heads_per_kv_head, const IT* query,
                                       int64_t query_batch_stride, int64_t query_head_stride, const IT* key,
                                       int64_t key_batch_stride, int64_t key_head_stride, const IT* value,
                                       int64_t value_batch_stride, int64_t value_head_stride, const IT* mask,
                                       int64_t mask_batch_stride, int64_t mask_head_stride, IT* output,
                                       int64_t output_batch_stride, int64_t output_head_stride, int32_t input_size,
                                       int64_t query_row_stride, IT scale, int32_t num_kv_blocks,
                                       int32_t context_length, int64_t mask_row_stride) {
  using half = sycl::half;
  using tiles = vec8_tiles<HD, KV_BLOCK>;
  namespace layout = transposed_key_block;
  constexpr int RPI = ROWS_PER_ITEM;
  constexpr int PIECES = KV_BLOCK / GS;  // key pieces and value rows staged per work-item
  static_assert(GS * RPI == VEC8_QUERY_ROWS && PIECES * GS == KV_BLOCK && HD % 16 == 0 && KV_BLOCK % 16 == 0);
  esimd::slm_init<tiles::BYTES>();

  const int64_t b = static_cast<int64_t>(item.get_global_id(0));
  const int32_t h = static_cast<int32_t>(item.get_global_id(2));
  const int32_t g = static_cast<int32_t>(item.get_group(1));
  const int32_t lid = static_cast<int32_t>(item.get_local_id(1));
  const int32_t kvh = h / heads_per_kv_head;

  const IT* query_head = query + b * query_batch_stride + h * query_head_stride;
  const IT* key_slice = key + b * key_batch_stride + kvh * key_head_stride;
  const IT* value_slice = value + b * value_batch_stride + kvh * value_head_stride;
  const IT* mask_head = mask + b * mask_batch_stride + h * mask_head_stride;
  IT* output_head = output + b * output_batch_stride + h * output_head_stride;

  // Output rows are never clamped (the output has whole work-groups of rows); the query and mask
  // rows of rows past the end are the last row's, so every work-item runs every block.
  const int32_t row0 = g * VEC8_QUERY_ROWS + lid * RPI;
  int32_t clamped[RPI];
  esimd::simd<half, HD> q[RPI];
  half m[RPI];
  half l[RPI];
  for (int r = 0; r < RPI; ++r) {
    clamped[r] = row0 + r < input_size ? row0 + r : input_size - 1;
    const esimd::simd<IT, HD> row = esimd::block_load<IT, HD>(query_head + clamped[r] * query_row_stride,
                                                              esimd::overaligned<16>);
    q[r] = row * scale;  // in IT, then rounded to half
    m[r] = numeric::lowest<half>;
    l[r] = half(0);
  }

  esimd::simd<half, KV_BLOCK> s[RPI];
  esimd::simd<half, HD> acc[RPI];
  half alpha[RPI];
  for (int32_t kb = 0; kb < num_kv_blocks; ++kb) {
    // Keys as KV_BLOCK contiguous pieces of HD elements (not necessarily dimension rows), then the
    // value rows; positions past the last key repeat its value row (their weight is 0).
    for (int i = 0; i < PIECES; ++i) {
      const int32_t j = lid * PIECES + i;
      const esimd::simd<IT, HD> piece = esimd::block_load<IT, HD>(
          key_slice + layout::block_start<HD, KV_BLOCK>(kb) + j * HD, esimd::overaligned<16>);
      esimd::slm_block_store<half, HD>(tiles::KEY_TILE + j * HD * sizeof(half), esimd::simd<half, HD>(piece));
    }
    for (int i = 0; i < PIECES; ++i) {
      const int32_t j = lid * PIECES + i;
      const int32_t v = kb * KV_BLOCK + j < context_length ? kb * KV_BLOCK + j : context_length - 1;
      const esimd::simd<IT, HD> row = esimd::block_load<IT, HD>(value_slice + v * HD, esimd::overaligned<16>);
      esimd::slm_block_store<half, HD>(tiles::VALUE_TILE + j * HD * sizeof(half), esimd::simd<half, HD>(row));
    }
    esimd::barrier();

    // Scores: the mask value plus q[d] times key row d, added on in dimension order.
    for (int r = 0; r < RPI; ++r) {
      s[r] = esimd::block_load<IT, KV_BLOCK>(mask_head + clamped[r] * mask_row_stride + kb * KV_BLOCK,
                                             esimd::element_aligned);
    }
    for (int d = 0; d < HD; ++d) {
      const esimd::simd<half, KV_BLOCK> keys =
          esimd::slm_block_load<half, KV_BLOCK>(tiles::KEY_TILE + layout::dimension_row<KV_BLOCK>(d) * sizeof(half));
      for (int r = 0; r < RPI; ++r) s[r] += keys * half(q[r][d]);
    }

    // Online softmax, in half.
    for (int r = 0; r < RPI; ++r) {
      const half m_new = esimd::max(m[r], halving::max_num(s[r]));
      alpha[r] = vec_weight<half>(m[r] - m_new);
      s[r] = vec_weights<half, KV_BLOCK>(s[r] - m_new);
      l[r] = l[r] * alpha[r] + halving::sum(s[r]);
      m[r] = m_new;
    }

    for (int r = 0; r < RPI; ++r) acc[r] = half(0);
    for (int j = 0; j < KV_BLOCK; ++j) {
      const esimd::simd<half, HD> values = esimd::slm_block_load<half, HD>(tiles::VALUE_TILE + j * HD * sizeof(half));
      for (int r = 0; r < RPI; ++r) acc[r] += values * half(s[r][j]);
    }
    for (int r = 0; r < RPI; ++r) {
      IT* out = output_head + (row0 + r) * HD;
      esimd::simd<half, HD> running = esimd::block_load<IT, HD>(out, esimd::overaligned<16>);
      running = running * alpha[r] + acc[r];
      esimd::block_store<IT, HD>(out, esimd::simd<IT, HD>(running), esimd::overaligned<16>);
    }
    esimd::barrier();
  }

  // Float rows divide in float. A row without a visible key (its sum 0, or NaN) is a row of zeros,
  // as on the other paths, rather than 0 / 0.
  for (int r = 0; r < RPI; ++r) {
    IT* out = output_head + (row0 + r) * HD;
    esimd::simd<IT, HD> row = IT(0);
    if (l[r] > half(0)) row = esimd::block_load<IT, HD>(out, esimd::overaligned<16>) / IT(l[r]);
    esimd::block_store<IT, HD>(out, row, esimd::overaligned<16>);
  }
}

}  // namespace kernels
