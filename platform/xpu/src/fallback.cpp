// Every ATen operator without an xpu kernel of its own runs its CPU kernel on zero-copy CPU
// aliases of the xpu arguments; results come back as xpu tensors on the same memory.

#include "alias.h"
#include "xpu/host.h"

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include <functional>

#if __has_include(<sycl/detail/runtime.hpp>)
#include <sycl/detail/runtime.hpp>
#define XPUHOST_HAS_SYCL 1
#else
#define XPUHOST_HAS_SYCL 0
#endif

namespace xpuhost {
namespace {

using IValueFn = std::function<at::Tensor(const at::Tensor&)>;

c10::IValue map_tensors(const c10::IValue& v, const IValueFn& fn) {
  if (v.isTensor()) return fn(v.toTensor());
  if (v.isTensorList()) {
    c10::List<at::Tensor> out;
    for (const at::Tensor& t : v.toTensorList()) out.push_back(fn(t));
    return out;
  }
  if (v.isList()) {
    auto list = v.toList();
    bool has_tensor = false;
    for (const c10::IValue& e : list) has_tensor = has_tensor || e.isTensor();
    if (!has_tensor) return v;
    c10::impl::GenericList out(list.elementType());
    for (const c10::IValue& e : list) out.push_back(map_tensors(e, fn));
    return out;
  }
  if (v.isTuple()) {
    std::vector<c10::IValue> elems;
    for (const c10::IValue& e : v.toTupleRef().elements()) elems.push_back(map_tensors(e, fn));
    return c10::ivalue::Tuple::create(std::move(elems));
  }
  return v;
}

void visit_tensors(const c10::IValue& v, const std::function<void(const at::Tensor&)>& fn) {
  if (v.isTensor()) {
    fn(v.toTensor());
  } else if (v.isTensorList()) {
    for (const at::Tensor& t : v.toTensorList()) fn(t);
  } else if (v.isList()) {
    for (const c10::IValue& e : v.toList()) visit_tensors(e, fn);
  } else if (v.isTuple()) {
    for (const c10::IValue& e : v.toTupleRef().elements()) visit_tensors(e, fn);
  }
}

// The device of the results: that of the xpu tensor arguments (which must agree), else an xpu
// device argument, else the current device.
c10::Device result_device(const c10::OperatorHandle& op, const torch::jit::Stack& args) {
  c10::optional<c10::Device> found;
  for (const c10::IValue& v : args) {
    visit_tensors(v, [&](const at::Tensor& t) {
      if (!t.defined() || !t.is_xpu()) return;
      if (!found) {
        found = t.device();
      } else {
        TORCH_CHECK(*found == t.device(), "Expected all tensors to be on the same device, but found at least two "
                    "devices, ", *found, " and ", t.device(), "! (in ", op.schema().name(), ")");
      }
    });
  }
  if (found) return *found;
  for (const c10::IValue& v : args) {
    if (v.isDevice() && v.toDevice().is_xpu()) {
      const c10::Device d = v.toDevice();
      return c10::Device(c10::DeviceType::XPU, d.has_index() ? d.index() : current_device());
    }
  }
  return c10::Device(c10::DeviceType::XPU, current_device());
}

void cpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
#if XPUHOST_HAS_SYCL
  // The CPU kernel may use the tensor library's own threads: the platform's idle workers make room.
  sycl::detail::rest_workers();
#endif
  const auto num_args = op.schema().arguments().size();
  auto args_begin = stack->end() - static_cast<std::ptrdiff_t>(num_args);
  const torch::jit::Stack args(args_begin, stack->end());

  AliasScope scope(result_device(op, args));
  for (auto it = args_begin; it != stack->end(); ++it) {
    *it = map_tensors(*it, [&](const at::Tensor& t) { return scope.to_cpu(t); });
  }

  op.redispatchBoxed(c10::DispatchKeySet(c10::DispatchKey::CPU), stack);

  scope.sync_back();
  const auto num_returns = op.schema().returns().size();
  for (auto it = stack->end() - static_cast<std::ptrdiff_t>(num_returns); it != stack->end(); ++it) {
    *it = map_tensors(*it, [&](const at::Tensor& t) { return scope.to_xpu(t); });
  }
}

TORCH_LIBRARY_IMPL(_, XPU, m) { m.fallback(torch::CppFunction::makeFromBoxedFunction<&cpu_fallback>()); }

}  // namespace
}  // namespace xpuhost
