#include "fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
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

stack_pool::~stack_pool() {
  for (const fiber_stack& s : free_) {
#if defined(SYCLCPU_ASAN)
    // Memory mapped here later (a thread's stack, say) must not inherit the frames' poison.
    __asan_unpoison_memory_region(s.base, s.total);
#endif
    munmap(s.base, s.total);
  }
}

fiber_stack stack_pool::make() {
  const std::size_t guard = page_size();
  fiber_stack s;
  constexpr std::size_t colours = 64;  // stack tops 64 bytes apart, in a cycle of 64 (below)
  s.total = fiber_stack_size() + guard + colours * 64;
  void* p = mmap(nullptr, s.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED)
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot map a work-item stack: ") + std::strerror(errno));
  if (mprotect(p, guard, PROT_NONE) != 0) {
    const int err = errno;
    munmap(p, s.total);
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot protect a work-item stack guard page: ") + std::strerror(err));
  }
  s.base = static_cast<char*>(p);
  // The tops of successive stacks lie 64 bytes apart: the frames that every switch touches would
  // otherwise all fall into the same cache set. Each has the full size below its top.
  s.top = s.base + s.total - 64 * (made_++ % colours);
  s.usable = fiber_stack_size();
#if defined(SYCLCPU_ASAN)
  // The mapping may reuse addresses whose shadow an ended thread's stacks left poisoned.
  __asan_unpoison_memory_region(s.base + guard, s.total - guard);
#endif
  return s;
}

#if defined(SYCLCPU_OWN_SWITCH)
// syclcpu_fiber_switch pushes the callee-saved registers, stores the stack pointer in *from, takes
// `to` as the stack pointer, pops the registers saved there and returns into that context.
// syclcpu_fiber_start saves the running context the same way, then calls entry(arg) at the top
// of a fresh stack; that frame records no caller, so unwinders stop there.
asm(R"(
  .text
  .globl syclcpu_fiber_switch
  .hidden syclcpu_fiber_switch
  .type syclcpu_fiber_switch, @function
  .p2align 4
syclcpu_fiber_switch:
  .cfi_startproc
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
