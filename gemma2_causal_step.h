#pragma once

// Online-softmax steps of causal soft-capped attention, all arithmetic in IT: the per-key step
// folds one key into a work-item's state, the block step folds a whole staged key block at once
// (one rescale per block, running sums kept per key slot), and the fold reduces those per-slot
// sums once the full key blocks are done.
//
// In half, three kinds of operation are taken in float and rounded to half at once: the division
// by softcap, every product with log2(e), and the product of the capped quotient with softcap.
// Everything else is half arithmetic.

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include <cstdint>

#include "gemma2_softcap.h"
#include "includes/halving.h"
#include "includes/numeric_constants.h"

namespace {

namespace esimd = sycl::ext::esimd;

template <typename IT, int GS, int HD>
struct gemma2_causal_state {
  esimd::simd<IT, HD> acc = 0;
  IT running_max = numeric::lowest<IT>;
  IT running_sum = IT(0);
  esimd::simd<IT, GS> lane_sums = 0;  // block step only: one share of running_sum per key slot
};

// e^d as exp2(d * log2(e)); in half the product is rounded to half before a half exp2.
inline float exp_by_exp2(float d) { return sycl::exp2(d * numeric::log2e); }
inline sycl::half exp_by_exp2(sycl::half d) { return sycl::exp2(sycl::half(float(d) * numeric::log2e)); }
template <int N>
esimd::simd<float, N> exp_by_exp2(esimd::simd<float, N> d) {
  return esimd::exp2(d * numeric::log2e);
}
template <int N>
esimd::simd<sycl::half, N> exp_by_exp2(esimd::simd<sycl::half, N> d) {
  return esimd::exp2(esimd::simd<sycl::half, N>(esimd::simd<float, N>(d) * numeric::log2e));
}

// Rescale factor of the block step: the float member takes the native natural exponential.
inline float block_rescale(float d) { return sycl::native::exp(d); }
inline sycl::half block_rescale(sycl::half d) { return exp_by_exp2(d); }

// Dot product of the scaled query with a key row: products and a halving tree, both in IT.
template <typename IT, int HD>
IT causal_score(const esimd::simd<IT, HD>& scaled_query, const esimd::simd<IT, HD>& key_row) {
  return halving::sum<IT, HD>(esimd::simd<IT, HD>(key_row * scaled_query));
}

// A mask value admits its key only when it equals zero (+0 or -0); NaN and any other value
// drop it. The value enters no arithmetic.
template <typename TMASK>
bool mask_admits(TMASK m) {
  return m == TMASK(0);
}

template <typename IT, int GS, int HD>
void per_key_step(gemma2_causal_state<IT, GS, HD>& st, const esimd::simd<IT, HD>& scaled_query,
                  const esimd::simd<IT, HD>& key_row, const esimd::simd<IT, HD>& value_row, float softcap) {
  const IT capped = attn_softcapping(causal_score<IT, HD>(scaled_query, key_row), softcap);
  // Ordered comparison: ties accumulate, a NaN takes the rescale branch.
  if (capped <= st.running_max) {
    const IT weight = exp_by_exp2(IT(capped - st.running_max));
    st.acc = st.acc + value_row * weight;
    st.running_sum = st.running_sum + weight;
  } else {
    // The key that raises the maximum enters with weight 1.
    const IT rescale = exp_by_exp2(IT(st.running_max - capped));
    st.acc = st.acc * rescale + value_row;
    st.running_sum = st.running_sum * rescale + IT(1);
    st.running_max = capped;
  }
}

// The GS keys staged at key_stage / value_stage (byte offsets of slot 0 in shared local memory).
template <typename IT, int GS, int HD>
void block_step(gemma2_causal_state<IT, GS, HD>& st, const esimd::simd<IT, HD>& scaled_query, uint32_t key_stage,
                uint32_t value_stage, float softcap) {
  constexpr uint32_t row_bytes = HD * sizeof(IT);
  esimd::simd<IT, GS> scores;
  for (int j = 0; j < GS; ++j) {
    scores[j] = causal_score<IT, HD>(scaled_query, esimd::slm_block_load<IT, HD>(key_stage + j * row_bytes));
  }
  const esimd::simd<IT, GS> capped = attn_softcapping<GS>(scores, softcap);
  const IT block_max = halving::max_num<IT, GS>(capped);
  const IT new_max = block_max < st.running_max ? st.running_max : block_max;
  const IT rescale = block_rescale(IT(st.running_max - new_max));
  st.acc *= rescale;
  st.lane_sums *= rescale;
  const esimd::simd<IT, GS> weights = exp_by_exp2<GS>(esimd::simd<IT, GS>(capped - new_max));
  for (int j = 0; j < GS; ++j) {
    const IT w = weights[j];
    st.acc = st.acc + esimd::slm_block_load<IT, HD>(value_stage + j * row_bytes) * w;
  }
  st.lane_sums += weights;
  st.running_max = new_max;
}

template <typename IT, int GS, int HD>
void fold_lane_sums(gemma2_causal_state<IT, GS, HD>& st) {
  st.running_sum = halving::sum<IT, GS>(st.lane_sums);
}

}  // namespace
