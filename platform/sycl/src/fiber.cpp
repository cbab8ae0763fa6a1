#include "fiber.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
  // The kernels' deepest use is some 14 KiB (the attention kernels' tiles); the test runs measure it
  // and keep it within a third of this.
  constexpr std::size_t fallback = 64 * 1024;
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

// Address space of one stack: its usable part, its guard page and the room for its colour (the
// tops of successive stacks lie 64 bytes apart, below).
std::size_t stack_span() { return fiber_stack_size() + page_size() + stacks_per_mapping * 64; }
std::size_t batch_bytes() { return stack_span() * stacks_per_mapping; }

std::string kib(std::size_t bytes) { return std::to_string(bytes >> 10) + " KiB"; }

// The process's address-space limit (RLIMIT_AS, what ulimit -v sets); 0 when there is none.
std::size_t address_space_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(r.rlim_cur);
}

// The address space the process has mapped (what the limit counts), from /proc/self/statm; 0
// when it cannot be read.
std::size_t address_space_in_use() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[64];
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return 0;
  buf[got] = '\0';
  return static_cast<std::size_t>(std::strtoull(buf, nullptr, 10)) * page_size();
}

// "ulimit -v 6000000 KiB, 5861234 KiB of it in use", or "ulimit -v unlimited".
std::string address_space_text() {
  const std::size_t limit = address_space_limit();
  if (!limit) return "ulimit -v unlimited";
  return "ulimit -v " + kib(limit) + ", " + kib(address_space_in_use()) + " of it in use";
}

// What a shortage of work-item stacks can be mended with.
std::string stack_remedies() {
  return "raise the address-space limit (ulimit -v), or lower SYCLCPU_STACK_SIZE (now " + kib(fiber_stack_size()) +
         ") or SYCLCPU_THREADS (now " + std::to_string(thread_count()) + ": fewer threads hold fewer stacks)";
}

// Maps a batch of stacks, each with its guard page at the bottom, into `into`.
void map_batch(std::vector<fiber_stack>& into) {
  const std::size_t guard = page_size();
  const std::size_t total = stack_span();
  const std::size_t length = batch_bytes();
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    throw sycl::exception(errc::memory_allocation,
                          "cannot map " + std::to_string(stacks_per_mapping) + " work-item stacks (" + kib(length) +
                              " of address space): " + std::strerror(err) + " (" + address_space_text() + "); " +
                              stack_remedies());
  }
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
  // batches within the budget, and from parked pools. False when they cannot be had now and `wait`
  // is not set; with it, waits for parked stacks while the stacks mapped and those that may still
  // be mapped hold n, and throws when they do not.
  bool acquire(stack_pool& p, std::size_t n, bool wait) {
    std::unique_lock<std::mutex> lk(mu_);
    // A thread that may wait counts as a waiter before it looks at the pools: one parked after the
    // look then wakes it.
    struct waiter {
      bool counted;
      ~waiter() {
        if (counted) stack_waiters.fetch_sub(1);
      }
    } counted{wait};
    if (wait) stack_waiters.fetch_add(1);
    std::size_t batches = 0;
    for (;;) {
      const std::size_t need = n - std::min(n, p.free_.size());
      const std::size_t from_orphans = std::min(need, orphans_.size());
      const std::size_t wanted = (need - from_orphans + stacks_per_mapping - 1) / stacks_per_mapping;
      const std::size_t mappable = wanted ? mappable_batches() : 0;
      batches = std::min(mappable, wanted);
      const std::size_t mapped = batches * stacks_per_mapping;
      // The parked pools with free stacks, held (taken) from counting through taking.
      std::vector<stack_pool*> held;
      std::size_t parked = 0;
      for (std::size_t i = 0; i < pools_.size() && from_orphans + mapped + parked < need; ++i) {
        stack_pool* q = pools_[i];
        if (q == &p || !q->take_parked()) continue;
        if (q->free_.empty()) {
          q->return_parked();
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
        claim(batches);
      }
      for (stack_pool* q : held) q->return_parked();
      if (enough) break;
      if (!wait) return false;
      // Every stack mapped is parked sooner or later; beyond them only what may still be mapped.
      const std::size_t reachable = stacks_ + mappable * stacks_per_mapping;
      if (reachable < n) throw short_of_stacks(n, reachable);
      // Waits holding no stacks: a waiter never holds stacks another waiter needs.
      give_up(p);
      cv_.wait(lk);
    }
    lk.unlock();
    // The syscalls outside the lock; the claimed budget goes back if they fail.
    std::size_t made = 0;
    try {
      for (; made < batches; ++made) map_batch(p.free_);
    } catch (...) {
      lk.lock();
      settle(batches, made);
      throw;
    }
    if (batches) {
      lk.lock();
      settle(batches, made);
    }
    return true;
  }

  // The deepest any free stack has been used (see deepest_stack_use).
  std::size_t deepest_use() {
    std::lock_guard<std::mutex> lk(mu_);
    std::size_t deepest = 0;
    for (const fiber_stack& s : orphans_) deepest = std::max(deepest, depth_of(s));
    for (stack_pool* q : pools_) {
      if (!q->take_parked()) continue;  // in a launch
      for (const fiber_stack& s : q->free_) deepest = std::max(deepest, depth_of(s));
      q->return_parked();
    }
    return deepest;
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

  // New batches that may be mapped now (mu_ held): within the mapping budget and, under an
  // address-space limit, so that the stacks hold no more address space than the process has left
  // free after them (stacks + b <= limit - in use - b). A launch that maps stacks thus takes at most
  // half of what was free before it. Without a limit nothing is read but the limit itself.
  std::size_t mappable_batches() const {
    const std::size_t by_mappings = (budget() - std::min(budget(), mappings_)) / mappings_per_batch();
    const std::size_t limit = address_space_limit();
    if (!limit) return by_mappings;
    // Batches claimed but not mapped yet are not in the process's size, but are the stacks'.
    const std::size_t taken = address_space_in_use() + pending_bytes_ + stacks_ * stack_span();
    const std::size_t by_address_space = limit > taken ? (limit - taken) / 2 / batch_bytes() : 0;
    return std::min(by_mappings, by_address_space);
  }

  // Counts `batches` new batches as the stacks' before they are mapped (mu_ held).
  void claim(std::size_t batches) {
    mappings_ += batches * mappings_per_batch();
    stacks_ += batches * stacks_per_mapping;
    pending_bytes_ += batches * batch_bytes();
  }
  // After mapping `made` of `claimed` batches: the rest of the claim goes back (mu_ held).
  void settle(std::size_t claimed, std::size_t made) {
    const std::size_t unmade = claimed - made;
    mappings_ -= unmade * mappings_per_batch();
    stacks_ -= unmade * stacks_per_mapping;
    pending_bytes_ -= claimed * batch_bytes();
  }

  // The refusal of a thread that must run a work-group of n work-items and can never have n stacks
  // (mu_ held): only `reachable` are mapped or may still be.
  sycl::exception short_of_stacks(std::size_t n, std::size_t reachable) const {
    return sycl::exception(
        errc::memory_allocation,
        "a work-group of " + std::to_string(n) + " work-items needs a work-item stack for each, and only " +
            std::to_string(reachable) + " can be had: " + std::to_string(stacks_) + " stacks (" + kib(stack_span()) +
            " of address space each) are mapped, and new ones may hold no more address space than the process "
            "has left free (" + address_space_text() + ") and at most half of its mapping limit (vm.max_map_count = " +
            std::to_string(limit_) + "); " + stack_remedies());
  }

  // How deep stack s has been used: from its top down to the lowest byte ever written (stacks start
  // as zero pages, and only the pages a fiber touched are resident).
  // Not instrumented: the frames of ended fibers leave their shadow poisoned.
  __attribute__((no_sanitize_address)) static std::size_t depth_of(const fiber_stack& s) {
    const std::size_t page = page_size();
    char* const bottom = s.bottom();  // page-aligned: just above the guard page
    const std::size_t pages = (static_cast<std::size_t>(s.top - bottom) + page - 1) / page;
    std::vector<unsigned char> resident(pages);
    if (mincore(bottom, pages * page, resident.data()) != 0) return 0;
    for (std::size_t i = 0; i < pages; ++i) {
      if (!(resident[i] & 1)) continue;
      for (const char* b = bottom + i * page; b < s.top; ++b)
        if (*b) return static_cast<std::size_t>(s.top - b);
    }
    return 0;
  }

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
  std::size_t stacks_ = 0;            // stacks mapped, and claimed for mapping
  std::size_t pending_bytes_ = 0;     // address space of the batches claimed and not mapped yet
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

bool stack_pool::acquire(std::size_t n, bool wait) { return stack_store::instance().acquire(*this, n, wait); }

void stack_pool::wake_waiters() { stack_store::instance().wake_waiters(); }

void stack_pool::prepare(std::size_t n) noexcept {
  try {
    if (reserve(n))
      for (const fiber_stack& s : free_) static_cast<volatile char*>(s.top)[-64] = 0;
  } catch (...) {
    // Its launches reserve stacks like any other; a helper that cannot have them sits them out.
  }
  park();
}

void stack_pool::refill() {
  if (!acquire(1, false))
    throw sycl::exception(errc::memory_allocation, "no work-item stack left beyond those the launch reserved");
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

std::size_t deepest_stack_use() { return stack_store::instance().deepest_use(); }

std::size_t work_item_stack_size() { return fiber_stack_size(); }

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
