#pragma once

// The online softmax of the decode kernels, which give each query row one work-group of 32
// work-items: every work-item folds its own contiguous run of keys into a single-precision state
// (running maximum, running sum, accumulator), and the 32 states are merged through shared local
// memory into the output row. The single-query, 8-bit cache and soft-capped decode kernels share
// these steps; what differs between them is named by the template constants.

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/halving.h"
#include "includes/numeric_constants.h"

namespace decode_merge {

namespace esimd = sycl::ext::esimd;

constexpr int GS = 32;

// Shared local memory of the merge, declared by each kernel as its first action: 32 accumulator
// slots of HD floats, then the 32 running sums, then the 32 running maxima.
template <int HD>
struct slm_layout {
  static constexpr uint32_t slot_bytes = HD * sizeof(float);
  static constexpr uint32_t sums = GS * slot_bytes;
  static constexpr uint32_t maxima = sums + GS * sizeof(float);
  static constexpr uint32_t bytes = maxima + GS * sizeof(float);  // 32 * HD * 4 + 256
};

// The run of keys of work-item w: keys_per_item keys, one more below extra_keys; the 32 runs
// tile the keys in work-item order.
struct key_run {
  uint64_t begin;
  uint64_t end;
};

inline key_run run_of(uint64_t w, uint64_t keys_per_item, uint64_t extra_keys) {
  const uint64_t begin = w * keys_per_item + (w < extra_keys ? w : extra_keys);
  return {begin, begin + keys_per_item + (w < extra_keys ? 1 : 0)};
}

// The base-2 exponential of the scalar steps: the SYCL math function or the explicit-SIMD one.
enum class exp2_fn { sycl_math, esimd_math };

template <exp2_fn E>
inline float exp2(float x) {
  if constexpr (E == exp2_fn::sycl_math) {
    return sycl::exp2(x);
  } else {
    return esimd::exp2(x);
  }
}

// One work-item's state; a work-item without keys keeps it as it starts and adds nothing.
template <int HD>
struct state {
  esimd::simd<float, HD> acc = 0.0f;
  float running_max = numeric::lowest<float>;
  float running_sum = 0.0f;
};

// Folds one key, its score and its value row (widened to float), into the state. The ordered
// comparison makes a score equal to the running maximum, or a NaN score, the new maximum.
// Runs once per key: inlined into the key loop, so the state stays in registers.
template <exp2_fn E, int HD>
[[gnu::always_inline]] inline void add_key(state<HD>& st, float score, const esimd::simd<float, HD>& value) {
  const float new_max = score < st.running_max ? st.running_max : score;
  const float alpha = exp2<E>((st.running_max - new_max) * numeric::log2e);
  const float weight = exp2<E>((score - new_max) * numeric::log2e);
  st.acc = st.acc * alpha + value * weight;
  st.running_sum = st.running_sum * alpha + weight;
  st.running_max = new_max;
}

// Merges the 32 states of the work-group and writes the row from work-item 0. Three barriers,
// which every work-item reaches:
// 1. each work-item stores its maximum; barrier; each reduces the 32 maxima to the group maximum
//    M by a halving tree of GROUP_MAX (a halving lane step);
// 2. a work-item below M rescales its accumulator and sum by exp2((m - M) * log2e), one at M
//    keeps them; each stores both; barrier;
// 3. work-items 0 to 3 each add eight accumulator slots, in order from zero, into the first of
//    them; barrier;
// 4. work-item 0: S = halving sum of the 32 sums, A = slots 0, 8, 16 and 24 added in that order
//    from zero, and the row A / S in IT, with no test for a zero S (a row without weight is NaN).
template <exp2_fn E, typename GROUP_MAX, typename IT, int HD>
inline void merge_and_store(state<HD>& st, uint32_t w, IT* output_row) {
  using slm = slm_layout<HD>;
  esimd::slm_scalar_store<float>(slm::maxima + w * sizeof(float), st.running_max);
  esimd::barrier();

  const float group_max = halving::reduce(esimd::slm_block_load<float, GS>(slm::maxima), GROUP_MAX{});
  if (st.running_max < group_max) {
    const float f = exp2<E>((st.running_max - group_max) * numeric::log2e);
    st.acc *= f;
    st.running_sum *= f;
  }
  esimd::slm_block_store<float, HD>(w * slm::slot_bytes, st.acc);
  esimd::slm_scalar_store<float>(slm::sums + w * sizeof(float), st.running_sum);
  esimd::barrier();

  if (w < 4) {
    esimd::simd<float, HD> part = 0.0f;
    for (uint32_t i = 0; i < 8; ++i) part += esimd::slm_block_load<float, HD>((8 * w + i) * slm::slot_bytes);
    esimd::slm_block_store<float, HD>(8 * w * slm::slot_bytes, part);
  }
  esimd::barrier();

  if (w == 0) {
    const float total = halving::sum(esimd::slm_block_load<float, GS>(slm::sums));
    esimd::simd<float, HD> row = 0.0f;
    for (uint32_t j = 0; j < 4; ++j) row += esimd::slm_block_load<float, HD>(8 * j * slm::slot_bytes);
    esimd::block_store<IT, HD>(output_row, esimd::simd<IT, HD>(row / total), esimd::overaligned<16>);
  }
}

}  // namespace decode_merge
