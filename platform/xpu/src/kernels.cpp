// The xpu kernels of their own: allocation and copies. Everything else goes through the fallback.

#include "alias.h"
#include "allocator.h"
#include "xpu/host.h"

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

namespace xpuhost {
namespace {

// Turns an optional device into a checked index. An explicit index passes check_device_index
// before it is returned; no device at all, or an xpu device without a number, falls through to the
// current device.
c10::DeviceIndex index_of(const c10::optional<at::Device>& device) {
  if (device.has_value()) {
    TORCH_CHECK(device->is_xpu(), "expected an xpu device, got ", *device);
    if (device->has_index()) {
      check_device_index(device->index());
      return device->index();
    }
  }
  return current_device();
}

void check_layout(const c10::optional<at::Layout>& layout) {
  // The layout is dereferenced for the message alone, which TORCH_CHECK evaluates after the
  // condition has failed, and it can fail only with a value present.
  TORCH_CHECK(!layout.has_value() || *layout == c10::kStrided, "xpu supports strided tensors only, got layout ",
              *layout);
}

at::Tensor empty_memory_format(c10::SymIntArrayRef size, c10::optional<at::ScalarType> dtype,
                               c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                               c10::optional<bool> pin_memory, c10::optional<at::MemoryFormat> memory_format) {
  check_layout(layout);
  const auto index = index_of(device);
  // The XPU key is what sends later operators on this tensor to the XPU kernels. asIntArrayRefSlow
  // raises on a symbolic size, so the allocation sees plain integers.
  return at::detail::empty_generic(c10::asIntArrayRefSlow(size), device_allocator(index),
                                   c10::DispatchKeySet(c10::DispatchKey::XPU),
                                   c10::dtype_or_default(dtype), memory_format);
}

at::Tensor empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride, c10::optional<at::ScalarType> dtype,
                         c10::optional<at::Layout> layout, c10::optional<at::Device> device,
                         c10::optional<bool> pin_memory) {
  check_layout(layout);
  const auto index = index_of(device);
  // Strides count elements, so size {2, 3} with stride {4, 1} needs storage for 1 * 4 + 2 * 1 + 1
  // = 7 elements.
  return at::detail::empty_strided_generic(c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride),
                                           device_allocator(index), c10::DispatchKeySet(c10::DispatchKey::XPU),
                                           c10::dtype_or_default(dtype));
}

// Every copy between host memory and xpu memory, or between xpu devices, is a CPU copy between
// views of the same bytes; the CPU copy converts dtypes, broadcasts and follows strides.
at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool non_blocking) {
  // The view shares the bytes of dst, so filling it fills dst, and the caller gets dst itself
  // back.
  at::Tensor dst_cpu = cpu_view(dst);
  dst_cpu.copy_(cpu_view(self), non_blocking);
  return dst;
}

at::Tensor copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  // Without the resize a self of shape [3] would be broadcast into a dst of shape [2, 3]; here dst
  // becomes [3] first.
  if (dst.sizes() != self.sizes()) dst.resize_(self.sizes());
  return copy_from(self, dst, false);
}

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  m.impl("empty.memory_format", TORCH_FN(empty_memory_format));
  m.impl("empty_strided", TORCH_FN(empty_strided));
  m.impl("_copy_from", TORCH_FN(copy_from));
  m.impl("_copy_from_and_resize", TORCH_FN(copy_from_and_resize));
}

}  // namespace
}  // namespace xpuhost
