#pragma once

// The one place where the run-time head size and element types of the 8-bit cache operators
// become template arguments. The head size is judged before any element type.

#include <c10/core/ScalarType.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "includes/launch_table.h"

namespace fp8_dispatch {

template <int HD>
using head_dim_t = std::integral_constant<int, HD>;

template <typename T>
struct type_tag {
  using type = T;
};

template <typename F>
inline void with_head_dim(int64_t head_dim, F&& f) {
  switch (head_dim) {
    case 128: return f(head_dim_t<128>{});
    case 96: return f(head_dim_t<96>{});
    case 80: return f(head_dim_t<80>{});
    case 64: return f(head_dim_t<64>{});
    default: throw std::runtime_error(launch_table::UNSUPPORTED_DECODE_HEAD_DIM);
  }
}

// fp32 tensors run the float kernels, fp16 tensors (c10::Half) the sycl::half ones.
template <typename F>
inline void with_float_type(c10::ScalarType type, F&& f) {
  switch (type) {
    case c10::ScalarType::Float: return f(type_tag<float>{});
    case c10::ScalarType::Half: return f(type_tag<sycl::half>{});
    default: throw std::runtime_error(launch_table::UNSUPPORTED_DTYPE);
  }
}

}  // namespace fp8_dispatch
