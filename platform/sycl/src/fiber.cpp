#include "fiber.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

std::size_t page_size() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

std::size_t parse_size(const char* s, std::size_t fallback) {
  if (!s || !*s) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (end == s) return fallback;
  if (*end == 'k' || *end == 'K') v <<= 10;
  if (*end == 'm' || *end == 'M') v <<= 20;
  return v < 16384 ? 16384 : static_cast<std::size_t>(v);
}

}  // namespace

std::size_t fiber_stack_size() {
#if defined(SYCLCPU_ASAN)
  constexpr std::size_t fallback = 1024 * 1024;  // instrumented frames are several times larger
#else
  constexpr std::size_t fallback = 256 * 1024;
#endif
  static const std::size_t size = [] {
    const std::size_t p = page_size();
    const std::size_t s = parse_size(std::getenv("SYCLCPU_STACK_SIZE"), fallback);
    return (s + p - 1) / p * p;
  }();
  return size;
}

namespace {

struct sigaction previous_segv;
overflow_describer describer = nullptr;

const void* stack_pointer_of(const void* ctx) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(ctx);
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return nullptr;
#endif
}

// Hands the fault to the handler that was there before us.
void chain_segv(int sig, siginfo_t* info, void* ctx) {
  if (previous_segv.sa_flags & SA_SIGINFO) {
    if (previous_segv.sa_sigaction) previous_segv.sa_sigaction(sig, info, ctx);
    return;
  }
  if (previous_segv.sa_handler != SIG_DFL && previous_segv.sa_handler != SIG_IGN) {
    previous_segv.sa_handler(sig);
    return;
  }
  // Default action: a fault from an instruction happens again on return; a sent signal is re-raised.
  signal(sig, SIG_DFL);
  if (info->si_code <= 0) raise(sig);
}

void on_segv(int sig, siginfo_t* info, void* ctx) {
  char msg[512];
  if (describer && describer(info->si_addr, stack_pointer_of(ctx), msg, sizeof msg - 1)) {
    std::size_t len = 0;
    while (msg[len]) ++len;
    msg[len++] = '\n';
    for (std::size_t at = 0; at < len;) {
      const ssize_t w = write(STDERR_FILENO, msg + at, len - at);
      if (w <= 0) break;
      at += static_cast<std::size_t>(w);
    }
  }
  chain_segv(sig, info, ctx);
}

#if defined(SYCLCPU_ASAN)
constexpr std::size_t signal_stack_size = 256 * 1024;  // the sanitizer's report runs on it too
#else
constexpr std::size_t signal_stack_size = 64 * 1024;
#endif

// This thread's alternate signal stack, when it had none of its own.
struct signal_stack {
  void* mem = nullptr;
  ~signal_stack() {
    if (!mem) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem, signal_stack_size);
  }
};

}  // namespace

void prepare_fiber_thread(overflow_describer describe) {
  static std::once_flag installed;
  std::call_once(installed, [describe] {
    describer = describe;
    struct sigaction sa {};
    sa.sa_sigaction = &on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
  });
  thread_local signal_stack own;
  stack_t current{};
  if (own.mem || sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
  void* p = mmap(nullptr, signal_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;  // overflows then die without the message
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = signal_stack_size;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(p, signal_stack_size);
    return;
  }
  own.mem = p;
}

bool is_overflow_below(const char* bottom, const void* addr, const void* sp) {
  constexpr std::uintptr_t one_call_frames = 16u << 20;
  if (!bottom) return false;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(addr), p = reinterpret_cast<std::uintptr_t>(sp);
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(bottom);
  if (a < b && a + page_size() >= b) return true;  // the guard page
  return p < b && p + one_call_frames >= b && a < b && a + one_call_frames >= b;
}

stack_pool::~stack_pool() {
  for (const fiber_stack& s : free_) {
#if defined(SYCLCPU_ASAN)
    // Memory mapped here later (a thread's stack, say) must not inherit the frames' poison.
    __asan_unpoison_memory_region(s.base, s.total);
#endif
    munmap(s.base, s.total);
  }
}

void stack_pool::fill(std::size_t n) {
  while (free_.size() < n) map_stacks();
  for (const fiber_stack& s : free_) static_cast<volatile char*>(s.top)[-64] = 0;
}

namespace {

// Stacks mapped at a time: one mapping of many stacks instead of a mapping each. Changes of the
// address space serialise a process's threads, and the first launches of a worker pool map
// thousands of stacks on every worker at once.
constexpr std::size_t stacks_per_mapping = 64;

// The kernel's guard-marker advice (Linux 6.13 on): a page that faults on any access, installed in
// the page tables without splitting the mapping, so threads installing them do not serialise.
constexpr int madv_guard_install = 102;

// Makes the page at p a guard page: a guard marker where the kernel has them, else a page without
// access. False on failure (errno set).
bool make_guard_page(char* p) {
  static std::atomic<bool> markers{true};
  if (markers.load(std::memory_order_relaxed)) {
    if (madvise(p, page_size(), madv_guard_install) == 0) return true;
    markers.store(false, std::memory_order_relaxed);
  }
  return mprotect(p, page_size(), PROT_NONE) == 0;
}

}  // namespace

void stack_pool::map_stacks() {
  const std::size_t guard = page_size();
  constexpr std::size_t colours = 64;  // stack tops 64 bytes apart, in a cycle of 64 (below)
  const std::size_t total = fiber_stack_size() + guard + colours * 64;
  const std::size_t length = total * stacks_per_mapping;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED)
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot map work-item stacks: ") + std::strerror(errno));
  char* first = static_cast<char*>(p);
  for (std::size_t i = 0; i < stacks_per_mapping; ++i) {
    if (!make_guard_page(first + i * total)) {
      const int err = errno;
      munmap(p, length);
      throw sycl::exception(errc::memory_allocation,
                            std::string("cannot protect a work-item stack guard page: ") + std::strerror(err));
    }
  }
  // Each stack is its own part of the mapping, its guard page at the bottom: unmapped alone later.
  for (std::size_t i = 0; i < stacks_per_mapping; ++i) {
    fiber_stack s;
    s.base = first + i * total;
    s.total = total;
    // The tops of successive stacks lie 64 bytes apart: the frames that every switch touches would
    // otherwise all fall into the same cache set. Each keeps at least the full size above its guard.
    s.top = s.base + s.total - 64 * (made_++ % colours);
    s.usable = static_cast<std::size_t>(s.top - (s.base + guard));
#if defined(SYCLCPU_ASAN)
    // The mapping may reuse addresses whose shadow an ended thread's stacks left poisoned.
    __asan_unpoison_memory_region(s.base + guard, s.total - guard);
#endif
    free_.push_back(s);
  }
}

#if defined(SYCLCPU_OWN_SWITCH)
// syclcpu_fiber_switch pushes the callee-saved registers, stores the stack pointer in *from, takes
// `to` as the stack pointer, pops the registers saved there and returns into that context.
// syclcpu_fiber_start saves the running context the same way, then calls entry(arg) at the top
// of a fresh stack; that frame records no caller, so unwinders stop there.
asm(R"(
  // Pushes the callee-saved registers and stores the stack pointer in *rdi.
  .macro syclcpu_suspend
  pushq %rbp
  .cfi_adjust_cfa_offset 8
  pushq %rbx
  .cfi_adjust_cfa_offset 8
  pushq %r12
  .cfi_adjust_cfa_offset 8
  pushq %r13
  .cfi_adjust_cfa_offset 8
  pushq %r14
  .cfi_adjust_cfa_offset 8
  pushq %r15
  .cfi_adjust_cfa_offset 8
  movq %rsp, (%rdi)
  .endm

  .text
  .globl syclcpu_fiber_switch
  .hidden syclcpu_fiber_switch
  .type syclcpu_fiber_switch, @function
  .p2align 4
syclcpu_fiber_switch:
  .cfi_startproc
  syclcpu_suspend
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size syclcpu_fiber_switch, .-syclcpu_fiber_switch

  .globl syclcpu_fiber_start
  .hidden syclcpu_fiber_start
  .type syclcpu_fiber_start, @function
  .p2align 4
syclcpu_fiber_start:
  .cfi_startproc
  syclcpu_suspend
  movq %rsi, %rsp
  .cfi_undefined rip
  xorl %ebp, %ebp
  movq %rcx, %rdi
  callq *%rdx
  ud2
  .cfi_endproc
  .size syclcpu_fiber_start, .-syclcpu_fiber_start
)");
#else
namespace {
// The entry of the context being started (a started context runs at once, on the same thread).
thread_local fiber_entry pending_entry = nullptr;
thread_local void* pending_arg = nullptr;

void boost_start(boost::context::detail::transfer_t t) {
  *static_cast<fiber_context*>(t.data) = t.fctx;
  pending_entry(pending_arg);
}
}  // namespace

void fiber_start(fiber_context* from, const fiber_stack& s, fiber_entry entry, void* arg) {
  pending_entry = entry;
  pending_arg = arg;
  fiber_switch(from, boost::context::detail::make_fcontext(s.top, s.usable, &boost_start));
}
#endif

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
