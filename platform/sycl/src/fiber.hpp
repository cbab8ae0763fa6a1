// Fibers for work-items: pooled stacks with a guard page, a context switch, and the
// AddressSanitizer annotations that a stack switch needs.
//
// On x86-64 the switch is a few instructions of our own (fiber.cpp): it saves the callee-saved
// registers on the leaving stack and nothing else, and returns into the resumed context (every
// work-item waits at the same call site, so the return predictor is right). Every fiber of a thread shares that thread's
// floating-point environment (kernels never change it), so unlike a general-purpose fiber library
// it does not save and restore the control words, which would cost more than the rest of the switch.
// Elsewhere it is Boost.Context's.
#pragma once

#include <cstddef>
#include <vector>

#if defined(__x86_64__) && defined(__ELF__)
#define SYCLCPU_OWN_SWITCH 1
#else
#include <boost/context/detail/fcontext.hpp>
#endif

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

struct fiber_stack {
  char* base = nullptr;    // start of the stack's part of its mapping (the guard page)
  std::size_t total = 0;   // length of that part
  char* top = nullptr;     // where the stack starts (it grows down), 16-byte aligned
  std::size_t usable = 0;  // bytes between the guard page and the top
  char* bottom() const { return top - usable; }  // just above the guard page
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
  fiber_stack get() {
    if (free_.empty()) map_stacks();
    fiber_stack s = free_.back();
    free_.pop_back();
#if defined(SYCLCPU_ASAN)
    // Frames of abandoned or ended fibers leave poisoned shadow behind.
    __asan_unpoison_memory_region(s.bottom(), s.usable);
#endif
    return s;
  }
  // Takes back a stack whose fiber ended or was abandoned (it may still be the running one: it is
  // only handed out again after the switch away from it).
  void put(const fiber_stack& s) { free_.push_back(s); }
  // Maps stacks (their top pages touched) until n are free: work a thread does ahead of its first
  // launches, as mapping and faulting in stacks serialises the threads of a process.
  void fill(std::size_t n);

 private:
  // Maps a batch of stacks into the free list.
  void map_stacks();
  std::vector<fiber_stack> free_;
  std::size_t made_ = 0;
};

// A suspended context: where it resumes.
using fiber_context = void*;
using fiber_entry = void (*)(void* arg);

#if defined(SYCLCPU_OWN_SWITCH)
extern "C" void syclcpu_fiber_switch(fiber_context* from, fiber_context to);
extern "C" void syclcpu_fiber_start(fiber_context* from, char* top, fiber_entry entry, void* arg);
// Suspends the running context into *from and resumes `to`; returns once *from is resumed.
inline void fiber_switch(fiber_context* from, fiber_context to) { syclcpu_fiber_switch(from, to); }
// Suspends the running context into *from and calls entry(arg) on stack `s` (entry never
// returns); returns once *from is resumed.
inline void fiber_start(fiber_context* from, const fiber_stack& s, fiber_entry entry, void* arg) {
  syclcpu_fiber_start(from, s.top, entry, arg);
}
#else
inline void fiber_switch(fiber_context* from, fiber_context to) {
  namespace fctx = boost::context::detail;
  const fctx::transfer_t t = fctx::jump_fcontext(static_cast<fctx::fcontext_t>(to), from);
  *static_cast<fiber_context*>(t.data) = t.fctx;  // the context that resumed this one, suspended
}
void fiber_start(fiber_context* from, const fiber_stack& s, fiber_entry entry, void* arg);
#endif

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
