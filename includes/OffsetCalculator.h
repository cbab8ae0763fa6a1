#pragma once

#include <cstdint>
#include <type_traits>

#include <ATen/TensorIterator.h>
#include <c10/util/Exception.h>

#include "includes/IntDivider.h"
#include "includes/KelpraArray.h"

// Element addressing of tensor-iterator operands from a kernel. Built once on the host from an
// iterator, copied by value into the kernel, where a work-item turns a linear index of the
// iteration space (dimension 0 fastest) into one element offset per operand, in 32-bit
// unsigned arithmetic. Valid for linear indices below 2^31 and element offsets below 2^32.
template <int N, typename INDEX_T = unsigned int, bool signed_strides = false>
struct OffsetCalculator {
  static constexpr int MAX_DIMS = 12;

  // With signed_strides false the strides are held unsigned, as INDEX_T.
  using stride_t = std::conditional_t<signed_strides, std::make_signed_t<INDEX_T>, INDEX_T>;

  OffsetCalculator(int dims, const int64_t* sizes, const int64_t* const* byte_strides,
                   const int64_t* element_sizes)
      : dims(dims) {
    TORCH_CHECK(dims <= MAX_DIMS, "tensor has too many (>", MAX_DIMS, ") dims");
    for (int i = 0; i < dims; ++i) {
      divisors[i] = IntDivider<INDEX_T>(static_cast<INDEX_T>(sizes[i]));
      for (int a = 0; a < N; ++a) {
        strides[i][a] = static_cast<stride_t>(byte_strides[a][i] / element_sizes[a]);
      }
    }
  }

  KelpraArray<INDEX_T, N> get_offsets(INDEX_T linear_index) const {
    KelpraArray<INDEX_T, N> offsets;
    for (int a = 0; a < N; ++a) offsets[a] = 0;

    for (int i = 0; i < MAX_DIMS; ++i) {
      if (i == dims) break;
      const auto qr = divisors[i].divmod(linear_index);
      linear_index = qr.div;
      for (int a = 0; a < N; ++a) offsets[a] += qr.mod * static_cast<INDEX_T>(strides[i][a]);
    }
    // The quotient left after the last dimension is dropped: an index past the end of the
    // iteration space wraps around to its start.
    return offsets;
  }

  int dims;
  IntDivider<INDEX_T> divisors[MAX_DIMS];
  stride_t strides[MAX_DIMS][N];
};

template <int N, bool signed_strides = false>
static OffsetCalculator<N, unsigned int, signed_strides> make_element_offset_calculator(
    const at::TensorIteratorBase& iter) {
  TORCH_INTERNAL_ASSERT(N <= iter.ntensors());
  const int64_t* strides[N];
  int64_t element_sizes[N];
  for (int a = 0; a < N; ++a) {
    strides[a] = iter.strides(a).data();
    element_sizes[a] = iter.element_size(a);
  }
  return OffsetCalculator<N, unsigned int, signed_strides>(iter.ndim(), iter.shape().data(),
                                                           strides, element_sizes);
}
