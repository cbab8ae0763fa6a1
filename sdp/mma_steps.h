#pragma once

// Steps shared by the matrix-engine attention kernels: A operands in shared local memory and in
// registers, dpas chains over the packed tiles (scores and value products), the staging of packed
// chunks, the scaled query, the fp32 online softmax of the causal kernels over a chunk and the fp16
// one of the non-causal kernels over 8-row tiles, and the key-by-key diagonal update. A kernel
// composes them with its own policies (whether a mask is added: onto fp32 scores, or as the start
// of an fp16 score tile; how a diagonal row reaches fp16: converted, copied or decoded from 8-bit
// codes); the causal chunk step rescales earlier sums by the native exponential and the diagonal
// step by exp2, as the causal kernels specify, the fp16 tile step by its fp16 exp2.

#include <sycl/ext/esimd.hpp>

#include <cstdint>

#include "includes/halving.h"
#include "includes/numeric_constants.h"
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

// The same form in registers: row r of an 8-row tile of COLS / 16 A operands (operand j at element
// 128 j, its row r at 16 r), so that the tile serves dpas as it stands.
template <int COLS>
inline void set_a_tile_row(esimd::simd<half, DPAS_M * COLS>& tile, int r, const esimd::simd<half, COLS>& row) {
  static_assert(COLS % DPAS_K == 0);
  for (int j = 0; j < COLS / DPAS_K; ++j) {
    tile.template select<DPAS_K, 1>(DPAS_M * DPAS_K * j + DPAS_K * r) = row.template select<DPAS_K, 1>(DPAS_K * j);
  }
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

// Scores that start from the mask: the 8 x KB fp16 tile of a chunk holds the rows' mask values
// (the padded keys' PADDED_KEY_MASK among them), and the fp32 scores of key block q (columns q N ...,
// an 8 x N dpas result) are added onto it, each element rounded once to fp16.
template <int N, int KB>
inline void add_onto_a_tile(esimd::simd<half, DPAS_M * KB>& tile, int q, const esimd::simd<float, DPAS_M * N>& scores) {
  static_assert(DPAS_K % N == 0 || N % DPAS_K == 0);
  const int c = q * N;
  for (int r = 0; r < DPAS_M; ++r) {
    auto part = tile.template select<N, 1>((c / DPAS_K) * DPAS_M * DPAS_K + r * DPAS_K + c % DPAS_K);
    part = esimd::simd<float, N>(part) + scores.template select<N, 1>(N * r);
  }
}

// ------------------------------------------------------------------ staging

// Copies `halves` fp16 of a packed plane, unchanged, into shared local memory: one block move.
template <int HALVES>
inline void stage_packed(const half* src, uint32_t slm) {
  esimd::slm_block_store<half, HALVES>(slm, esimd::block_load<half, HALVES>(src, esimd::overaligned<16>));
}

// N consecutive mask values of a row, exactly those and at any element boundary: mask rows carry
// no alignment beyond their element (an fp16 mask of odd length has rows 2 bytes off a 16-byte
// boundary), so the run is gathered rather than block-loaded.
template <typename IT, int N>
inline esimd::simd<IT, N> mask_run(const IT* run) {
  return esimd::gather<IT, N>(run, esimd::simd<uint32_t, N>(0, sizeof(IT)));
}

// A query row times the softmax scale, in fp16: the fp16 kernels multiply in fp16 (each product
// rounded), the float kernels multiply in fp32 and round each product once.
template <typename IT, int HD>
inline esimd::simd<half, HD> scaled_query_row(const IT* row, IT scale) {
  const esimd::simd<IT, HD> q = esimd::block_load<IT, HD>(row, esimd::overaligned<16>);
  return esimd::simd<half, HD>(q * scale);
}

// ------------------------------------------------------------------ online softmax, fp32

// Row m of every DPAS_M x N tile times factor m: earlier sums rescaled to a new running maximum.
template <int N, int TILES>
inline void scale_tile_rows(esimd::simd<float, TILES * DPAS_M * N>& tiles, const esimd::simd<float, DPAS_M>& factors) {
  for (int t = 0; t < TILES; ++t) {
    for (int m = 0; m < DPAS_M; ++m) tiles.template select<N, 1>((t * DPAS_M + m) * N) *= factors[m];
  }
}

template <int HD>
struct diagonal_row;

// ------------------------------------------------------------------ online softmax, fp16

// e^x as the fp16 softmax takes it: x widened to fp32, times log2(e) in fp32, rounded to fp16, and
// 2^ of that in fp16.
template <int W>
inline esimd::simd<half, W> half_exp(const esimd::simd<half, W>& x) {
  return esimd::exp2(esimd::simd<half, W>(esimd::simd<float, W>(x) * numeric::log2e));
}

// The maximum of each row of an 8 x KB tile of A operands, by a halving tree in key order (key t
// with key t + KB/2 ...) in fp16, the device's maximum. While a row spans several operands, keys t
// and t + KB/2 of every row lie at the same place of the tile's two halves.
template <int KB>
inline esimd::simd<half, DPAS_M> a_tile_row_max(const esimd::simd<half, DPAS_M * KB>& tile) {
  if constexpr (KB > DPAS_K) {
    const esimd::simd<half, DPAS_M * KB / 2> lo = tile.template select<DPAS_M * KB / 2, 1>(0);
    const esimd::simd<half, DPAS_M * KB / 2> hi = tile.template select<DPAS_M * KB / 2, 1>(DPAS_M * KB / 2);
    return a_tile_row_max<KB / 2>(halving::lanes_max_num{}(lo, hi));
  } else {
    return halving::reduce_rows<DPAS_M, DPAS_K>(tile, halving::lanes_max_num{});
  }
}

// The fp32 sum of each row of an 8 x KB tile of A operands on the matrix engine: the tile times a B
// operand of ones, operand by operand; every column of the result holds the sums, column 0 is taken.
template <int N, int KB>
inline esimd::simd<float, DPAS_M> a_tile_row_sums(const esimd::simd<half, DPAS_M * KB>& tile) {
  const esimd::simd<half, mma_tile::B_OPERAND_HALVES<N>> ones = half(1.0f);
  esimd::simd<float, DPAS_M * N> sums = 0.0f;
  for (int s = 0; s < KB / DPAS_K; ++s) {
    sums = esimd::dpas<DPAS_DEPTH, DPAS_M, float, float, half, half>(
        sums, ones, tile.template select<DPAS_M * DPAS_K, 1>(DPAS_M * DPAS_K * s));
  }
  return sums.template replicate_vs_w_hs<DPAS_M, N, 1, 1>(0);
}

// The softmax state of 8 query rows over whole chunks of KB keys in fp16 (the non-causal kernels,
// whatever their element type): the running maximum from the lowest finite fp16 (never -inf), the
// running sum from 0. Every maximum, difference, factor and weight is fp16; only the products by
// log2(e) and the chunk sums are fp32.
template <int KB>
struct tile_softmax_fp16 {
  esimd::simd<half, DPAS_M> row_max = numeric::lowest<half>;
  esimd::simd<half, DPAS_M> row_sum = half(0.0f);

  // Turns a chunk's score tile (8 x KB A operands) into its weights e^(s - m_new), in place, folds
  // their sums in (on the matrix engine, B operands N wide) and returns the rows' factors
  // e^(m_old - m_new), which rescale the earlier sums here and the caller's accumulator.
  template <int N>
  esimd::simd<half, DPAS_M> update(esimd::simd<half, DPAS_M * KB>& tile) {
    const esimd::simd<half, DPAS_M> new_max = esimd::max(row_max, a_tile_row_max<KB>(tile));
    const esimd::simd<half, DPAS_M> factor = half_exp<DPAS_M>(row_max - new_max);
    row_max = new_max;
    // The rows' maxima in the layout of one A operand: row r at lanes 16 r ... 16 r + 15.
    const esimd::simd<half, DPAS_M * DPAS_K> shift = row_max.template replicate_vs_w_hs<DPAS_M, 1, DPAS_K, 0>(0);
    for (int s = 0; s < KB / DPAS_K; ++s) {
      auto operand = tile.template select<DPAS_M * DPAS_K, 1>(DPAS_M * DPAS_K * s);
      operand = half_exp<DPAS_M * DPAS_K>(operand - shift);
    }
    const esimd::simd<half, DPAS_M> carried = row_sum * factor;
    row_sum = esimd::simd<half, DPAS_M>(a_tile_row_sums<N, KB>(tile) + esimd::simd<float, DPAS_M>(carried));
    return factor;
  }
};

// A query row's softmax state over whole chunks of KB keys: the running maximum (from the lowest
// finite fp32, never -inf) and the running sum kept as KB lanes, lane c collecting the weights of
// the keys at position c of every chunk, so that no lanes are added until the diagonal phase.
template <int KB>
struct chunk_softmax_state {
  float running_max = numeric::lowest<float>;
  esimd::simd<float, KB> running_sum = 0.0f;

  // Folds one chunk's fp32 scores in and returns their weights 2^((s - m_new) log2(e)); `factor`
  // = e^(m_old - m_new) from the native exponential rescales the earlier sums (and the caller's
  // accumulator). The halving maximum drops a NaN score when the other operand is a number.
  esimd::simd<float, KB> update(const esimd::simd<float, KB>& scores, float& factor) {
    const float chunk_max = halving::max_num<float, KB>(scores);
    const float new_max = chunk_max < running_max ? running_max : chunk_max;
    factor = sycl::native::exp(running_max - new_max);
    const esimd::simd<float, KB> weights = esimd::exp2((scores - new_max) * numeric::log2e);
    running_max = new_max;
    running_sum = running_sum * factor + weights;
    return weights;
  }

  // The start of the row's diagonal phase: the lanes summed by a halving tree in fp32.
  template <int HD>
  diagonal_row<HD> diagonal_start(const esimd::simd<float, HD>& accumulator) const {
    return diagonal_row<HD>{accumulator, running_max, halving::sum<float, KB>(running_sum)};
  }
};

// ------------------------------------------------------------------ the diagonal block

// fp16 products of the scaled query with a key row, summed by an fp16 halving tree, widened.
template <int HD>
inline float diagonal_score(const esimd::simd<half, HD>& scaled_query, const esimd::simd<half, HD>& key_row) {
  return float(halving::sum<half, HD>(esimd::simd<half, HD>(scaled_query * key_row)));
}

// One query row through the diagonal block, key by key, in fp32; every weight and factor is
// 2^(difference x log2(e)).
template <int HD>
struct diagonal_row {
  esimd::simd<float, HD> accumulator;
  float running_max;
  float row_sum;

  // A score at or below the maximum accumulates with its weight; one above it, or a NaN on either
  // side, becomes the maximum and enters with weight 1.
  void step(float score, const esimd::simd<half, HD>& value_row) {
    const esimd::simd<float, HD> v = value_row;
    if (running_max >= score) {
      const float weight = esimd::exp2((score - running_max) * numeric::log2e);
      accumulator = accumulator + weight * v;
      row_sum = row_sum + weight;
    } else {
      const float factor = esimd::exp2((running_max - score) * numeric::log2e);
      accumulator = accumulator * factor + v;
      row_sum = row_sum * factor + 1.0f;
      running_max = score;
    }
  }

  // The normalised row, one block store; zeros when the sum is not above 0 (NaN included).
  template <typename IT>
  void store(IT* out) const {
    esimd::simd<IT, HD> row = IT(0);
    if (row_sum > 0.0f) row = accumulator / row_sum;
    esimd::block_store<IT, HD>(out, row, esimd::overaligned<16>);
  }
};

}  // namespace mma_steps
