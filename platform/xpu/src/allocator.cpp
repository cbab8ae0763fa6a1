// Host memory for xpu tensors: 64-byte aligned blocks, poisoned when XPUHOST_POISON=1.

#include "allocator.h"

#include "xpu/host.h"

#include <c10/core/Allocator.h>
#include <c10/util/Exception.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace xpuhost {

bool poison_enabled() {
  const char* env = std::getenv("XPUHOST_POISON");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

namespace {

void free_block(void* p) { std::free(p); }

void* allocate_block(std::size_t nbytes) {
  if (nbytes == 0) return nullptr;
  const std::size_t rounded = (nbytes + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  TORCH_CHECK(p != nullptr, "xpu out of memory: cannot allocate ", nbytes, " bytes");
  if (poison_enabled()) std::memset(p, 0xFF, rounded);
  return p;
}

// The memory of device `index`, or of the current device when index < 0. Storages keep the
// allocator they were made with, so a resize allocates on the storage's own device.
class DeviceAllocator final : public c10::Allocator {
 public:
  explicit DeviceAllocator(c10::DeviceIndex index) : index_(index) {}
  c10::DataPtr allocate(std::size_t nbytes) const override {
    const c10::DeviceIndex index = index_ >= 0 ? index_ : current_device();
    void* p = allocate_block(nbytes);
    return {p, p, &free_block, c10::Device(c10::DeviceType::XPU, index)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &free_block; }

 private:
  c10::DeviceIndex index_;
};

// Device memory seen through CPU aliases: CPU kernels that grow an aliased storage get a block
// that xpuhost then hands back to the xpu storage.
class AliasAllocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(std::size_t nbytes) const override {
    void* p = allocate_block(nbytes);
    return {p, p, &free_block, c10::Device(c10::DeviceType::CPU)};
  }
  c10::DeleterFnPtr raw_deleter() const override { return &free_block; }
};

DeviceAllocator current_device_allocator(-1);
AliasAllocator alias_allocator_instance;

struct Register {
  Register() { c10::SetAllocator(c10::DeviceType::XPU, &current_device_allocator); }
} register_allocator;

}  // namespace

c10::Allocator* device_allocator(c10::DeviceIndex index) {
  static std::array<DeviceAllocator, max_devices> per_device = {
      DeviceAllocator(0), DeviceAllocator(1), DeviceAllocator(2), DeviceAllocator(3),
      DeviceAllocator(4), DeviceAllocator(5), DeviceAllocator(6), DeviceAllocator(7)};
  check_device_index(index);
  return &per_device[index];
}

c10::Allocator* alias_allocator() { return &alias_allocator_instance; }

}  // namespace xpuhost
