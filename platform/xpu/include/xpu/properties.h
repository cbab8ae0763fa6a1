#pragma once

// The GPU model that an xpu device presents to SYCL device queries (name, EU SIMD width, PCI
// device id, maximum work-group size, local memory size), changeable at run time so tests can present any model.

#include <c10/core/Device.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace xpuhost {

struct DeviceProperties {
  std::string name;
  std::uint32_t eu_simd_width;
  std::uint32_t device_id;
  std::size_t max_work_group_size;
  std::size_t local_mem_size;   // bytes per work-group
  bool fail_extension_queries;  // the SIMD width and device id queries throw
};

DeviceProperties device_properties(c10::DeviceIndex index);
void set_device_properties(c10::DeviceIndex index, const DeviceProperties& props);
// Every device back to the defaults of the SYCLCPU_* settings.
void reset_device_properties();

// Threads the device's kernels run on (the platform's worker count, the submitting thread
// included); set_platform_threads(0) goes back to the default (SYCLCPU_THREADS, else every CPU the
// process may run on).
std::size_t platform_threads();
void set_platform_threads(std::size_t n);
// Starts the platform's worker threads now rather than at the first launch that needs them.
void start_platform_threads();

// The size of each work-item stack, the deepest that the kernels have used one so far (of the
// stacks not in use now), in bytes, and the stacks mapped.
struct StackUse {
  std::size_t size;
  std::size_t deepest;
  std::size_t mapped;
};
StackUse work_item_stack_use();

}  // namespace xpuhost
