// The GPU model each xpu device presents: xpu device i is SYCL device i of the property table.

#include "xpu/properties.h"

#include "xpu/host.h"

#include <sycl/sycl.hpp>

namespace xpuhost {
namespace {

DeviceProperties from_sycl(const sycl::detail::device_properties& p) {
  // The braces fill DeviceProperties by position, so this order has to follow the order of its
  // fields.
  return {p.name, p.eu_simd_width, p.device_id, p.max_work_group_size, p.local_mem_size, p.fail_extension_queries};
}

}  // namespace

DeviceProperties device_properties(c10::DeviceIndex index) {
  check_device_index(index);
  return from_sycl(sycl::detail::get_device_properties(index));
}

void set_device_properties(c10::DeviceIndex index, const DeviceProperties& props) {
  check_device_index(index);
  // Fields are copied by name here but by position in from_sycl; a new property has to be added in
  // both to survive a set followed by a get.
  sycl::detail::device_properties p;
  p.name = props.name;
  p.eu_simd_width = props.eu_simd_width;
  p.device_id = props.device_id;
  p.max_work_group_size = props.max_work_group_size;
  p.local_mem_size = props.local_mem_size;
  p.fail_extension_queries = props.fail_extension_queries;
  sycl::detail::set_device_properties(index, p);
}

void reset_device_properties() {
  // The loop stays within 0 to max_devices - 1, so it needs no index check.
  for (int i = 0; i < max_devices; ++i) sycl::detail::reset_device_properties(i);
}

std::size_t platform_threads() { return sycl::detail::thread_count(); }

void set_platform_threads(std::size_t n) { sycl::detail::set_thread_count(n); }

void start_platform_threads() { sycl::detail::start_workers(); }

StackUse work_item_stack_use() {
  // Also filled by position: stack size, deepest use, then the stack count of the budget.
  return {sycl::detail::work_item_stack_size(), sycl::detail::deepest_stack_use(), sycl::detail::stack_budget().stacks};
}

}  // namespace xpuhost
