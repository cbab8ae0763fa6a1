#pragma once

// Zero-copy CPU aliases of xpu tensors and the way back. An alias has its own CPU storage that
// covers the whole xpu storage (so storage offsets and as_strided keep their meaning), and the
// same sizes, strides, offset and dtype. CPU results are turned back into xpu tensors: those on
// an aliased storage share the original xpu storage, fresh ones are wrapped without copying.

#include <ATen/ATen.h>
#include <c10/core/StorageImpl.h>

#include <unordered_map>
#include <vector>

namespace xpuhost {

class AliasScope {
 public:
  explicit AliasScope(c10::Device fallback_device) : device_(fallback_device) {}

  // The CPU alias of an xpu tensor (the same alias for the same TensorImpl); other tensors as is.
  at::Tensor to_cpu(const at::Tensor& t);

  // After the CPU work: moves storage that a CPU kernel reallocated (a resize of an aliased
  // storage) back to the xpu storage, and copies metadata changes of aliases (resize_, set_)
  // back to the xpu tensors they stand for.
  void sync_back();

  // The xpu tensor for a CPU result: the original tensor for an alias, a tensor on the original
  // storage for a view of an alias, a zero-copy wrapper for fresh CPU memory.
  at::Tensor to_xpu(const at::Tensor& t);

  c10::Device device() const { return device_; }

 private:
  struct AliasedStorage {
    c10::Storage xpu;
    c10::Storage cpu;
    const void* data;
    std::size_t nbytes;
  };
  c10::Storage cpu_storage_for(const c10::Storage& xpu);
  c10::Storage xpu_storage_for(const c10::Storage& cpu);

  c10::Device device_;
  std::unordered_map<c10::TensorImpl*, std::pair<at::Tensor, at::Tensor>> tensors_;  // alias -> (xpu, alias)
  std::unordered_map<c10::TensorImpl*, at::Tensor> alias_of_;                         // xpu -> alias
  std::vector<AliasedStorage> storages_;
  std::unordered_map<c10::StorageImpl*, c10::Storage> wrapped_;  // fresh CPU storage -> its xpu wrapper
};

// Makes `t` (a CPU or xpu tensor) visible as a CPU tensor without copying.
at::Tensor cpu_view(const at::Tensor& t);

}  // namespace xpuhost
