#pragma once

// Mask rows as the soft-capped attention kernels address them: one row of key columns per
// (batch, query head, query row), columns contiguous. The head stride is 0 for a mask shared
// by all heads. The unmasked instantiations carry no mask at all.

#include <cstdint>

namespace {

template <typename TMASK>
struct gemma2_mask_rows {
  const TMASK* mask;
  uint64_t batch_stride;
  uint64_t head_stride;
  uint64_t row_stride;

  const TMASK* row(uint64_t b, uint64_t h, uint64_t r) const {
    return mask + b * batch_stride + h * head_stride + r * row_stride;
  }
};

template <>
struct gemma2_mask_rows<void> {};

}  // namespace
