#pragma once

// Steps shared by the matrix-engine attention kernels: A operands in shared local memory, dpas
// chains over the packed tiles (scores and value products), the staging of packed chunks, the
// scaled query, the fp32 online softmax of the causal kernels over a chunk, and the key-by-key
// diagonal update. The kernels differ by policy, not by body: whether a mask is added, which
// exponential rescales earlier sums, and how a diagonal row reaches fp16 (converted, copied, or
// decoded from 8-bit codes) is chosen by the caller.

#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <type_traits>

#include "sdp/mma_tile.h"

namespace mma_steps {

namespace esimd = sycl::ext::esimd;
using half = sycl::half;
using mma_tile::A_OPERAND_BYTES;
using mma_tile::DPAS_DEPTH;
using mma_tile::DPAS_K;
using mma_tile::DPAS_M;

// ------------------------------------------------------------------ A operands

// A tiles of 8-row groups with COLS columns: group g is COLS / 16 A operands one after the other
// (16 COLS bytes), so element (r, c) lies at byte ((r / 8) (COLS / 16) + c / 16) 256 + (r % 8) 32
// + (c % 16) 2 from `base`. Stores one row, a 32-byte piece per A operand.
template <int COLS>
inline void store_a_row(uint32_t base, int r, const esimd::simd<half, COLS>& row) {
  static_assert(COLS % DPAS_K == 0);
  const uint32_t first = base + (r / DPAS_M) * (COLS / DPAS_K) * A_OPERAND_BYTES + (r % DPAS_M) * DPAS_K * 2;
  for (int j = 0; j < COLS / DPAS_K; ++j) {
    esimd::slm_block_store<half, DPAS_K>(first + j * A_OPERAND_BYTES, row.template select<DPAS_K, 1>(DPAS_K * j));
  }
}

// The COLS / 16 A operands of row group g, operand j at element 128 j.
template <int COLS>
inline esimd::simd<half, DPAS_M * COLS> load_a_group(uint32_t base, int g) {
  return esimd::slm_block_load<half, DPAS_M * COLS>(base + g * (COLS / DPAS_K) * A_OPERAND_BYTES);
}

// ------------------------------------------------------------------ dpas chains

// acc + A_0 B_0 + ... + A_{S-1} B_{S-1}, one dpas per step in ascending order: A_s is operand s of
// `a` (elements 128 s ...), B_s the N-wide B operand at b_base + s * 32 N bytes of shared local
// memory (consecutive operands of a packed key block or of a value column slice).
template <int N, int STEPS>
inline esimd::simd<float, DPAS_M * N> dpas_chain(esimd::simd<float, DPAS_M * N> acc,
                                                 const esimd::simd<half, DPAS_M * DPAS_K * STEPS>& a,
                                                 uint32_t b_base) {
  constexpr uint32_t B_BYTES = mma_tile::B_OPERAND_HALVES<N> * sizeof(half);
  for (int s = 0; s < STEPS; ++s) {
    const esimd::simd<half, mma_tile::B_OPERAND_HALVES<N>> b =
        esimd::slm_block_load<half, mma_tile::B_OPERAND_HALVES<N>>(b_base + s * B_BYTES);
    acc = esimd::dpas<DPAS_DEPTH, DPAS_M, float, float, half, half>(
        acc, b, a.template select<DPAS_M * DPAS_K, 1>(DPAS_M * DPAS_K * s));
  }
  return acc;
}

// Scores of 8 query rows (their scaled fp16 A operands over HD) against key block q of the packed
// chunk staged at `chunk`: column n is the fp32 score against key q N + n of the chunk.
template <int N, int HD>
inline esimd::simd<float, DPAS_M * N> score_tile(const esimd::simd<half, DPAS_M * HD>& query_rows, uint32_t chunk,
                                                 int q) {
  return dpas_chain<N, HD / DPAS_K>(0.0f, query_rows,
                                    chunk + mma_tile::key_operand_in_chunk<N, HD>(q, 0) * sizeof(half));
}

// Probabilities of 8 rows over the KB keys of a chunk times column slice s of the value block
// staged at `chunk`, summed from zero: column n adds to output dim s N + n.
template <int N, int KB>
inline esimd::simd<float, DPAS_M * N> value_tile(const esimd::simd<half, DPAS_M * KB>& probabilities, uint32_t chunk,
                                                 int s) {
  return dpas_chain<N, KB / DPAS_K>(0.0f, probabilities,
                                    chunk + mma_tile::value_operand_in_block<N, KB>(s, 0) * sizeof(half));
}

// ------------------------------------------------------------------ staging

// Copies `halves` fp16 of a packed plane, unchanged, into shared local memory: one block move.
template <int HALVES>
inline void stage_packed(const half* src, uint32_t slm) {
  esimd::slm_block_store<half, HALVES>(slm, esimd::block_load<half, HALVES>(src, esimd::overaligned<16>));
}

// A query row times the softmax scale, in fp16: the fp16 kernels multiply in fp16 (each product
// rounded), the float kernels multiply in fp32 and round each product once.
template <typename IT, int HD>
inline esimd::simd<half, HD> scaled_query_row(const IT* row, IT scale) {
  const esimd::simd<IT, HD> q = esimd::block_load<IT, HD>(row, esimd::overaligned<16>);
  return esimd::simd<half, HD>(q * scale);
}

}  // namespace mma_steps
