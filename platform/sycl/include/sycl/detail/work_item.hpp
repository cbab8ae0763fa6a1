// What the explicit-SIMD layer needs of the work-item runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {

struct sync_slot;

// The running work-group and work-item as the header-only front end reads them: one thread-local
// record that the runtime keeps current at every switch between work-items (initial-exec, so a
// single load away from any module). Outside a kernel every field is null or 0.
struct kernel_view {
  sync_slot* slot;        // the current work-item's exchange slot (nd-range kernels only)
  std::byte* local;       // the work-group's local_accessor storage (nd-range kernels only)
  std::byte* slm;         // the work-group's shared local memory, once sized
  std::size_t slm_bytes;  // bytes set by slm_init, 0 before it
};
extern __thread kernel_view tl_kernel_view __attribute__((tls_model("initial-exec")));

// Valid only while a kernel runs, on the fiber of the current work-item.
inline std::byte* slm_base() { return tl_kernel_view.slm; }         // this work-group's shared local memory
inline std::size_t slm_size() { return tl_kernel_view.slm_bytes; }  // bytes set by slm_init, 0 before it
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

// The order in which work-items of a group start and resume between barriers (setting
// SYCLCPU_SCHEDULE=forward|reverse|shuffle[:seed], read once): ascending local ids with the last
// arriver at a barrier going on first, descending ids, or a random order per work-group and barrier
// drawn from the seed (named in every fault message, so a failure can be replayed). Outside forward
// the last arriver queues like the others.
enum class schedule_kind { forward, reverse, shuffle };
struct schedule {
  schedule_kind kind = schedule_kind::forward;
  std::uint64_t seed = 0;
};
schedule current_schedule();
void set_schedule(const schedule& s);  // for the layer's own tests, between launches
bool in_kernel();           // true inside a running kernel

// Ends the launch with an error: every fiber of the launch is abandoned, and submit() throws a
// sycl::exception whose what() names the kernel, the kind of fault and the detail (address/offset).
[[noreturn]] void kernel_fault(const char* kind, const std::string& detail);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
