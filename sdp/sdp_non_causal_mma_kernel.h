#pragma once

// Non-causal attention on the matrix engine, over packed key and value planes padded with zero rows
// to whole chunks. A work-group takes 8 GS consecutive query rows of one (batch, query head); each
// of its GS work-items owns 8 of them, one dpas row group. Per chunk of KV_BLOCK keys the
// work-group stages the packed keys and values in shared local memory; each work-item starts its
// fp16 score tile from its mask rows (the padded keys hold PADDED_KEY_MASK there), adds its scores
// from the matrix engine, runs the fp16 online softmax and folds the chunk's values into its
// un-normalised output, which waits between chunks in the work-item's own band of the accumulator
// tensor. Rows past input_size compute with the last query row and are never stored.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "sdp/mma_steps.h"
#include "sdp/mma_tile.h"

namespace kernels {

namespace esimd = sycl::ext::esimd;

// Work-items per work-group: 32 for head size 128, 64 for 64 and 80.
template <int HD>
constexpr int NON_CAUSAL_MMA_GS = HD == 128 ? 32 : 64;

// Counts and the shared-local-memory plan of one instantiation (bytes).
template <int HD, int GS, int KV_BLOCK, int DPAS_N>
struct sdp_non_causal_mma_traits {
  static constexpr int M = mma_tile::DPAS_M;
  static constexpr int K = mma_tile::DPAS_K;
  static_assert(KV_BLOCK % GS == 0 && KV_BLOCK % K == 0 && KV_BLOCK % DPAS_N == 0 && HD % K == 0 && HD % DPAS_N == 0);
  static constexpr int ROWS_PER_GROUP = M * GS;
  static constexpr int QUERY_OPERANDS = HD / K;          // dpas steps of a score block
  static constexpr int SCORE_OPERANDS = KV_BLOCK / K;    // dpas steps of a value block and of the sums
  static constexpr int KEY_BLOCKS = KV_BLOCK / DPAS_N;   // score blocks of a chunk
  static constexpr int OUTPUT_BLOCKS = HD / DPAS_N;      // accumulator blocks of 8 x DPAS_N
  static constexpr int ACCUMULATOR_BLOCK = M * DPAS_N;
  static constexpr int SCORE_DPAS = KEY_BLOCKS * QUERY_OPERANDS;
  static constexpr int VALUE_DPAS = OUTPUT_BLOCKS * SCORE_OPERANDS;
  // Staging: a chunk is KV_BLOCK pieces of HD fp16 (runs of the packed plane, not token rows);
  // work-item l copies pieces l PIECES ... l PIECES + PIECES - 1 of the keys, then of the values.
  static constexpr int PIECES = KV_BLOCK / GS;
  static constexpr uint32_t KEY_CHUNK = 0;
  static constexpr uint32_t VALUE_CHUNK = KV_BLOCK * HD * 2;
  static constexpr uint32_t SLM_BYTES = 2 * VALUE_CHUNK;
  static constexpr uint32_t piece_slm(uint32_t chunk, int piece) { return chunk + piece * HD * 2; }
};

// The accumulator band of a work-item holds its 8 rows as HD / DPAS_N blocks of 8 x DPAS_N,
// row-major: column d of row r at (d / DPAS_N) 8 DPAS_N + r DPAS_N + d mod DPAS_N. The band is IT:
// the fp16 kernels round their sums to fp16 after every chunk, the fp32 kernels keep them in fp32.
template <typename IT, int HD, int GS, int KV_BLOCK, int DPAS_N>
inline void sdp_non_causal_mma_kernel(sycl::nd_item<3> item, int32_t heads_per_kv_head, const IT* query,
                                      int64_t query_batch_stride, int64_t query_head_stride,
                                      const sycl::half* packed_key_cache, int64_t packed_key_batch_stride,
                                      int64_t packed_key_head_stride, const sycl::half* packed_value_cache,
                                      int64_t packed_value_batch_stride, int64_t packed_value_head_stride,
                                      const IT* mask, int64_t mask_batch_stride, int64_t mask_head_stride,
                                      IT* padded_accumulator, int64_t accumulator_batch_stride,
                                      int64_t accumulator_head_stride, IT* output, int64_t output_batch_stride,
                                      int64_t output_head_stride, int32_t input_size, int64_t query_row_stride,
                                      IT softmax_scale, int32_t chunk_count, int64_t mask_row_stride) {
  using T = sdp_non_causal_mma_traits<HD, GS, KV_BLOCK, DPAS_N>;
  using half = sycl::half;
  constexpr int M = T::M;
  constexpr int ACC = T::ACCUMULATOR_BLOCK;
  esimd::slm_init<T::SLM_BYTES>();

  const int64_t b = static_cast<int64_t>(item.get_global_id(0));
  const int64_t h = static_cast<int64_t>(item.get_global_id(1));
  const int32_t kvh = static_cast<int32_t>(h) / heads_per_kv_head;
  const int32_t lid = static_cast<int32_t>(item.get_local_id(2));
  // Rows and in-plane offsets in 64 bits: the last work-group's rows may lie past the 32-bit range.
  const int64_t first_row = static_cast<int64_t>(item.get_group(2)) * T::ROWS_PER_GROUP + M * lid;
  const int64_t last_row = int64_t{input_size} - 1;

  const IT* query_head = query + b * query_batch_stride + h * query_head_stride;
  const IT* mask_head = mask + b * mask_batch_stride + h * mask_head_stride;
  IT* band = padded_accumulator + b * accumulator_batch_stride + h * accumulator_head_stride + first_row * HD;
  IT* output_head = output + b * output_batch_stride + h * output_head_stride;
  const half* packed_key_head = packed_key_cache + b * packed_key_batch_stride + int64_t{kvh} * packed_key_head_stride;
  const half* packed_value_head =
      packed_value_cache + b * packed_value_batch_stride + int64_t{kvh} * packed_value_head_stride;

  // The rows read for own row i; rows past input_size read the last one.
  int64_t rows[M];
  for (int i = 0; i < M; ++i) rows[i] = first_row + i < last_row ? first_row + i : last_row;

  esimd::simd<half, M * HD> query_tile;
  for (int i = 0; i < M; ++i) {
    mma_steps::set_a_tile_row<HD>(
        query_tile, i, mma_steps::scaled_query_row<IT, HD>(query_head + rows[i] * query_row_stride, softmax_scale));
  }
  mma_steps::tile_softmax_fp16<KV_BLOCK> softmax;

  for (int32_t c = 0; c < chunk_count; ++c) {
    const uint64_t chunk = mma_tile::chunk_start<KV_BLOCK, HD>(c);
    for (int i = 0; i < T::PIECES; ++i) {
      const int p = lid * T::PIECES + i;
      mma_steps::stage_packed<HD>(packed_key_head + chunk + p * HD, T::piece_slm(T::KEY_CHUNK, p));
    }
    for (int i = 0; i < T::PIECES; ++i) {
      const int p = lid * T::PIECES + i;
      mma_steps::stage_packed<HD>(packed_value_head + chunk + p * HD, T::piece_slm(T::VALUE_CHUNK, p));
    }
    esimd::barrier();  // the chunk is staged

    esimd::simd<half, M * KV_BLOCK> scores;
    for (int i = 0; i < M; ++i) {
      const IT* run = mask_head + rows[i] * mask_row_stride + int64_t{c} * KV_BLOCK;
      mma_steps::set_a_tile_row<KV_BLOCK>(
          scores, i, esimd::simd<half, KV_BLOCK>(esimd::block_load<IT, KV_BLOCK>(run, esimd::overaligned<16>)));
    }
    for (int n = 0; n < T::KEY_BLOCKS; ++n) {
      mma_steps::add_onto_a_tile<DPAS_N, KV_BLOCK>(scores, n,
                                                   mma_steps::score_tile<DPAS_N, HD>(query_tile, T::KEY_CHUNK, n));
    }
    const esimd::simd<float, M> factors(softmax.template update<DPAS_N>(scores));

    for (int m = 0; m < T::OUTPUT_BLOCKS; ++m) {
      esimd::simd<float, ACC> block(esimd::block_load<IT, ACC>(band + m * ACC, esimd::overaligned<16>));
      mma_steps::scale_tile_rows<DPAS_N, 1>(block, factors);
      block = mma_steps::dpas_chain<DPAS_N, T::SCORE_OPERANDS>(
          block, scores, T::VALUE_CHUNK + mma_tile::value_operand_in_block<DPAS_N, KV_BLOCK>(m, 0) * sizeof(half));
      esimd::block_store<IT, ACC>(band + m * ACC, esimd::simd<IT, ACC>(block), esimd::overaligned<16>);
    }
    esimd::barrier();  // the chunk has been read
  }

  // Output: each row divided by its fp16 sum (the fp16 kernels in fp16, the fp32 kernels in fp32).
  // A row without a visible key (its sum 0, or NaN) is a row of zeros, as on the other paths, rather
  // than 0 / 0.
  for (int m = 0; m < T::OUTPUT_BLOCKS; ++m) {
    const esimd::simd<IT, ACC> block = esimd::block_load<IT, ACC>(band + m * ACC, esimd::overaligned<16>);
    for (int r = 0; r < M; ++r) {
      if (first_row + r >= input_size) break;
      esimd::simd<IT, DPAS_N> row = IT(0);
      if (softmax.row_sum[r] > half(0)) row = block.template select<DPAS_N, 1>(DPAS_N * r) / IT(softmax.row_sum[r]);
      esimd::block_store<IT, DPAS_N>(output_head + rows[r] * HD + m * DPAS_N, row, esimd::overaligned<16>);
    }
  }
}

}  // namespace kernels
