#pragma once

#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/numeric_constants.h"

namespace kernels {

// One work-group of GS work-items per row b; work-item k owns the positions k, k + GS, ... of the row's
// ids. Every listed score is read (and its penalised value parked in `penalised`) before the barrier and
// written back after it, so an id listed several times is penalised once. Ids outside [0, vocab_size)
// are skipped.
template <typename IT, int GS>
struct repetition_penalty_logits_process_inplaced_kernel {
  int num_ids;
  const int64_t* input_ids;
  int64_t ids_row_stride;
  IT* scores;
  int64_t scores_row_stride;
  float penalty;
  IT* penalised;
  int64_t penalised_row_stride;
  int64_t vocab_size;

  SYCL_REQD_SUB_GROUP_SIZE(16)
  void operator()(sycl::nd_item<2> item) const {
    const int64_t b = static_cast<int64_t>(item.get_global_id(0));
    const int k = static_cast<int>(item.get_local_id(1));
    const int64_t* ids = input_ids + b * ids_row_stride;
    IT* row = scores + b * scores_row_stride;
    IT* parked = penalised + b * penalised_row_stride;
    const float inverse = 1.0f / penalty;

    for (int j = k; j < num_ids; j += GS) {
      const int64_t t = ids[j];
      if (t < 0 || t >= vocab_size) continue;
      const float v = static_cast<float>(row[t]);
      const float w = v > 0.0f ? v * inverse : v * penalty;
      parked[j] = static_cast<IT>(w);
    }
    item.barrier(sycl::access::fence_space::global_and_local);
    for (int j = k; j < num_ids; j += GS) {
      const int64_t t = ids[j];
      if (t < 0 || t >= vocab_size) continue;
      row[t] = parked[j];
    }
  }
};

// One work-group of GS work-items per row (g, r) of L elements, in fp32. Slots 0 to GS-1 of `slots` hold
// the partial maxima, GS to 2*GS-1 the partial sums of exponentials; every work-item folds all of them
// itself, so all use the same maximum and sum. The exponential is recomputed for the output instead of
// being kept.
template <typename IT, int GS>
struct attn_softmax_inplaced_kernel {
  IT* data;
  int64_t rows_per_group;
  int64_t row_length;
  sycl::local_accessor<float, 1> slots;

  SYCL_REQD_SUB_GROUP_SIZE(16)
  void operator()(sycl::nd_item<3> item) const {
    const int64_t g = static_cast<int64_t>(item.get_global_id(0));
    const int64_t r = static_cast<int64_t>(item.get_global_id(1));
    const int64_t k = static_cast<int64_t>(item.get_local_id(2));
    const int64_t length = row_length;
    IT* p = data + g * rows_per_group * length + r * length;

    float m = numeric::lowest<float>;  // the start of every partial maximum
    for (int64_t j = k; j < length; j += GS) {
      const float x = static_cast<float>(p[j]);
      if (m < x) m = x;
    }
    slots[k] = m;
    item.barrier(sycl::access::fence_space::global_and_local);
    float row_max = m;
    for (int t = 0; t < GS; ++t) {
      if (row_max < slots[t]) row_max = slots[t];
    }

    float s = 0.0f;
    for (int64_t j = k; j < length; j += GS) s += sycl::native::exp(static_cast<float>(p[j]) - row_max);
    slots[GS + k] = s;
    item.barrier(sycl::access::fence_space::global_and_local);
    float row_sum = 0.0f;
    for (int t = 0; t < GS; ++t) row_sum += slots[GS + t];
    const float inverse = 1.0f / row_sum;

    for (int64_t j = k; j < length; j += GS) {
      p[j] = static_cast<IT>(sycl::native::exp(static_cast<float>(p[j]) - row_max) * inverse);
    }
  }
};

}  // namespace kernels
