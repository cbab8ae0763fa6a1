#pragma once

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <c10/util/ArrayRef.h>
#include <c10/util/Optional.h>

#include <cstddef>
#include <cstdint>

// Layer and RMS normalisation over the trailing dimensions of a tensor (as many as normalized_shape has
// entries), with optional weight and bias, into a new tensor.
at::Tensor fused_layer_norm(const at::Tensor& input, c10::ArrayRef<long> normalized_shape,
                            const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                            double eps);
at::Tensor fused_rms_norm(const at::Tensor& input, c10::ArrayRef<long> normalized_shape,
                          const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps);

// Entry points with residual arguments, exported but not registered with the module; the residuals are
// not read.
at::Tensor add_add_layer_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                              c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                              const c10::optional<at::Tensor>& bias, double eps);
at::Tensor add_layer_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                          c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                          const c10::optional<at::Tensor>& bias, double eps);
at::Tensor add_add_rms_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                            c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                            const c10::optional<at::Tensor>& bias, double eps);
at::Tensor add_rms_norm(const at::Tensor& residual_a, const at::Tensor& residual_b, const at::Tensor& input,
                        c10::ArrayRef<long> normalized_shape, const c10::optional<at::Tensor>& weight,
                        const c10::optional<at::Tensor>& bias, double eps);

// Normalises `rows` contiguous rows of `row_length` elements of `input` into `output`. Returns true once
// the kernel is queued.
template <bool IS_RMS>
bool LayerNormKernelImpl(const at::Tensor& input, const at::Tensor& residual_a, const at::Tensor& residual_b,
                         const at::Tensor& weight, const at::Tensor& bias, int64_t rows, int64_t row_length,
                         double eps, at::Tensor& output);

// True when every element offset of `t` fits a signed 32-bit integer.
bool canUse32BitIndexMath(const at::Tensor& t);

// The launch choices of the fused norm, in one place so that they can be inspected.
namespace fused_norm {

// Work-items of a work-group the kernel can use on a device: the device maximum rounded down to whole
// sub-groups of 32, and never below one sub-group.
size_t usable_work_group_size(size_t max_work_group_size);

// Elements per vector access: the narrowest width with which one vector per work-item covers the row
// (the widest, 16 bytes, when none does), stepped down until the row length and every address are
// multiples of it. `addresses` holds the data pointers the kernel accesses as vectors (null ones skipped).
int vec_size(int64_t row_length, size_t work_group_size, size_t element_size,
             c10::ArrayRef<const void*> addresses);

// Work-group size: halved from the usable size, in whole sub-groups, while half of it still gives each
// vector of the row its own work-item.
size_t work_group_size(size_t usable_size, int vec_size, int64_t row_length);

// eps as the kernel sees it: rounded to the element type and back to float, unless a positive value would
// round to zero, in which case its float value is kept.
float kernel_eps(double eps, c10::ScalarType type);

// Maximum work-group size of the device of the current stream's queue of `device`.
size_t max_work_group_size(const c10::Device& device);

}  // namespace fused_norm
