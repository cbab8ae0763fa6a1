/*
 * Normalizes each row of a matrix by its root mean square and scales it by a weight vector, on the
 * device. bf16 operands are widened to fp32 first and their result is narrowed again; fp32 and
 * fp16 keep their type. After the checks, operands are copied where the block accesses need it,
 * and one work-group is launched per row. That group's local memory holds the row's products
 * followed by its partial sums, which limits the row length.
 */
#include "norm.h"

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <stdexcept>

#include "includes/utils.h"
#include "norm_kernel.h"

namespace {

// The kernel moves whole 32-element blocks with 16-byte-aligned block accesses: a strided, broadcast or
// misaligned operand is replaced by an aligned contiguous copy, so no block reaches past its storage.
at::Tensor conform_blocks(const at::Tensor& t) {
  // A tensor that already fits is returned as the same handle, without a copy.
  if (t.is_contiguous() && reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0) return t;
  at::Tensor copy = at::empty(t.sizes(), t.options());
  copy.copy_(t);
  return copy;
}

}  // namespace

template <typename IT, int GS, int BS>
void rms_norm_kernel(const void* weight, const void* input, void* output, float eps, uint64_t rows,
                     uint64_t hidden_size, at::Device device) {
  TORCH_CHECK(hidden_size % BS == 0, "hidden_size % BS == 0");
  // Products are staged as fp32 even when IT is half, so the 8192-element limit is the same for
  // both types.
  TORCH_CHECK(hidden_size * sizeof(float) <= 32 * 1024, "hidden_size * sizeof(float) <= 32 * 1024");

  // A row of 2304 has 72 blocks: 24 work-items take 2 and the first 8 take 3, 48 + 24 = 72. Below
  // 1024 elements some work-items own no block, yet still join the barrier with a partial sum of
  // zero.
  const uint64_t blocks_per_item = hidden_size / (GS * BS);
  const uint64_t extra_blocks = (hidden_size / BS) % GS;
  const uint32_t sums_offset = static_cast<uint32_t>(hidden_size * sizeof(float));
  const IT* w = static_cast<const IT*>(weight);
  const IT* x = static_cast<const IT*>(input);
  IT* o = static_cast<IT*>(output);
  const sycl::nd_range<2> range(sycl::range<2>(rows, GS), sycl::range<2>(1, GS));

  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<2> item) SYCL_ESIMD_KERNEL {
      kernels::rms_norm_kernel<IT, GS, BS>(item, w, x, hidden_size, o, blocks_per_item, extra_blocks, sums_offset,
                                           eps);
    });
  };
  utils::submit_kernel(cgf, device, "rms norm");
}

at::Tensor rms_norm_impl(at::Tensor weight, at::Tensor input, float eps) {
  const int64_t rows = input.size(0);
  const int64_t hidden_size = input.size(1);
  TORCH_CHECK(weight.dim() == 1, "weight.dim() == 1");
  TORCH_CHECK(input.dim() == 2, "input.dim() == 2");
  TORCH_CHECK(weight.size(0) == input.size(1), "weight.size(0) == input.size(1)");
  TORCH_CHECK(weight.scalar_type() == input.scalar_type(), "weight.scalar_type() == input.scalar_type()");

  const at::ScalarType type = input.scalar_type();
  if (type != at::kFloat && type != at::kHalf) {
    throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  // The kernel is queued on the input's device and reads the weight there.
  TORCH_CHECK(input.device().is_xpu(), "input.device().is_xpu()");
  TORCH_CHECK(weight.device() == input.device(), "weight.device() == input.device()");

  at::Tensor output = at::empty({rows, hidden_size}, at::device(input.device()).dtype(input.scalar_type()));
  const at::Tensor w = conform_blocks(weight);
  const at::Tensor x = conform_blocks(input);
  if (type == at::kFloat) {
    rms_norm_kernel<float, 32, 32>(w.data_ptr(), x.data_ptr(), output.data_ptr(), eps, rows, hidden_size,
                                   input.device());
  } else {
    rms_norm_kernel<sycl::half, 32, 32>(w.data_ptr(), x.data_ptr(), output.data_ptr(), eps, rows, hidden_size,
                                        input.device());
  }
  return output;
}

at::Tensor rms_norm(at::Tensor weight, at::Tensor input, float eps) {
  // Checked before the bf16 branch, because converting both operands to fp32 there would hide a
  // mismatch from the later check.
  TORCH_CHECK(input.scalar_type() == weight.scalar_type(), "input.scalar_type() == weight.scalar_type()");
  if (input.scalar_type() == at::kBFloat16) {
    // Through fp32: bf16 values beyond the fp16 range stay finite.
    const at::Tensor result = rms_norm_impl(weight.to(at::kFloat), input.to(at::kFloat), eps);
    return result.to(at::kBFloat16);
  }
  return rms_norm_impl(weight, input, eps);
}
