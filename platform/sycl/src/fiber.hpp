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

#include <atomic>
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

// Threads waiting for stacks (or looking for them, ready to wait): a pool parked while there are
// any wakes them.
extern std::atomic<int> stack_waiters;

// A thread's stacks. They come from a process-wide store whose budget keeps the mappings of all
// stacks within half of the process's mapping limit (on kernels without guard markers each stack
// takes two mappings, and every work-item waiting at a barrier holds one) and, under an
// address-space limit, their address space within what the process has left free. Inside a launch
// the pool is the thread's alone (get and put take no lock); between launches it is parked, and a
// thread short of stacks may take its free ones.
class stack_pool {
 public:
  stack_pool();
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool();  // the stacks go back to the store, their pages released
  fiber_stack get() {
    if (free_.empty()) refill();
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

  // Before running work-groups that may hold n stacks at once (one per waiting work-item): unparks
  // the pool and makes it hold n free stacks. Without `wait` it gives up at once (false) when the
  // store cannot supply them now; with it, it waits for stacks that other threads park as long as
  // the stacks that exist and those that may still be mapped hold n, and throws (sycl::exception,
  // errc::memory_allocation, naming the limits) when they cannot. The pool holds its stacks until
  // the next park().
  bool reserve(std::size_t n, bool wait = false) {
    int expected = shelf_parked;
    if (!shelf_.compare_exchange_strong(expected, shelf_owned, std::memory_order_acquire)) unpark();
    return free_.size() >= n || acquire(n, wait);
  }
  // After the work-groups: the free stacks may be taken by a thread short of stacks.
  void park() {
    shelf_.exchange(shelf_parked);  // sequentially consistent: before the waiters are read
    if (stack_waiters.load() != 0) wake_waiters();
  }
  // Ahead of the first launches: n stacks if the store spares them now, their top pages touched
  // (mapping and faulting in stacks serialises the threads of a process); parked afterwards. Never
  // throws: a pool that cannot have them starts empty.
  void prepare(std::size_t n) noexcept;

 private:
  friend class stack_store;
  void refill();  // one more stack inside a launch (never needed after reserve)
  void unpark();   // waits while another thread takes stacks from the pool
  bool acquire(std::size_t n, bool wait);
  static void wake_waiters();
  // parked: another thread may take the free stacks; owned: the thread's alone; taken: another
  // thread is taking some (for a moment: the owner waits for it to finish).
  enum shelf_state : int { shelf_parked, shelf_owned, shelf_taken };
  // For another thread: takes the parked pool's free stacks in hand (false when it is not parked),
  // and hands the pool back to its owner's parking.
  bool take_parked() {
    int expected = shelf_parked;
    return shelf_.compare_exchange_strong(expected, shelf_taken);
  }
  void return_parked() { shelf_.store(shelf_parked, std::memory_order_release); }
  std::vector<fiber_stack> free_;
  std::atomic<int> shelf_{shelf_parked};
};

// Refuses (sycl::exception, errc::memory_allocation) a work-group of n work-items when the stack
// budget cannot hold a stack for each; a relaxed load otherwise.
void check_stack_budget(std::size_t n);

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
