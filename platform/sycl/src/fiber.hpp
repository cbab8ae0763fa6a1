// Fibers for work-items: Boost.Context's context switch on pooled stacks with a guard page, plus
// the AddressSanitizer annotations that a stack switch needs.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#if defined(__SANITIZE_ADDRESS__)
#define SYCLCPU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SYCLCPU_ASAN 1
#endif
#endif

#if defined(SYCLCPU_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace fctx = boost::context::detail;

struct fiber_stack {
  char* base = nullptr;    // start of the mapping (the guard page)
  std::size_t total = 0;   // mapping length
  char* top = nullptr;     // highest address; stacks grow down
  std::size_t usable = 0;  // bytes above the guard page
};

// Stack size of a work-item: setting SYCLCPU_STACK_SIZE (bytes, suffix K or M allowed).
std::size_t fiber_stack_size();

// Per-thread pool; stacks are never shared between threads.
class stack_pool {
 public:
  stack_pool() = default;
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool();
  fiber_stack get();
  // Takes back a stack whose fiber ended or was abandoned.
  void put(const fiber_stack& s);

 private:
  std::vector<fiber_stack> free_;
};

// Stack overflows of work-items. `describe` is asked, inside the SIGSEGV handler, whether a fault at
// `addr` with stack pointer `sp` is the running work-item's stack overflow; if so it writes the
// message (async-signal-safe, NUL-terminated) into buf and returns true. The message is printed,
// and every fault, recognised or not, then goes on to the handler that was installed before (the
// default action when there was none). Called on each thread that runs fibers: installs the handler
// once per process and gives the thread an alternate signal stack unless it has one.
using overflow_describer = bool (*)(const void* addr, const void* sp, char* buf, std::size_t len);
void prepare_fiber_thread(overflow_describer describe);

// Whether `addr` (with stack pointer `sp`) is an overflow of the stack whose usable part starts at
// `bottom`: a touch of the guard page below it, or a stack pointer that left it downwards by less
// than the frames of one call could.
bool is_overflow_below(const char* bottom, const void* addr, const void* sp);

// Annotations around a switch from the running context to the stack [bottom, bottom + size).
// `fake` keeps the leaving context's fake stack; null when the leaving context ends for good.
inline void switch_begin(void** fake, const void* bottom, std::size_t size) {
#if defined(SYCLCPU_ASAN)
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}
// After arriving on a stack; reports the stack that was left when `from_bottom` is non-null.
inline void switch_end(void* fake, const void** from_bottom, std::size_t* from_size) {
#if defined(SYCLCPU_ASAN)
  __sanitizer_finish_switch_fiber(fake, from_bottom, from_size);
#else
  (void)fake, (void)from_bottom, (void)from_size;
#endif
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
