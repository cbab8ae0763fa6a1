/*
 * Builds tensors of one device type over memory owned by a storage of the other, so that CPU
 * kernels can work directly on xpu data. An AliasScope serves one operator call: to_cpu turns the
 * arguments into aliases, the kernel runs, sync_back carries resizes and metadata changes over,
 * and to_xpu converts the results. Its tables are keyed by implementation pointer, so identity
 * survives the round trip, and their entries hold references that keep those pointers from being
 * reused during the call. Skipping sync_back would leave a resize visible on the alias alone.
 */
#include "alias.h"

#include "allocator.h"

#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>

namespace xpuhost {
namespace {

// The context of a DataPtr that borrows another storage's memory: holds that storage alive.
void release_storage_ref(void* ctx) { delete static_cast<c10::Storage*>(ctx); }

// The heap-allocated Storage is one more reference to the owner, dropped by the deleter, so the
// memory can outlive both the scope and the original tensor. The address is taken now and does not
// follow the owner if its block is replaced later.
c10::DataPtr borrow(const c10::Storage& owner, c10::Device device) {
  return c10::DataPtr(const_cast<void*>(owner.data()), new c10::Storage(owner), &release_storage_ref, device);
}

// Takes the dtype and geometry from `like` but the memory from `storage`, which must cover the
// same byte range for the offset to stay valid.
at::Tensor make_tensor(c10::Storage storage, c10::DispatchKey key, const at::Tensor& like) {
  auto impl = c10::make_intrusive<c10::TensorImpl>(std::move(storage), c10::DispatchKeySet(key), like.dtype());
  impl->set_sizes_and_strides(like.sizes(), like.strides());
  impl->set_storage_offset(like.storage_offset());
  at::Tensor t(std::move(impl));
  // Conjugation and negation are lazy flags, and the memory holds the values before them. Without
  // the copy, a conjugated view of 1+2i would read as 1+2i instead of 1-2i.
  if (like.is_conj()) t._set_conj(true);
  if (like.is_neg()) t._set_neg(true);
  return t;
}

// Leaves out the storage, which sync_back compares separately by identity.
bool same_metadata(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.strides() == b.strides() && a.storage_offset() == b.storage_offset();
}

}  // namespace

// Tensors that share an xpu storage must share one CPU storage too, or the kernel could not tell
// that they overlap.
c10::Storage AliasScope::cpu_storage_for(const c10::Storage& xpu) {
  for (const auto& s : storages_) {
    if (s.xpu.unsafeGetStorageImpl() == xpu.unsafeGetStorageImpl()) return s.cpu;
  }
  c10::Storage cpu(c10::make_intrusive<c10::StorageImpl>(c10::StorageImpl::use_byte_size_t(), xpu.nbytes(),
                                                          borrow(xpu, c10::Device(c10::DeviceType::CPU)),
                                                          alias_allocator(), /*resizable=*/true));
  // The pointer and size are remembered so that sync_back can tell whether the kernel replaced the
  // block.
  storages_.push_back({xpu, cpu, cpu.data(), cpu.nbytes()});
  return cpu;
}

// Searches the aliased storages first, so a view of an argument lands on the original memory.
// Fresh storages are wrapped once, so two results that share CPU memory still share it as xpu
// tensors.
c10::Storage AliasScope::xpu_storage_for(const c10::Storage& cpu) {
  for (const auto& s : storages_) {
    if (s.cpu.unsafeGetStorageImpl() == cpu.unsafeGetStorageImpl()) return s.xpu;
  }
  auto it = wrapped_.find(cpu.unsafeGetStorageImpl());
  if (it != wrapped_.end()) return it->second;
  c10::Storage xpu(c10::make_intrusive<c10::StorageImpl>(c10::StorageImpl::use_byte_size_t(), cpu.nbytes(),
                                                          borrow(cpu, device_), device_allocator(device_.index()),
                                                          /*resizable=*/true));
  wrapped_.emplace(cpu.unsafeGetStorageImpl(), xpu);
  return xpu;
}

// For x.add_(x) both arguments become the same alias, and the returned alias maps back to x
// itself.
at::Tensor AliasScope::to_cpu(const at::Tensor& t) {
  if (!t.defined() || !t.is_xpu()) return t;
  auto it = alias_of_.find(t.unsafeGetTensorImpl());
  if (it != alias_of_.end()) return it->second;
  TORCH_CHECK(t.layout() == c10::kStrided, "xpu supports strided tensors only, got layout ", t.layout());
  at::Tensor alias = make_tensor(cpu_storage_for(t.storage()), c10::DispatchKey::CPU, t);
  alias_of_.emplace(t.unsafeGetTensorImpl(), alias);
  tensors_.emplace(alias.unsafeGetTensorImpl(), std::make_pair(t, alias));
  return alias;
}

void AliasScope::sync_back() {
  for (auto& s : storages_) {
    c10::StorageImpl* cpu = s.cpu.unsafeGetStorageImpl();
    // A kernel that wrote in place leaves both values as recorded. If a 16-byte storage was
    // resized to 64, the size differs and the new block has to move.
    if (cpu->data() == s.data && cpu->nbytes() == s.nbytes) continue;
    // A CPU kernel grew the aliased storage; its new block came from the alias allocator.
    c10::DataPtr moved = cpu->set_data_ptr(borrow(s.xpu, c10::Device(c10::DeviceType::CPU)));
    // Only the label changes: alias and device allocators free their blocks the same way, so the
    // xpu storage can own this one.
    moved.unsafe_set_device(s.xpu.device());
    c10::StorageImpl* xpu = s.xpu.unsafeGetStorageImpl();
    const std::size_t nbytes = cpu->nbytes();
    xpu->set_data_ptr_noswap(std::move(moved));
    xpu->set_nbytes(nbytes);
    // The borrow made above still points at the old block, which the xpu storage has just let go,
    // so the alias must borrow again.
    cpu->set_data_ptr_noswap(borrow(s.xpu, c10::Device(c10::DeviceType::CPU)));
    s.data = cpu->data();
    s.nbytes = nbytes;
  }
  for (auto& entry : tensors_) {
    at::Tensor& xpu = entry.second.first;
    const at::Tensor& alias = entry.second.second;
    c10::TensorImpl* impl = xpu.unsafeGetTensorImpl();
    c10::Storage storage = xpu_storage_for(alias.storage());
    // This differs when set_ pointed the alias at another storage; the xpu tensor then follows it.
    if (impl->storage().unsafeGetStorageImpl() != storage.unsafeGetStorageImpl()) {
      impl->set_storage_keep_dtype(std::move(storage));
    }
    if (!same_metadata(xpu, alias)) {
      impl->set_sizes_and_strides(alias.sizes(), alias.strides());
      impl->set_storage_offset(alias.storage_offset());
    }
  }
}

at::Tensor AliasScope::to_xpu(const at::Tensor& t) {
  if (!t.defined() || !t.device().is_cpu()) return t;
  auto it = tensors_.find(t.unsafeGetTensorImpl());
  if (it != tensors_.end()) return it->second.first;
  TORCH_CHECK(t.layout() == c10::kStrided, "xpu supports strided tensors only, got layout ", t.layout());
  return make_tensor(xpu_storage_for(t.storage()), c10::DispatchKey::XPU, t);
}

at::Tensor cpu_view(const at::Tensor& t) {
  if (!t.defined() || !t.is_xpu()) return t;
  // No scope watches this view, so it has no allocator and cannot be resized: growth would never
  // reach the xpu tensor. Writes do reach it, as the memory is shared.
  c10::Storage cpu(c10::make_intrusive<c10::StorageImpl>(c10::StorageImpl::use_byte_size_t(), t.storage().nbytes(),
                                                          borrow(t.storage(), c10::Device(c10::DeviceType::CPU)),
                                                          nullptr, /*resizable=*/false));
  return make_tensor(std::move(cpu), c10::DispatchKey::CPU, t);
}

}  // namespace xpuhost
