#include "fiber.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <sycl/detail/runtime.hpp>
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

namespace {

// Stacks mapped at a time: one mapping of many stacks instead of a mapping each. Changes of the
// address space serialise a process's threads, and the first launches of a worker pool map
// thousands of stacks on every worker at once.
constexpr std::size_t stacks_per_mapping = 64;

// The kernel's guard-marker advice (Linux 6.13 on): a page that faults on any access, installed in
// the page tables without splitting the mapping, so a batch of stacks stays one mapping.
constexpr int madv_guard_install = 102;

// Whether guard pages are guard markers: the kernel has them, unless SYCLCPU_GUARD_MARKERS=0 asks
// for pages without access (as on kernels before 6.13). Probed once on a page of its own.
bool guard_markers() {
  static const bool markers = [] {
    const char* s = std::getenv("SYCLCPU_GUARD_MARKERS");
    if (s && std::strcmp(s, "0") == 0) return false;
    void* p = mmap(nullptr, page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool ok = madvise(p, page_size(), madv_guard_install) == 0;
    munmap(p, page_size());
    return ok;
  }();
  return markers;
}

// Mappings a batch of stacks takes: one with guard markers; else each guard page without access
// splits the mapping, a mapping for it and one for the stack above it.
std::size_t mappings_per_batch() { return guard_markers() ? 1 : 2 * stacks_per_mapping; }

// The process's mapping limit; the default of Linux when it cannot be read.
std::size_t system_mapping_limit() {
  constexpr std::size_t linux_default = 65530;
  std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r");
  if (!f) return linux_default;
  unsigned long long v = 0;
  const bool read = std::fscanf(f, "%llu", &v) == 1;
  std::fclose(f);
  return read && v > 0 ? static_cast<std::size_t>(v) : linux_default;
}

// Maps a batch of stacks, each with its guard page at the bottom, into `into`.
void map_batch(std::vector<fiber_stack>& into) {
  const std::size_t guard = page_size();
  constexpr std::size_t colours = stacks_per_mapping;  // stack tops 64 bytes apart (below)
  const std::size_t total = fiber_stack_size() + guard + colours * 64;
  const std::size_t length = total * stacks_per_mapping;
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED)
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot map work-item stacks: ") + std::strerror(errno));
  char* first = static_cast<char*>(p);
  const bool markers = guard_markers();
  for (std::size_t i = 0; i < stacks_per_mapping; ++i) {
    char* page = first + i * total;
    const bool made = markers ? madvise(page, guard, madv_guard_install) == 0 : mprotect(page, guard, PROT_NONE) == 0;
    if (!made) {
      const int err = errno;
      munmap(p, length);
      throw sycl::exception(errc::memory_allocation,
                            std::string("cannot protect a work-item stack guard page: ") + std::strerror(err));
    }
  }
  for (std::size_t i = 0; i < stacks_per_mapping; ++i) {
    fiber_stack s;
    s.base = first + i * total;
    s.total = total;
    // The tops of successive stacks lie 64 bytes apart: the frames that every switch touches would
    // otherwise all fall into the same cache set. Each keeps at least the full size above its guard.
    s.top = s.base + s.total - 64 * i;
    s.usable = static_cast<std::size_t>(s.top - (s.base + guard));
#if defined(SYCLCPU_ASAN)
    // The mapping may reuse addresses whose shadow an ended thread's stacks left poisoned.
    __asan_unpoison_memory_region(s.base + guard, s.total - guard);
#endif
    into.push_back(s);
  }
}

}  // namespace

// Every stack of the process: the pools, the stacks of ended threads, and the budget that new
// batches are mapped within. Stacks are never unmapped (an unmapped stack in the middle of a batch
// would split its mapping); a thread that ends releases their pages and leaves them here.
class stack_store {
 public:
  static stack_store& instance() {
    static stack_store* s = new stack_store();  // never destroyed: threads end after static destructors
    return *s;
  }

  void enrol(stack_pool* p) {
    std::lock_guard<std::mutex> lk(mu_);
    pools_.push_back(p);
  }

  // A pool whose thread ends: its stacks (all free, the pool owned) become the store's.
  void leave(stack_pool* p) {
    std::lock_guard<std::mutex> lk(mu_);
    pools_.erase(std::find(pools_.begin(), pools_.end(), p));
    give_up(*p);
  }

  // Makes the owned pool p hold n free stacks, all or none: from ended threads' stacks, from new
  // batches within the budget, and from parked pools. False when they cannot be had now and
  // keep_waiting (if any) says not to wait.
  bool acquire(stack_pool& p, std::size_t n, stack_pool::wait_predicate keep_waiting, const void* arg) {
    std::unique_lock<std::mutex> lk(mu_);
    // A thread that may wait counts as a waiter before it looks at the pools: one parked after the
    // look then wakes it.
    struct waiter {
      bool counted;
      ~waiter() {
        if (counted) stack_waiters.fetch_sub(1);
      }
    } counted{keep_waiting != nullptr};
    if (keep_waiting) stack_waiters.fetch_add(1);
    std::size_t batches = 0;
    for (;;) {
      const std::size_t need = n - std::min(n, p.free_.size());
      const std::size_t from_orphans = std::min(need, orphans_.size());
      const std::size_t cost = mappings_per_batch();
      const std::size_t mappable = (budget() - std::min(budget(), mappings_)) / cost;
      batches = std::min(mappable, (need - from_orphans + stacks_per_mapping - 1) / stacks_per_mapping);
      const std::size_t mapped = batches * stacks_per_mapping;
      // The parked pools with free stacks, held (taken) from counting through taking.
      std::vector<stack_pool*> held;
      std::size_t parked = 0;
      for (std::size_t i = 0; i < pools_.size() && from_orphans + mapped + parked < need; ++i) {
        stack_pool* q = pools_[i];
        int expected = stack_pool::shelf_parked;
        if (q == &p || !q->shelf_.compare_exchange_strong(expected, stack_pool::shelf_taken)) continue;
        if (q->free_.empty()) {
          q->shelf_.store(stack_pool::shelf_parked, std::memory_order_release);
          continue;
        }
        parked += q->free_.size();
        held.push_back(q);
      }
      const bool enough = from_orphans + mapped + parked >= need;
      if (enough) {
        move_last(orphans_, p.free_, from_orphans);
        std::size_t left = need - std::min(need, from_orphans + mapped);
        for (stack_pool* q : held) {
          const std::size_t k = std::min(left, q->free_.size());
          move_last(q->free_, p.free_, k);
          left -= k;
        }
        mappings_ += batches * cost;
        stacks_ += mapped;
      }
      for (stack_pool* q : held) q->shelf_.store(stack_pool::shelf_parked, std::memory_order_release);
      if (enough) break;
      if (!keep_waiting || !keep_waiting(arg)) return false;
      // Waits holding no stacks: a waiter never holds stacks another waiter needs.
      give_up(p);
      cv_.wait(lk);
    }
    lk.unlock();
    // The syscalls outside the lock; the claimed budget goes back if they fail.
    for (std::size_t b = 0; b < batches; ++b) {
      try {
        map_batch(p.free_);
      } catch (...) {
        lk.lock();
        mappings_ -= (batches - b) * mappings_per_batch();
        stacks_ -= (batches - b) * stacks_per_mapping;
        throw;
      }
    }
    return true;
  }

  // A pool was parked while threads wait: one of them may take its stacks now.
  void wake_waiters() {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  }

  std::size_t stacks_max() const { return stacks_max_.load(std::memory_order_relaxed); }

  stack_budget_info info() {
    std::lock_guard<std::mutex> lk(mu_);
    stack_budget_info i;
    i.mapping_limit = limit_;
    i.mapping_budget = budget();
    i.mappings = mappings_;
    i.stacks = stacks_;
    i.stacks_max = stacks_max();
    i.guard_markers = guard_markers();
    return i;
  }

  void set_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lk(mu_);
    limit_ = limit ? limit : system_mapping_limit();
    stacks_max_.store(budget() / mappings_per_batch() * stacks_per_mapping, std::memory_order_relaxed);
    cv_.notify_all();
  }

 private:
  stack_store() { set_limit(0); }

  std::size_t budget() const { return limit_ / 2; }

  static void move_last(std::vector<fiber_stack>& from, std::vector<fiber_stack>& to, std::size_t k) {
    to.insert(to.end(), from.end() - static_cast<std::ptrdiff_t>(k), from.end());
    from.resize(from.size() - k);
  }

  // The owned pool p's free stacks become the store's (mu_ held).
  void give_up(stack_pool& p) {
    if (p.free_.empty()) return;
    orphans_.insert(orphans_.end(), p.free_.begin(), p.free_.end());
    p.free_.clear();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<stack_pool*> pools_;
  std::vector<fiber_stack> orphans_;  // stacks of ended threads and of waiting ones
  std::size_t limit_ = 0;
  std::size_t mappings_ = 0;
  std::size_t stacks_ = 0;
  std::atomic<std::size_t> stacks_max_{0};
};

std::atomic<int> stack_waiters{0};

stack_pool::stack_pool() { stack_store::instance().enrol(this); }

stack_pool::~stack_pool() {
  unpark();  // nobody takes them while their pages are released
  // The pages above the guard page: the mapping and the guard stay (whoever takes the stack next
  // gets its shadow unpoisoned when the pool hands it out).
  for (const fiber_stack& s : free_) madvise(s.bottom(), s.usable, MADV_DONTNEED);
  stack_store::instance().leave(this);
}

void stack_pool::unpark() {
  int expected = shelf_parked;
  while (!shelf_.compare_exchange_weak(expected, shelf_owned, std::memory_order_acquire)) {
    if (expected == shelf_owned) return;
    expected = shelf_parked;  // another thread is taking stacks from it, for a moment
    std::this_thread::yield();
  }
}

bool stack_pool::acquire(std::size_t n, wait_predicate keep_waiting, const void* arg) {
  return stack_store::instance().acquire(*this, n, keep_waiting, arg);
}

void stack_pool::wake_waiters() { stack_store::instance().wake_waiters(); }

void stack_pool::prepare(std::size_t n) {
  if (reserve(n))
    for (const fiber_stack& s : free_) static_cast<volatile char*>(s.top)[-64] = 0;
  park();
}

void stack_pool::refill() {
  if (!acquire(1, nullptr, nullptr))
    throw sycl::exception(errc::memory_allocation, "no work-item stack left within the budget of half of the "
                                                   "process's mapping limit (vm.max_map_count)");
}

void check_stack_budget(std::size_t n) {
  const std::size_t max = stack_store::instance().stacks_max();
  if (n <= max) return;
  const stack_budget_info i = stack_store::instance().info();
  const std::size_t batches = (n + stacks_per_mapping - 1) / stacks_per_mapping;
  throw sycl::exception(
      errc::memory_allocation,
      "a work-group of " + std::to_string(n) + " work-items may need a stack for each, more than the " +
          std::to_string(max) + " work-item stacks that fit in half of the process's mapping limit (vm.max_map_count = " +
          std::to_string(i.mapping_limit) +
          (i.guard_markers ? ", one mapping per 64 stacks" : ", two mappings per stack without guard markers") +
          "); raise it to at least " + std::to_string(2 * batches * mappings_per_batch()) +
          " (sysctl -w vm.max_map_count=N)");
}

stack_budget_info stack_budget() { return stack_store::instance().info(); }

void set_stack_mapping_limit(std::size_t limit) { stack_store::instance().set_limit(limit); }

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
