// The runtime's interface to the header-only front end (handler, nd_item, collectives, local_accessor).
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/detail/work_item.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

// Shape of one launch, normalised to three dimensions (unused leading dimensions are 1).
struct launch_geometry {
  int dims = 1;
  std::size_t global[3] = {1, 1, 1};
  std::size_t local[3] = {1, 1, 1};
  std::size_t groups[3] = {1, 1, 1};
  std::size_t local_count = 1;  // work-items per work-group
  std::size_t group_count = 0;
};

struct launch_request;
// Runs work-item `local_linear` of work-group `group_linear`.
using invoke_fn = void (*)(const launch_request& req, std::size_t group_linear,
                           std::size_t local_linear);

struct launch_request {
  launch_geometry geo;
  const void* kernel = nullptr;
  invoke_fn invoke = nullptr;
  // __PRETTY_FUNCTION__ of kernel_name_text<Name>(); the name is cut out of it only for messages
  // (this also works for names declared in place, parallel_for<class my_kernel>).
  const char* name = nullptr;
  unsigned sub_group_size = 32;
  std::size_t local_bytes = 0;  // local_accessor storage per work-group
  std::size_t max_work_group_size = 0;
  std::size_t local_mem_size = 0;  // the device's local memory per work-group (accessors and SLM)
  // A basic parallel_for over a range: work-groups are chunks of independent work-items with
  // no barriers; `local_count` is the chunk length and the last chunk may be short.
  bool basic = false;
  std::size_t basic_total = 0;
};

// Validates (nd-range limits) and runs the launch to completion; errors propagate as exceptions.
void run_launch(const launch_request& req);

// Threads a launch runs on, the submitting thread included: what set_thread_count gave (n >= 1),
// else the setting SYCLCPU_THREADS, else usable_cpus(). set_thread_count(0) goes back to
// the default. Takes effect from the next launch.
std::size_t thread_count();
void set_thread_count(std::size_t n);
// Idle worker threads stop spinning and sleep until the next launch: for a caller about to run
// other multi-threaded work (the tensor library's own operators) on the same cores.
void rest_workers();
// Starts the worker threads of the current thread count ahead of the first launch that needs them
// (each prepares its first work-item stacks and sleeps); launches start them anyway when needed.
void start_workers();

// The work-item stacks' share of the process's mapping limit. A work-item that waits at a barrier
// keeps a stack; the stacks of all threads take at most half of the mapping limit
// (/proc/sys/vm/max_map_count), one mapping per 64 stacks where guard pages are guard markers, two
// per stack elsewhere. A worker that cannot get a stack for each work-item of a launch's work-group
// sits that launch out; a work-group that needs more stacks than the budget holds is refused.
struct stack_budget_info {
  std::size_t mapping_limit = 0;   // vm.max_map_count, or what set_stack_mapping_limit gave
  std::size_t mapping_budget = 0;  // half of it: what the stacks may take
  std::size_t mappings = 0;        // what the stacks take now
  std::size_t stacks = 0;          // stacks mapped
  std::size_t stacks_max = 0;      // stacks the budget holds
  bool guard_markers = false;      // guard pages are guard markers (SYCLCPU_GUARD_MARKERS=0: never)
};
stack_budget_info stack_budget();
// Takes the budget as half of `limit` mappings instead of the system's (0: the system's again).
// Stacks already mapped stay; for tests of a tight budget.
void set_stack_mapping_limit(std::size_t limit);
// Under an address-space limit (RLIMIT_AS, ulimit -v) the stacks also hold no more address space
// than the process has left free: a launch that maps stacks takes at most half of what was free
// before it, and a thread that must run a work-group whose stacks cannot be had fails the launch
// before anything runs (errc::memory_allocation, with the limits and what to change).

// Size of each work-item stack (SYCLCPU_STACK_SIZE, else the default), and the deepest that any
// stack not in use now has been used since it was mapped (to the lowest byte written), for
// measuring what the kernels need.
std::size_t work_item_stack_size();
std::size_t deepest_stack_use();
// The CPUs this process may run on (its affinity mask; the machine's count when that is unknown):
// the default thread count.
std::size_t usable_cpus();

// One participant's exchange slot for a collective operation: its value in, its result out and an
// argument (a shuffle's source or distance). The front end places them (group_algorithm.hpp); the
// runtime only hands slots over.
struct alignas(64) sync_slot {
  unsigned char bytes[192];
};
constexpr std::size_t sync_value_max = 64;

enum class sync_scope { work_group, sub_group };
// Computes every participant's `out` from all participants' `in` and `arg` once all have arrived.
// The function is also the identity of the operation: participants meeting at different
// operations are a divergence.
using complete_fn = void (*)(sync_slot* slots, std::size_t count);

[[noreturn]] void no_collective_here();  // faults for a group operation outside an nd-range kernel
// The current work-item's slot.
inline sync_slot* collective_slot() {
  sync_slot* s = tl_kernel_view.slot;
  if (__builtin_expect(s == nullptr, 0)) no_collective_here();
  return s;
}
// Waits until every participant of the scope has arrived at this operation, then returns with the
// current work-item's `out` filled in. A null `fn` is a plain barrier.
void collective_wait(sync_scope scope, complete_fn fn);

[[noreturn]] void throw_outside_kernel(const char* what);

// This work-group's local_accessor storage (poisoned with 0xFF at work-group start); throws
// outside a kernel.
inline std::byte* local_memory_base() {
  std::byte* p = tl_kernel_view.local;
  if (__builtin_expect(p == nullptr, 0)) throw_outside_kernel("local_accessor access");
  return p;
}

// Device queries behind sycl::device::get_info (read the property table afresh every time).
std::size_t device_max_work_group_size(int index);
std::size_t device_local_mem_size(int index);
void device_launch_limits(int index, std::size_t* max_work_group_size, std::size_t* local_mem_size);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
