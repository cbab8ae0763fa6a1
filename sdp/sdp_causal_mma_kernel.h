#pragma once

// Causal attention on the matrix engine. A work-group takes KV_BLOCK consecutive query rows of one
// (batch, query head); each of its KV_BLOCK / 2 work-items owns two of them. The keys before the
// block come from the packed caches, a whole chunk of KV_BLOCK keys at a time, with scores and
// value products on the matrix engine and an fp32 online softmax; the block's own keys (its
// diagonal block) come from the unpacked key and value rows (fp32 or fp16, or 8-bit codes decoded
// on the way), one key at a time under the causal rule, on vector arithmetic. Rows past input_size in the last block compute with the last query
// row and are never written; key rows past input_size are never read.
//
// Tiling of a chunk: work-item i belongs to row group i / 4 (block rows 8 (i / 4) ... + 7) and
// column group i % 4. Its score tile is the row group against keys (i % 4) DPAS_N ... of the
// chunk; its output tiles are the row group against value column slices i % 4 + 4 n.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "sdp/mma_rows.h"
#include "sdp/mma_steps.h"
#include "sdp/mma_tile.h"

namespace kernels {

namespace esimd = sycl::ext::esimd;

// Counts and the shared-local-memory plan of one instantiation, in bytes.
template <int HD, int KV_BLOCK, int DPAS_N>
struct sdp_causal_mma_traits {
  static_assert(KV_BLOCK == 4 * DPAS_N, "a chunk is four column groups of DPAS_N keys");
  static constexpr int ITEMS = KV_BLOCK / 2;
  static constexpr int COLUMN_GROUPS = 4;
  static constexpr int OUTPUT_TILES = HD / (COLUMN_GROUPS * DPAS_N);
  static constexpr int TILE = mma_tile::DPAS_M * DPAS_N;  // fp32 per accumulator tile

  // Chunk loop: the scaled query block as A tiles, then one packed chunk (keys, later its values
  // over them), the chunk's fp32 scores row-major, its fp16 probabilities as A tiles, and each
  // block row's rescale factor.
  static constexpr uint32_t QUERY_TILES = 0;
  static constexpr uint32_t CHUNK_TILES = 2 * KV_BLOCK * HD;
  static constexpr uint32_t SCORE_ROWS = 4 * KV_BLOCK * HD;
  static constexpr uint32_t PROB_TILES = SCORE_ROWS + 4 * KV_BLOCK * KV_BLOCK;
  static constexpr uint32_t RESCALE_FACTORS = PROB_TILES + 2 * KV_BLOCK * KV_BLOCK;
  static constexpr uint32_t SLM_BYTES = RESCALE_FACTORS + 4 * KV_BLOCK;
  // After the loop, over the query tiles and the chunk: the output accumulator as fp32 rows; then,
  // over that again, the diagonal block's key and value rows in fp16.
  static constexpr uint32_t OUTPUT_ROWS = 0;
  static constexpr uint32_t DIAGONAL_KEYS = 0;
  static constexpr uint32_t DIAGONAL_VALUES = 2 * KV_BLOCK * HD;

  // What one work-item copies of a packed chunk (fp16), and where its piece goes.
  static constexpr int CHUNK_PIECE = 2 * HD;
  static constexpr uint32_t chunk_piece_slm(int item) { return CHUNK_TILES + item * CHUNK_PIECE * 2; }
};

// HAS_MASK adds the mask (element type IT, indexed by the query head and the absolute key
// position) to every score; without it the mask arguments are never read. ROWS (sdp/mma_rows.h)
// reads the diagonal block's key and value rows (element type ROWS::element) as fp16.
template <typename IT, int HD, int KV_BLOCK, int DPAS_N, bool HAS_MASK, class ROWS = mma_rows::converted<IT>>
inline void sdp_causal_mma_kernel(sycl::nd_item<3> item, int32_t heads_per_kv_head, const IT* query,
                                  int64_t query_batch_stride, int64_t query_head_stride,
                                  const typename ROWS::element* key, int64_t key_batch_stride,
                                  int64_t key_head_stride, const typename ROWS::element* value,
                                  int64_t value_batch_stride, int64_t value_head_stride,
                                  const sycl::half* packed_key_cache, int64_t packed_key_batch_stride,
                                  int64_t packed_key_head_stride, const sycl::half* packed_value_cache,
                                  int64_t packed_value_batch_stride, int64_t packed_value_head_stride,
                                  const IT* mask, int64_t mask_batch_stride, int64_t mask_head_stride, IT* output,
                                  int64_t output_batch_stride, int64_t output_head_stride, int32_t input_size,
                                  int64_t query_row_stride, IT softmax_scale, int64_t mask_row_stride,
                                  int64_t output_row_stride) {
  using T = sdp_causal_mma_traits<HD, KV_BLOCK, DPAS_N>;
  using half = sycl::half;
  constexpr int M = mma_tile::DPAS_M;
  esimd::slm_init<T::SLM_BYTES>();

  const int64_t b = static_cast<int64_t>(item.get_global_id(0));
  const int32_t h = static_cast<int32_t>(item.get_global_id(1));
  const int32_t kvh = h / heads_per_kv_head;
  const uint64_t query_block = item.get_group(2);
  const int32_t it = static_cast<int32_t>(item.get_local_id(2));
  const int row_group = it / T::COLUMN_GROUPS;
  const int column_group = it % T::COLUMN_GROUPS;
  // Row numbers in 64 bits: the block's last rows may lie past the 32-bit range of input_size.
  const int64_t first_row = static_cast<int64_t>(query_block) * KV_BLOCK;
  const int64_t last_row = int64_t{input_size} - 1;

  const IT* query_head = query + b * query_batch_stride + int64_t{h} * query_head_stride;
  const IT* mask_head = HAS_MASK ? mask + b * mask_batch_stride + int64_t{h} * mask_head_stride : nullptr;
  IT* output_head = output + b * output_batch_stride + int64_t{h} * output_head_stride;
  const auto* key_head = key + b * key_batch_stride + int64_t{kvh} * key_head_stride;
  const auto* value_head = value + b * value_batch_stride + int64_t{kvh} * value_head_stride;
  const half* packed_key_head = packed_key_cache + b * packed_key_batch_stride + int64_t{kvh} * packed_key_head_stride;
  const half* packed_value_head =
      packed_value_cache + b * packed_value_batch_stride + int64_t{kvh} * packed_value_head_stride;

  // The scaled query block, as A tiles.
  for (int i = 0; i < 2; ++i) {
    const int r = 2 * it + i;
    const int64_t row = first_row + r < last_row ? first_row + r : last_row;
    mma_steps::store_a_row<HD>(T::QUERY_TILES, r,
                               mma_steps::scaled_query_row<IT, HD>(query_head + row * query_row_stride, softmax_scale));
  }
  esimd::barrier();

  esimd::simd<float, T::OUTPUT_TILES * T::TILE> output_tiles = 0.0f;
  mma_steps::chunk_softmax_state<KV_BLOCK> rows[2];

  for (uint64_t c = 0; c < query_block; ++c) {
    const uint64_t piece = mma_tile::chunk_start<KV_BLOCK, HD>(c) + uint64_t(it) * T::CHUNK_PIECE;
    mma_steps::stage_packed<T::CHUNK_PIECE>(packed_key_head + piece, T::chunk_piece_slm(it));
    esimd::barrier();  // B1: the chunk's keys are staged

    esimd::simd<float, T::TILE> scores = mma_steps::score_tile<DPAS_N, HD>(
        mma_steps::load_a_group<HD>(T::QUERY_TILES, row_group), T::CHUNK_TILES, column_group);
    for (int m = 0; m < M; ++m) {
      const int r = M * row_group + m;
      if constexpr (HAS_MASK) {
        const int64_t row = first_row + r < last_row ? first_row + r : last_row;
        const IT* run = mask_head + row * mask_row_stride + int64_t(c) * KV_BLOCK + column_group * DPAS_N;
        scores.template select<DPAS_N, 1>(DPAS_N * m) += esimd::simd<float, DPAS_N>(mma_steps::mask_run<IT, DPAS_N>(run));
      }
      esimd::slm_block_store<float, DPAS_N>(T::SCORE_ROWS + (r * KV_BLOCK + column_group * DPAS_N) * 4,
                                            scores.template select<DPAS_N, 1>(DPAS_N * m));
    }
    esimd::barrier();  // B2: the chunk's scores are complete

    esimd::simd<float, 2> factors;
    for (int i = 0; i < 2; ++i) {
      const int r = 2 * it + i;
      float factor;
      const esimd::simd<float, KV_BLOCK> p =
          rows[i].update(esimd::slm_block_load<float, KV_BLOCK>(T::SCORE_ROWS + r * KV_BLOCK * 4), factor);
      factors[i] = factor;
      mma_steps::store_a_row<KV_BLOCK>(T::PROB_TILES, r, esimd::simd<half, KV_BLOCK>(p));
    }
    esimd::slm_block_store<float, 2>(T::RESCALE_FACTORS + it * 8, factors);
    mma_steps::stage_packed<T::CHUNK_PIECE>(packed_value_head + piece, T::chunk_piece_slm(it));
    esimd::barrier();  // B3: probabilities, factors and the chunk's values are staged

    mma_steps::scale_tile_rows<DPAS_N, T::OUTPUT_TILES>(
        output_tiles, esimd::slm_block_load<float, M>(T::RESCALE_FACTORS + row_group * M * 4));
    const esimd::simd<half, M * KV_BLOCK> probabilities = mma_steps::load_a_group<KV_BLOCK>(T::PROB_TILES, row_group);
    for (int n = 0; n < T::OUTPUT_TILES; ++n) {
      output_tiles.template select<T::TILE, 1>(T::TILE * n) +=
          mma_steps::value_tile<DPAS_N, KV_BLOCK>(probabilities, T::CHUNK_TILES, column_group + T::COLUMN_GROUPS * n);
    }
    esimd::barrier();  // B4: the chunk has been read
  }

  // Hand-over from tiles to rows: each work-item ends with its own two rows.
  for (int n = 0; n < T::OUTPUT_TILES; ++n) {
    const int s = column_group + T::COLUMN_GROUPS * n;
    for (int m = 0; m < M; ++m) {
      esimd::slm_block_store<float, DPAS_N>(T::OUTPUT_ROWS + ((M * row_group + m) * HD + s * DPAS_N) * 4,
                                            output_tiles.template select<DPAS_N, 1>(T::TILE * n + DPAS_N * m));
    }
  }
  esimd::barrier();
  const esimd::simd<float, 2 * HD> own_rows = esimd::slm_block_load<float, 2 * HD>(T::OUTPUT_ROWS + it * 2 * HD * 4);
  esimd::barrier();

  // The diagonal block: every work-item stages the key and value rows at its own positions.
  for (int i = 0; i < 2; ++i) {
    const int r = 2 * it + i;
    const int64_t q = first_row + r;
    if (q < input_size) {
      esimd::slm_block_store<half, HD>(T::DIAGONAL_KEYS + r * HD * 2,
                                       ROWS::template key<HD>(key_head + q * HD));
      esimd::slm_block_store<half, HD>(T::DIAGONAL_VALUES + r * HD * 2,
                                       ROWS::template value<HD>(value_head + q * HD));
    }
  }
  esimd::barrier();

  for (int i = 0; i < 2; ++i) {
    const int r = 2 * it + i;
    const int64_t q = first_row + r;
    if (q >= input_size) continue;
    mma_steps::diagonal_row<HD> row = rows[i].template diagonal_start<HD>(own_rows.template select<HD, 1>(HD * i));
    const esimd::simd<half, HD> x = mma_steps::scaled_query_row<IT, HD>(query_head + q * query_row_stride, softmax_scale);
    for (int j = 0; j <= r; ++j) {
      float s = mma_steps::diagonal_score<HD>(x, esimd::slm_block_load<half, HD>(T::DIAGONAL_KEYS + j * HD * 2));
      if constexpr (HAS_MASK) s += float(mask_head[q * mask_row_stride + first_row + j]);
      row.step(s, esimd::slm_block_load<half, HD>(T::DIAGONAL_VALUES + j * HD * 2));
    }
    row.template store<IT>(output_head + q * output_row_stride);
  }
}

}  // namespace kernels
