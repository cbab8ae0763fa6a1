/*
 * Normalises the trailing dimensions of a tensor on an xpu device, as layer norm or RMS norm, with
 * one SYCL work-group per row. The public functions end in norm_common, which flattens the shape
 * to rows and row_length, checks the operands and makes them contiguous. LayerNormKernelImpl then
 * fixes element type, eps, vector width and index type, and fused_norm_kernel1 sizes the
 * work-group and submits. Vector width and group size must come from the same usable size, because
 * the second choice builds on the first.
 */
#include "add_norm_fusion.h"

#include <ATen/Dispatch.h>
#include <ATen/record_function.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "add_norm_fusion_kernel.h"
#include "includes/utils.h"

namespace fused_norm {

namespace {
constexpr size_t SUB_GROUP = 32;
}

size_t max_work_group_size(const c10::Device& device) {
  const c10::impl::DeviceGuardImplInterface* guard = c10::impl::getDeviceGuardImpl(device.type());
  sycl::queue& queue = xpu::get_queue_from_stream(guard->getStream(device));
  return queue.get_device().get_info<sycl::info::device::max_work_group_size>();
}

size_t usable_work_group_size(size_t max_work_group_size) {
  // A device maximum of 1000 gives 31 * 32 = 992; a maximum of 20 gives 0, which the return lifts
  // to 32.
  const size_t whole = max_work_group_size / SUB_GROUP * SUB_GROUP;
  return whole < SUB_GROUP ? SUB_GROUP : whole;
}

int vec_size(int64_t row_length, size_t work_group_size, size_t element_size,
             c10::ArrayRef<const void*> addresses) {
  int vec = static_cast<int>(16 / element_size);
  // With half rows of 1024 and 512 work-items, width 8 drops to 4 and then to 2, since 512 * 2
  // still covers the row, and stops there because 512 * 1 falls short.
  while (vec > 1 && static_cast<uint64_t>(work_group_size) * static_cast<uint64_t>(vec / 2) >=
                        static_cast<uint64_t>(row_length)) {
    vec /= 2;
  }
  // The kernel casts row addresses to a struct aligned to its own size and moves whole vectors, so
  // an uneven row length would run past the row's end. A row length divisible by v also keeps
  // later rows aligned once the first one is.
  auto fits = [&](int v) {
    if (row_length % v != 0) return false;
    for (const void* p : addresses) {
      if (p != nullptr && reinterpret_cast<uintptr_t>(p) % (static_cast<uintptr_t>(v) * element_size) != 0) {
        return false;
      }
    }
    return true;
  };
  while (vec > 1 && !fits(vec)) vec /= 2;
  return vec;
}

size_t work_group_size(size_t usable_size, int vec_size, int64_t row_length) {
  size_t size = usable_size;
  // Sizes are multiples of 32, so each step shrinks and the loop ends: 96 goes to 64, then 32. For
  // usable 512, width 4 and a row of 768, 256 is taken because 256 * 4 covers the row, and 128 is
  // refused because 512 does not.
  while (size > SUB_GROUP) {
    // Halving keeps whole sub-groups: the half is rounded up to a multiple of 32.
    const size_t half = (size / 2 + SUB_GROUP - 1) / SUB_GROUP * SUB_GROUP;
    if (static_cast<uint64_t>(half) * static_cast<uint64_t>(vec_size) < static_cast<uint64_t>(row_length)) break;
    size = half;
  }
  return size;
}

float kernel_eps(double eps, c10::ScalarType type) {
  const float value = static_cast<float>(eps);
  float rounded = value;
  // In half, 1e-8 rounds to zero, so the final test hands back its float value; 1e-5 survives and
  // is returned as the nearest half value.
  if (type == at::kHalf) {
    rounded = static_cast<float>(c10::Half(value));
  } else if (type == at::kBFloat16) {
    rounded = kernels::bf16_to_float(kernels::float_to_bf16(value));
  }
  // A positive eps below the element type's smallest value would vanish and let a constant row divide by
  // zero; it is used as the float value instead.
  if (value > 0.0f && rounded == 0.0f) return value;
  return rounded;
}

}  // namespace fused_norm

bool canUse32BitIndexMath(const at::Tensor& t) {
  constexpr int64_t limit = INT32_MAX;
  const int64_t elements = t.numel();
  // An empty tensor leaves here, before the loop below could take a remainder by a zero size.
  if (elements == 0) return true;
  if (elements >= limit) return false;
  // Splits the last element's linear index into coordinates, innermost first, and weighs each by
  // its stride: sizes 2x3 with strides 3 and 1 give 2 * 1 + 1 * 3 = 5. ATen strides are
  // non-negative, so the last element has the largest offset.
  int64_t linear = elements - 1;
  int64_t offset = 0;
  for (int64_t d = t.dim() - 1; d >= 0; --d) {
    const int64_t size = t.size(d);
    offset += (linear % size) * t.stride(d);
    linear /= size;
  }
  return offset < limit;
}

template <typename IT, typename RT, typename WT, typename INDEX_T, int VEC_SIZE, bool IS_RMS>
void fused_norm_kernel1(const IT* input, const RT* residual_a, const RT* residual_b, const WT* weight,
                        const WT* bias, IT* output, float eps, int rows, int row_length, c10::Device device) {
  const size_t usable = fused_norm::usable_work_group_size(fused_norm::max_work_group_size(device));
  const size_t work_group_size = fused_norm::work_group_size(usable, VEC_SIZE, row_length);
  // With several sub-groups, layer norm parks each one's partial sums in its own slot of the two
  // local arrays; slot 0 later carries the final statistics.
  const size_t num_sub_groups = work_group_size / 32;
  // The global range is rows * work_group_size, so the group index is the row index: 3 rows with
  // groups of 256 give 768 work-items.
  const sycl::nd_range<1> range(sycl::range<1>(static_cast<size_t>(rows) * work_group_size),
                                sycl::range<1>(work_group_size));
  using kernel_t = kernels::fused_norm_kernel<IT, RT, WT, INDEX_T, VEC_SIZE, IS_RMS>;
  using acc_t = typename kernel_t::acc_t;

  auto cgf = [&](sycl::handler& h) {
    sycl::local_accessor<acc_t, 1> local_mean(sycl::range<1>(num_sub_groups), h);
    sycl::local_accessor<acc_t, 1> local_rstd(sycl::range<1>(num_sub_groups), h);
    // Aggregate initialisation follows the field order of the kernel struct. The two residuals,
    // the two accessors, and weight and bias share a type, so swapping a pair would still compile.
    h.parallel_for(range, kernel_t{row_length, work_group_size, input, residual_a, residual_b, num_sub_groups,
                                   local_mean, local_rstd, eps, weight, bias, output});
  };
  utils::submit_kernel(cgf, device, "fused norm");
}

namespace {

// Runs `f` with the vector width as a compile-time constant, among the widths of at most 16 bytes.
template <typename T, typename F>
void with_vec_size(int vec, F&& f) {
  // The if constexpr guards keep vectors wider than 16 bytes, such as 8 floats or 4 doubles, from
  // being instantiated; such a request breaks out to the assertion.
  switch (vec) {
    case 8:
      if constexpr (sizeof(T) <= 2) {
        f(std::integral_constant<int, 8>());
        return;
      }
      break;
    case 4:
      if constexpr (sizeof(T) <= 4) {
        f(std::integral_constant<int, 4>());
        return;
      }
      break;
    case 2:
      f(std::integral_constant<int, 2>());
      return;
    case 1:
      f(std::integral_constant<int, 1>());
      return;
  }
  TORCH_INTERNAL_ASSERT(false, "vector width ", vec, " exceeds 16 bytes");
}

}  // namespace

template <bool IS_RMS>
bool LayerNormKernelImpl(const at::Tensor& input, const at::Tensor& residual_a, const at::Tensor& residual_b,
                         const at::Tensor& weight, const at::Tensor& bias, int64_t rows, int64_t row_length,
                         double eps, at::Tensor& output) {
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, input.scalar_type(), "LayerNormKernelImpl", [&] {
    using T = scalar_t;
    const c10::Device device = input.device();
    const size_t usable = fused_norm::usable_work_group_size(fused_norm::max_work_group_size(device));
    const float kernel_eps = fused_norm::kernel_eps(eps, input.scalar_type());

    const T* x = input.data_ptr<T>();
    T* y = output.data_ptr<T>();
    const T* w = weight.defined() ? weight.data_ptr<T>() : nullptr;
    const T* b = bias.defined() ? bias.data_ptr<T>() : nullptr;
    const bool index32 = canUse32BitIndexMath(input);
    const int vec = fused_norm::vec_size(row_length, usable, sizeof(T), {x, y, w, b});
    const T* none = nullptr;

    with_vec_size<T>(vec, [&](auto vec_constant) {
      constexpr int VEC = decltype(vec_constant)::value;
      // The casts to int hold because norm_common rejects larger counts beforehand; another caller
      // must do the same.
      if (index32) {
        fused_norm_kernel1<T, T, T, unsigned int, VEC, IS_RMS>(x, none, none, w, b, y, kernel_eps,
                                                               static_cast<int>(rows),
                                                               static_cast<int>(row_length), device);
      } else {
        fused_norm_kernel1<T, T, T, unsigned long, VEC, IS_RMS>(x, none, none, w, b, y, kernel_eps,
                                                                static_cast<int>(rows),
                                                                static_cast<int>(row_length), device);
      }
    });
  });
  return true;
}

template bool LayerNormKernelImpl<false>(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                         const at::Tensor&, int64_t, int64_t, double, at::Tensor&);
template bool LayerNormKernelImpl<true>(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                        const at::Tensor&, int64_t, int64_t, double, at::Tensor&);

namespace {

// Compares the element count, not the shape, so a weight of shape 1xN is accepted. The type must
// match because LayerNormKernelImpl reads weight and bias as the input's element type. An
// undefined tensor means absent and passes.
void check_affine(const at::Tensor& t, const at::Tensor& input, int64_t row_length, bool is_weight) {
  if (!t.defined()) return;
  if (is_weight) {
    TORCH_CHECK(t.numel() == row_length, "weight.numel() == N");
    TORCH_CHECK(t.scalar_type() == input.scalar_type(), "weight.scalar_type() == input.scalar_type()");
    TORCH_CHECK(t.device() == input.device(), "weight.device() == input.device()");
  } else {
    TORCH_CHECK(t.numel() == row_length, "bias.numel() == N");
    TORCH_CHECK(t.scalar_type() == input.scalar_type(), "bias.scalar_type() == input.scalar_type()");
    TORCH_CHECK(t.device() == input.device(), "bias.device() == input.device()");
  }
}

template <bool IS_RMS>
at::Tensor norm_common(const at::Tensor& input, c10::ArrayRef<long> normalized_shape,
                       const c10::optional<at::Tensor>& weight_opt, const c10::optional<at::Tensor>& bias_opt,
                       double eps) {
  const at::Tensor weight = weight_opt.has_value() ? *weight_opt : at::Tensor();
  const at::Tensor bias = bias_opt.has_value() ? *bias_opt : at::Tensor();
  const int axis = static_cast<int>(input.dim()) - static_cast<int>(normalized_shape.size());

  at::Tensor output = at::empty(input.sizes(), input.options());
  // Empty input returns ahead of the checks below, so its axis, device, weight and bias are not
  // examined.
  if (input.numel() == 0) return output;

  // Must precede the loops: a negative axis would make the second one index sizes out of bounds.
  TORCH_CHECK(axis >= 0, "normalized_shape.size() <= input.dim()");
  const at::IntArrayRef sizes = input.sizes();
  // The number of entries in normalized_shape sets the axis; lengths come from the input. An input
  // of 2x4x768 with one entry gives axis 2, rows 8 and row_length 768.
  int64_t rows = 1;
  int64_t row_length = 1;
  for (int d = 0; d < axis; ++d) rows *= sizes[d];
  for (int64_t d = axis; d < input.dim(); ++d) row_length *= sizes[d];
  TORCH_CHECK(input.device().is_xpu(), "input.device().is_xpu()");
  check_affine(weight, input, row_length, true);
  check_affine(bias, input, row_length, false);
  // The kernel takes both counts as int.
  TORCH_CHECK(rows <= INT_MAX && row_length <= INT_MAX, "M <= INT_MAX && N <= INT_MAX");

  // The kernel finds row r at r * row_length, which holds for a contiguous layout; contiguous()
  // returns the same tensor when no copy is needed.
  const at::Tensor x = input.contiguous();
  const at::Tensor w = weight.defined() ? weight.contiguous() : weight;
  const at::Tensor b = bias.defined() ? bias.contiguous() : bias;
  if (!LayerNormKernelImpl<IS_RMS>(x, at::Tensor(), at::Tensor(), w, b, rows, row_length, eps, output)) {
    return at::empty({0});
  }
  return output.reshape(input.sizes());
}

}  // namespace

at::Tensor add_add_layer_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                              c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                              const c10::optional<at::Tensor>& bias, double eps) {
  return norm_common<false>(input, normalized_shape, weight, bias, eps);
}

at::Tensor add_add_rms_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                            c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                            const c10::optional<at::Tensor>& bias, double eps) {
  // With true the kernel skips the mean and scales each row by 1 / sqrt(mean of squares + eps); a
  // given bias is still added.
  return norm_common<true>(input, normalized_shape, weight, bias, eps);
}

at::Tensor add_layer_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                          c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps) {
  RECORD_FUNCTION("add_layer_norm", std::vector<c10::IValue>({input}));
  return add_add_layer_norm(residual_a, residual_b, input, normalized_shape, weight, bias, eps);
}

at::Tensor add_rms_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                        c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                        const c10::optional<at::Tensor>& bias, double eps) {
  RECORD_FUNCTION("add_rms_norm", std::vector<c10::IValue>({input}));
  return add_add_rms_norm(residual_a, residual_b, input, normalized_shape, weight, bias, eps);
}

at::Tensor fused_layer_norm(const at::Tensor& input, c10::ArrayRef<long> normalized_shape,
                            const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                            double eps) {
  // Profiles show this operator under fast_layer_norm, not under its function name.
  RECORD_FUNCTION("fast_layer_norm", std::vector<c10::IValue>({input}));
  return add_add_layer_norm(at::Tensor(), at::Tensor(), input, normalized_shape, weight, bias, eps);
}

at::Tensor fused_rms_norm(const at::Tensor& input, c10::ArrayRef<long> normalized_shape,
                          const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps) {
  RECORD_FUNCTION("fused_rms_norm", std::vector<c10::IValue>({input}));
  return add_add_rms_norm(at::Tensor(), at::Tensor(), input, normalized_shape, weight, bias, eps);
}
