#pragma once

// The packed fp16 tiles from which the matrix-engine attention kernels take their dpas B operands:
// the one definition shared by every repack (writer) and every matrix-engine attention kernel
// (reader).
//
// A packed tensor has the key's shape [bsz, num_kv_heads, L, head_dim] and holds one plane of
// L * head_dim fp16 per (batch, kv head). A plane is a run of blocks, each on the row-major
// footprint of its own token rows, so a block of tokens starts at the same element in the source
// plane and in the packed plane, and chunk c (tokens c * KV_BLOCK ...) starts at c * KV_BLOCK * HD
// in both the key and the value plane. Inside a block the elements are rearranged into dpas B
// operands, 16 x N fp16 in pair form: two neighbours along the reduction dimension share one
// 32-bit lane, the lower index in the low half.
//
// - Keys (reduction over the head dimension): block j holds tokens j N ... j N + N - 1; key (t, d)
//   lies at (t / N) N HD + (d / 2) 2N + 2 (t mod N) + (d mod 2). Dims 16 s ... 16 s + 15 of a block
//   are its B operand s, at 16 N s.
// - Values (reduction over tokens): block m holds tokens m KB ... m KB + KB - 1 as HD / N column
//   slices of KB x N; value (t, d) lies at (t / KB) KB HD + (d / N) KB N + ((t mod KB) / 2) 2N
//   + 2 (d mod N) + (t mod 2). Tokens 16 r ... 16 r + 15 of a slice are its B operand r, at 16 N r.
//
// Device code only: no tensor-library types.

#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <limits>

namespace mma_tile {

namespace esimd = sycl::ext::esimd;
using half = sycl::half;

// One matrix-engine multiply: systolic depth 8, repeat count 8; A is DPAS_M x DPAS_K fp16 row-major
// (256 bytes), B DPAS_K x N fp16 in pair form, the accumulator DPAS_M x N fp32 row-major.
constexpr int DPAS_DEPTH = 8;
constexpr int DPAS_M = 8;
constexpr int DPAS_K = 16;
constexpr uint32_t A_OPERAND_BYTES = DPAS_M * DPAS_K * sizeof(half);

template <int N>
constexpr uint32_t B_OPERAND_HALVES = DPAS_K * N;

// Element (k, n) of a B operand, 0 <= k < DPAS_K, 0 <= n < N.
template <int N>
constexpr uint32_t pair_offset(uint32_t k, uint32_t n) {
  return (k / 2) * 2 * N + 2 * n + k % 2;
}

// ------------------------------------------------------------------ block sizes per GPU group

// The dpas execution size N of a GPU type (the values of get_gpu_type): 8 for 1, 2 and 6, 16 for
// 5 and 7, 0 where no matrix-engine operator runs. The operators refuse 0 with their device text.
constexpr int dpas_n_of_gpu(int gpu_type) {
  switch (gpu_type) {
    case 1: case 2: case 6: return 8;
    case 5: case 7: return 16;
    default: return 0;
  }
}

// Tokens per value block and chunk on the causal paths (plane length L = context_length).
template <int N>
constexpr int CAUSAL_KV_BLOCK = 4 * N;

// Tokens per value block and chunk on the padded (non-causal) path, whose plane length is the key
// length rounded up to PADDED_MULTIPLE, a multiple of every padded KV_BLOCK.
template <int N, int HD>
constexpr int PADDED_KV_BLOCK = N == 8 ? (HD == 128 ? 32 : 64) : (HD == 128 ? 64 : 128);
constexpr uint64_t PADDED_MULTIPLE = 128;

constexpr uint64_t padded_length(uint64_t context_length) {
  return (context_length + PADDED_MULTIPLE - 1) / PADDED_MULTIPLE * PADDED_MULTIPLE;
}

// The mask value of the keys from context_length to the padded length. Their packed rows are zeros,
// so each of them scores exactly this, and its weight is 0 in every row: also in a row whose real
// keys all score far below zero (a finite pad value would take such a row's whole weight).
constexpr float PADDED_KEY_MASK = -std::numeric_limits<float>::infinity();

// ------------------------------------------------------------------ offsets within a plane

template <int N, int HD>
constexpr uint64_t packed_key_offset(uint64_t t, uint32_t d) {
  return (t / N) * N * HD + (d / DPAS_K) * B_OPERAND_HALVES<N> + pair_offset<N>(d % DPAS_K, t % N);
}

template <int N, int KB, int HD>
constexpr uint64_t packed_value_offset(uint64_t t, uint32_t d) {
  static_assert(KB % DPAS_K == 0 && HD % N == 0);
  return (t / KB) * KB * HD + (d / N) * KB * N + ((t % KB) / DPAS_K) * B_OPERAND_HALVES<N> +
         pair_offset<N>(t % DPAS_K, d % N);
}

// Start of key block j, of value block (and chunk) m, and of a chunk's parts, in fp16 elements.
template <int N, int HD>
constexpr uint64_t key_block_start(uint64_t j) {
  return j * N * HD;
}
template <int KB, int HD>
constexpr uint64_t chunk_start(uint64_t c) {
  return c * KB * HD;
}
// Inside a chunk of keys: B operand s (dims 16 s ...) of key block q (tokens q N ...).
template <int N, int HD>
constexpr uint32_t key_operand_in_chunk(uint32_t q, uint32_t s) {
  return q * N * HD + s * B_OPERAND_HALVES<N>;
}
// Inside a value block: B operand r (tokens 16 r ...) of column slice s (dims s N ...).
template <int N, int KB>
constexpr uint32_t value_operand_in_block(uint32_t s, uint32_t r) {
  return s * KB * N + r * B_OPERAND_HALVES<N>;
}

// What the causal writers fill: whole blocks only. The last tokens mod N key rows and tokens mod KB
// value rows of a plane belong to no block and keep whatever the allocation held; the causal
// readers take no row of a chunk at or past their own query block from the packed planes.
constexpr uint64_t causal_key_blocks(int N, uint64_t tokens) { return tokens / N; }
constexpr uint64_t causal_value_blocks(int KB, uint64_t tokens) { return tokens / KB; }

// What the padded writers fill: every block of a plane of padded_length(context_length) tokens (a
// multiple of every N and padded KB); the rows at or past context_length hold +0.0 (0x0000). A
// padded writer passes a row function that returns those zeros without reading.
constexpr uint64_t padded_key_blocks(int N, uint64_t padded_tokens) { return padded_tokens / N; }
constexpr uint64_t padded_value_blocks(int KB, uint64_t padded_tokens) { return padded_tokens / KB; }

// ------------------------------------------------------------------ block assembly (writers)

// A source row as the packed tiles hold it: fp32 rounded to the nearest fp16 (ties to even, no
// saturation: 65520 and beyond become infinities), fp16 moved bit for bit. One block load from a
// 16-byte boundary.
template <typename IT, int HD>
inline esimd::simd<half, HD> load_half_row(const IT* row) {
  return esimd::simd<half, HD>(esimd::block_load<IT, HD>(row, esimd::overaligned<16>));
}

// Packed key block from its N token rows: row(n) gives token n of the block as HD fp16. Word k of a
// row (dims 2k, 2k + 1) goes to word k N + n of the block.
template <int N, int HD, class RowFn>
inline esimd::simd<half, N * HD> packed_key_block(RowFn row) {
  static_assert(HD % DPAS_K == 0);
  esimd::simd<uint32_t, N * HD / 2> words;
  for (int n = 0; n < N; ++n) {
    esimd::simd<half, HD> r = row(n);
    words.template select<HD / 2, N>(n) = r.template bit_cast_view<uint32_t>();
  }
  return words.template bit_cast_view<half>();
}

// The two rows of a token pair interleaved, the even token in the even positions: position
// 2 N s ... 2 N s + 2N - 1 is row p of column slice s.
template <int HD>
inline esimd::simd<half, 2 * HD> interleaved_pair(const esimd::simd<half, HD>& even, const esimd::simd<half, HD>& odd) {
  esimd::simd<half, 2 * HD> pair;
  pair.template select<HD, 2>(0) = even;
  pair.template select<HD, 2>(1) = odd;
  return pair;
}

// Writes packed value block m at `block` (its first fp16 in the plane) from its KB token rows,
// row(t) giving token t of the block: one 2N-element block store per token pair and column slice,
// each on a 32-byte multiple from the block start.
template <int N, int KB, int HD, class RowFn>
inline void store_packed_value_block(half* block, RowFn row) {
  static_assert(KB % DPAS_K == 0 && HD % N == 0);
  for (int p = 0; p < KB / 2; ++p) {
    const esimd::simd<half, 2 * HD> pair = interleaved_pair<HD>(row(2 * p), row(2 * p + 1));
    for (int s = 0; s < HD / N; ++s) {
      esimd::block_store<half, 2 * N>(block + s * KB * N + p * 2 * N, pair.template select<2 * N, 1>(2 * N * s),
                                      esimd::overaligned<16>);
    }
  }
}

}  // namespace mma_tile
