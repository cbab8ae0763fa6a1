// What the explicit-SIMD layer needs of the work-item runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {

// Valid only while a kernel runs, on the fiber of the current work-item.
std::byte* slm_base();   // this work-group's shared local memory
std::size_t slm_size();  // bytes set by slm_init, 0 before it
// Checks that bytes and the kernel's local_accessors together fit the device's local memory
// (errc::memory_allocation otherwise) and fills [0, bytes) with the 0xFF poison the first time a
// work-group initialises it. Later calls in the same work-group may only keep or grow the size.
void slm_set_size(std::size_t bytes);
void work_group_barrier();  // the barrier of the current work-group (fence included)

// The local memory race checker (setting SYCLCPU_RACECHECK=1), read once; the accesses report to it
// only while it is on.
extern bool race_check_on;
void set_race_check(bool on);  // for the layer's own tests, between launches
void slm_race_access(std::uint32_t offset, std::size_t bytes, bool write);
void local_race_touch(const void* element, std::size_t bytes);  // a local_accessor element
bool in_kernel();           // true inside a running kernel

// Ends the launch with an error: every fiber of the launch is abandoned, and submit() throws a
// sycl::exception whose what() names the kernel, the kind of fault and the detail (address/offset).
[[noreturn]] void kernel_fault(const char* kind, const std::string& detail);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
