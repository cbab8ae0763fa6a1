// The strided rotary operations refuse operands whose element offsets do not fit the 32-bit
// offset calculator, before anything is queued. Such tensors need far more memory than a test
// has, so they are views over a small buffer that is never read.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>

#include "rope_xpu.h"

namespace {

const c10::Device xpu0(c10::DeviceType::XPU, 0);

at::Tensor unread_view(at::IntArrayRef sizes, at::IntArrayRef strides) {
  at::Tensor t = at::empty({64}, at::TensorOptions().device(xpu0));
  t.unsafeGetTensorImpl()->set_sizes_and_strides(sizes, strides);
  return t;
}

TEST(StridedRotaryLimits, OffsetsBeyond32BitsAreRefused) {
  // Last element at 2^32 elements from the first.
  const at::Tensor input = unread_view({2, 1, 1, 2}, {int64_t(1) << 32, 2, 2, 1});
  at::Tensor output = at::empty({2, 1, 1, 2}, at::TensorOptions().device(xpu0));
  const at::Tensor positions = at::zeros({2, 1}, at::TensorOptions().dtype(at::kLong).device(xpu0));
  try {
    apply_rotary_embedding_q_or_k(input, positions, output, true, false);
    FAIL() << "expected a refusal";
  } catch (const c10::Error& e) {
    EXPECT_EQ(e.msg(), "The element count and offsets of all tensor should fit in 32 bits");
  }
  try {
    at::Tensor key_out = at::empty({2, 1, 1, 2}, at::TensorOptions().device(xpu0));
    apply_rotary_embedding_q_and_k_cache_freq(output, output, input, input, output, key_out, true);
    FAIL() << "expected a refusal";
  } catch (const c10::Error& e) {
    EXPECT_EQ(e.msg(), "The element count and offsets of all tensor should fit in 32 bits");
  }
}

}  // namespace
