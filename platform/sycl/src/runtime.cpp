// Launch execution: work-groups spread over a worker pool, work-items of a group run as fibers on
// one worker, barriers and collectives that switch fibers, and the faults that end a launch.
//
// Work-items start lazily: a "runner" fiber runs items one after the other on its stack. When an
// item has to wait at a barrier or collective, its frames stay on that stack and the next item
// starts on a fresh runner. So a kernel that never synchronises costs one switch per work-group,
// and stacks are only needed for items that are waiting. The last item to arrive at a barrier
// completes it and goes on without a switch; the others are resumed in local-id order.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sycl/detail/runtime.hpp>
#include <sycl/detail/work_item.hpp>
#include <sycl/device.hpp>
#include <sycl/exception.hpp>
#include <sycl/handler.hpp>
#include <sycl/local_accessor.hpp>

#include "fiber.hpp"
#include "race_check.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SYCLCPU_PAUSE() _mm_pause()
#else
#define SYCLCPU_PAUSE() ((void)0)
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

constexpr std::size_t int_max = static_cast<std::size_t>(std::numeric_limits<int>::max());

// Thrown on a fiber of a launch that another work-item has already ended; never recorded.
struct launch_abandoned {};

// Where the kernel's name lies in the __PRETTY_FUNCTION__ text "... [with T = <name>]" (the whole
// text when it has no such part). No allocation: the signal handler uses it too.
struct name_span {
  const char* begin;
  std::size_t size;
};
name_span kernel_name_span(const char* text) {
  if (!text) return {"<unnamed kernel>", 16};
  const char* at = std::strstr(text, "[with T = ");
  if (!at) return {text, std::strlen(text)};
  at += 10;
  const char* end = std::strrchr(at, ']');
  return {at, end ? static_cast<std::size_t>(end - at) : std::strlen(at)};
}

std::string kernel_name_of(const char* text) {
  const name_span n = kernel_name_span(text);
  return std::string(n.begin, n.size);
}

struct launch_state {
  explicit launch_state(const launch_request& r) : req(r) {}
  const launch_request& req;
  std::size_t chunk = 1;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> aborted{false};
  std::mutex mu;
  std::exception_ptr error;

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    if (!error) error = e;
    aborted.store(true, std::memory_order_relaxed);
  }
};

enum item_status : unsigned char { item_idle, item_running, item_waiting, item_done };

struct item_rec {
  fctx::fcontext_t ctx = nullptr;  // where a waiting item resumes
  fiber_stack stack;               // the stack its frames live on
  item_status status = item_idle;
};

enum switch_origin : unsigned char { from_driver, from_item, from_exit };

struct aligned_buffer {
  std::byte* data = nullptr;
  std::size_t size = 0;
  ~aligned_buffer() { ::operator delete(data, std::align_val_t(64)); }
  void reserve(std::size_t n) {
    if (n <= size) return;
    ::operator delete(data, std::align_val_t(64));
    data = static_cast<std::byte*>(::operator new(n, std::align_val_t(64)));
    size = n;
  }
  // As reserve, keeping the first `keep` bytes.
  void grow(std::size_t n, std::size_t keep) {
    if (n <= size) return;
    std::byte* fresh = static_cast<std::byte*>(::operator new(n, std::align_val_t(64)));
    if (keep) std::memcpy(fresh, data, keep);
    ::operator delete(data, std::align_val_t(64));
    data = fresh;
    size = n;
  }
};

// Everything a thread needs to run work-groups; one per thread, reused across launches.
struct executor {
  stack_pool stacks;
  launch_state* ls = nullptr;
  const launch_request* req = nullptr;
  bool in_kernel = false;

  // The work-group being run.
  std::size_t group = 0;
  std::size_t n = 0;        // work-items in it
  std::size_t sg_size = 32;
  unsigned sg_shift = 5;  // sub-group sizes are powers of two
  std::vector<item_rec> items;
  std::vector<sync_slot> slots;
  std::vector<std::uint32_t> sg_arrived;
  std::vector<std::uint32_t> sg_done;
  std::vector<complete_fn> sg_kind;
  std::size_t wg_arrived = 0;
  complete_fn wg_kind = nullptr;
  std::size_t done = 0;
  std::size_t next_start = 0;
  std::size_t current = 0;
  std::vector<std::uint32_t> ready;
  std::size_t ready_head = 0;

  // Context switching. Before every switch the leaving side states what it is (`from`).
  switch_origin from = from_driver;
  std::size_t from_item = 0;
  fctx::fcontext_t driver = nullptr;
  fiber_stack starting;  // stack handed to a runner being created
  fiber_stack exiting;   // stack of the runner that just ended
  void* driver_fake = nullptr;
  const void* driver_bottom = nullptr;
  std::size_t driver_size = 0;

  aligned_buffer local;
  aligned_buffer slm;
  std::size_t slm_bytes = 0;
  race_shadow race;  // used only while the race checker is on
};

// Initial-exec: read at every barrier and local-memory access; one pointer of static TLS.
__attribute__((tls_model("initial-exec"))) thread_local executor* tl_exec = nullptr;

// Bounded text for the signal handler: no allocation, no locale, no stdio.
struct signal_text {
  char* buf;
  std::size_t cap;
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < cap; ++i) buf[len++] = s[i];
    buf[len < cap ? len : cap - 1] = '\0';
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void put(std::size_t v) {
    char d[24];
    std::size_t n = 0;
    do d[sizeof d - 1 - n++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    put(d + sizeof d - n, n);
  }
};

// Asked inside the SIGSEGV handler on the faulting thread: is it the running work-item's overflow?
bool describe_overflow(const void* addr, const void* sp, char* buf, std::size_t len) {
  const executor* e = tl_exec;
  if (!e || !e->in_kernel || !e->req || e->req->basic || e->n < 2 || e->current >= e->items.size()) return false;
  const item_rec& it = e->items[e->current];
  if (it.status != item_running || !is_overflow_below(it.stack.top - it.stack.usable, addr, sp)) return false;
  signal_text out{buf, len};
  out.put("work-item stack overflow in ");
  const name_span name = kernel_name_span(e->req->name);
  out.put(name.begin, name.size);
  out.put(" (work-group ");
  out.put(e->group);
  out.put(", work-item ");
  out.put(e->current);
  out.put("); raise SYCLCPU_STACK_SIZE");
  return true;
}

executor& this_thread_executor() {
  thread_local std::unique_ptr<executor> own;
  if (!own) {
    prepare_fiber_thread(&describe_overflow);
    own = std::make_unique<executor>();
  }
  return *own;
}

// "<kind> in <kernel>: <detail> (work-group g, work-item l)", without the work-item for faults of a
// whole work-group.
std::string fault_text(const executor* e, const char* kind, const std::string& detail, bool name_item = true) {
  std::string s = kind;
  s += " in ";
  s += kernel_name_of(e->req->name);
  if (!detail.empty()) {
    s += ": ";
    s += detail;
  }
  s += " (work-group " + std::to_string(e->group);
  if (name_item) s += ", work-item " + std::to_string(e->current);
  return s + ")";
}

[[noreturn]] void divergence(const std::string& detail) {
  kernel_fault("work-group barrier divergence", detail);
}

void check_abandoned(const executor* e) {
  if (e->ls->aborted.load(std::memory_order_relaxed)) throw launch_abandoned{};
}

void runner_entry(fctx::transfer_t t);

// Bookkeeping on arrival on a stack: the context that was left is now suspended; record where it
// resumes (a waiting item, the driver) or take back its stack (a runner that ended).
void land(executor* e, fctx::transfer_t t, void* fake) {
  const void* from_bottom = nullptr;
  std::size_t from_size = 0;
  switch_end(fake, &from_bottom, &from_size);
  switch (e->from) {
    case from_driver:
      e->driver = t.fctx;
      e->driver_bottom = from_bottom;
      e->driver_size = from_size;
      break;
    case from_item:
      e->items[e->from_item].ctx = t.fctx;
      break;
    case from_exit:
      e->stacks.put(e->exiting);
      break;
  }
}

// Leaves the running fiber (whose e->from fields are set) for the next runnable work: a released
// item, a fresh runner for items not yet started, or the driver when there is neither (or the
// launch was abandoned). Returns when the fiber is resumed; never for an ending runner (null fake).
void switch_away(executor* e, void** fake) {
  fctx::fcontext_t target;
  const void* bottom;
  std::size_t size;
  if (e->ls->aborted.load(std::memory_order_relaxed)) {
    target = e->driver;
    bottom = e->driver_bottom;
    size = e->driver_size;
  } else if (e->ready_head < e->ready.size()) {
    const std::size_t j = e->ready[e->ready_head++];
    if (e->ready_head == e->ready.size()) e->ready.clear(), e->ready_head = 0;
    item_rec& it = e->items[j];
    it.status = item_running;
    e->current = j;
    target = it.ctx;
    bottom = it.stack.top - it.stack.usable;
    size = it.stack.usable;
  } else if (e->next_start < e->n) {
    e->starting = e->stacks.get();
    target = fctx::make_fcontext(e->starting.top, e->starting.usable, &runner_entry);
    bottom = e->starting.top - e->starting.usable;
    size = e->starting.usable;
  } else {
    target = e->driver;
    bottom = e->driver_bottom;
    size = e->driver_size;
  }
  switch_begin(fake, bottom, size);
  const fctx::transfer_t t = fctx::jump_fcontext(target, e);
  land(e, t, fake ? *fake : nullptr);
}

// The current item waits at a barrier or collective; returns once it has been released and resumed.
void wait_here(executor* e) {
  const std::size_t i = e->current;
  e->items[i].status = item_waiting;
  e->from = from_item;
  e->from_item = i;
  void* fake = nullptr;
  switch_away(e, &fake);
  check_abandoned(e);
}

void release(executor* e, std::size_t first, std::size_t count, std::size_t self) {
  for (std::size_t j = first; j < first + count; ++j)
    if (j != self) e->ready.push_back(static_cast<std::uint32_t>(j));
}

void item_finished(executor* e, std::size_t i) {
  if (race_check_on) e->race.segment_end(i, e->local.data);
  e->items[i].status = item_done;
  ++e->done;
  if (e->wg_arrived > 0)
    divergence("work-item " + std::to_string(i) + " returned while " + std::to_string(e->wg_arrived) + " of " +
               std::to_string(e->n) + " work-items wait at a barrier");
  const std::size_t sg = i >> e->sg_shift;
  ++e->sg_done[sg];
  if (e->sg_arrived[sg] > 0)
    divergence("work-item " + std::to_string(i) + " returned while " + std::to_string(e->sg_arrived[sg]) +
               " work-items of its sub-group wait at a sub-group operation");
}

void run_items(executor* e, const fiber_stack& mine) {
  try {
    while (e->next_start < e->n) {
      check_abandoned(e);
      const std::size_t i = e->next_start++;
      e->items[i].stack = mine;
      e->items[i].status = item_running;
      e->current = i;
      e->req->invoke(*e->req, e->group, i);
      item_finished(e, i);
    }
  } catch (const launch_abandoned&) {
  } catch (...) {
    e->ls->fail(std::current_exception());
  }
}

void runner_entry(fctx::transfer_t t) {
  executor* e = static_cast<executor*>(t.data);
  land(e, t, nullptr);
  const fiber_stack mine = e->starting;
  run_items(e, mine);
  e->from = from_exit;
  e->exiting = mine;
  switch_away(e, nullptr);
  std::abort();  // an ended runner is never resumed
}

void reset_group(executor* e, std::size_t group, std::size_t n) {
  e->group = group;
  e->n = n;
  e->wg_arrived = 0;
  e->wg_kind = nullptr;
  e->done = 0;
  e->next_start = 0;
  e->current = 0;
  e->ready.clear();
  e->ready_head = 0;
  const std::size_t nsg = (n + e->sg_size - 1) >> e->sg_shift;
  std::fill_n(e->sg_arrived.begin(), nsg, 0u);
  std::fill_n(e->sg_done.begin(), nsg, 0u);
  std::fill_n(e->sg_kind.begin(), nsg, nullptr);
  if (e->req->local_bytes) std::memset(e->local.data, 0xFF, e->req->local_bytes);
  e->slm_bytes = 0;
  if (race_check_on) e->race.begin_group(n, e->sg_shift, e->req->local_bytes);
}

void run_group_fibers(executor* e) {
  for (std::size_t i = 0; i < e->n; ++i) e->items[i].status = item_idle;
  // Fibers pass control among themselves; the driver is back once nothing is runnable.
  e->starting = e->stacks.get();
  const fctx::fcontext_t first = fctx::make_fcontext(e->starting.top, e->starting.usable, &runner_entry);
  e->from = from_driver;
  switch_begin(&e->driver_fake, e->starting.top - e->starting.usable, e->starting.usable);
  land(e, fctx::jump_fcontext(first, e), e->driver_fake);
  // Items still waiting can never be released: either an error ended the launch, or they wait at
  // different barriers or collectives.
  std::size_t waiting = 0;
  for (std::size_t i = 0; i < e->n; ++i) waiting += e->items[i].status == item_waiting;
  if (waiting && !e->ls->aborted.load(std::memory_order_relaxed)) {
    e->current = 0;
    e->ls->fail(std::make_exception_ptr(sycl::exception(
        errc::runtime, fault_text(e, "work-group barrier divergence",
                                  std::to_string(waiting) + " of " + std::to_string(e->n) +
                                      " work-items wait at different barriers or collectives"))));
  }
  // Resume each abandoned item once: it unwinds from its barrier (running the destructors of its
  // locals) and its runner ends, handing the stack back.
  for (std::size_t i = 0; i < e->n; ++i) {
    item_rec& it = e->items[i];
    if (it.status != item_waiting) continue;
    it.status = item_running;
    e->current = i;
    e->from = from_driver;
    switch_begin(&e->driver_fake, it.stack.top - it.stack.usable, it.stack.usable);
    land(e, fctx::jump_fcontext(it.ctx, e), e->driver_fake);
  }
}

void run_group(executor* e, std::size_t group) {
  const launch_request& req = *e->req;
  if (req.basic) {
    const std::size_t first = group * req.geo.local_count;
    const std::size_t n = std::min(req.geo.local_count, req.basic_total - first);
    e->group = group;
    e->n = n;
    e->slm_bytes = 0;
    for (std::size_t l = 0; l < n; ++l) {
      e->current = l;
      req.invoke(req, group, l);
    }
    return;
  }
  reset_group(e, group, req.geo.local_count);
  if (e->n == 1) {
    // Every barrier of a lone work-item completes at once: no fiber needed.
    e->items[0].status = item_running;
    req.invoke(req, group, 0);
    item_finished(e, 0);
    return;
  }
  run_group_fibers(e);
}

void participate(launch_state& ls, executor& e) {
  const launch_request& req = ls.req;
  e.ls = &ls;
  e.req = &req;
  if (!req.basic) {
    e.sg_size = req.sub_group_size;
    e.sg_shift = static_cast<unsigned>(__builtin_ctz(req.sub_group_size));
    const std::size_t n = req.geo.local_count;
    const std::size_t nsg = (n + e.sg_size - 1) / e.sg_size;
    if (e.items.size() < n) e.items.resize(n);
    if (e.slots.size() < n) e.slots.resize(n);
    if (e.sg_arrived.size() < nsg) {
      e.sg_arrived.resize(nsg);
      e.sg_done.resize(nsg);
      e.sg_kind.resize(nsg);
    }
    e.local.reserve(std::max<std::size_t>(req.local_bytes, 64));
  }
  executor* const saved = tl_exec;
  tl_exec = &e;
  e.in_kernel = true;
  const std::size_t count = req.geo.group_count;
  try {
    for (;;) {
      const std::size_t first = ls.next.fetch_add(ls.chunk, std::memory_order_relaxed);
      if (first >= count) break;
      const std::size_t last = std::min(count, first + ls.chunk);
      for (std::size_t g = first; g < last; ++g) {
        if (ls.aborted.load(std::memory_order_relaxed)) throw launch_abandoned{};
        run_group(&e, g);
      }
    }
  } catch (const launch_abandoned&) {
  } catch (...) {
    ls.fail(std::current_exception());
  }
  e.in_kernel = false;
  tl_exec = saved;
  e.ls = nullptr;
}

std::size_t setting_threads() {
  static const std::size_t n = [] {
    const char* s = std::getenv("SYCLCPU_THREADS");
    long v = s && *s ? std::strtol(s, nullptr, 10) : 0;
    if (v <= 0) v = static_cast<long>(std::thread::hardware_concurrency());
    return static_cast<std::size_t>(v < 1 ? 1 : v);
  }();
  return n;
}

// Worker threads; the submitting thread takes part in every launch as well.
class worker_pool {
 public:
  explicit worker_pool(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
    for (std::thread& t : threads_) t.detach();
  }
  std::size_t workers() const { return threads_.size(); }

  // False when another thread's launch holds the pool; the caller then runs alone.
  bool run(launch_state& ls, std::size_t helpers) {
    std::unique_lock<std::mutex> owner(launch_mu_, std::try_to_lock);
    if (!owner.owns_lock()) return false;
    current_.store(&ls, std::memory_order_relaxed);
    pending_.store(static_cast<int>(helpers), std::memory_order_relaxed);
    tickets_.store(static_cast<int>(helpers), std::memory_order_release);
    bool wake;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gen_.fetch_add(1, std::memory_order_release);
      wake = sleepers_ > 0;
    }
    if (wake) {
      if (helpers >= threads_.size())
        cv_.notify_all();
      else
        for (std::size_t i = 0; i < helpers; ++i) cv_.notify_one();
    }
    participate(ls, this_thread_executor());
    const int unclaimed = tickets_.exchange(0, std::memory_order_acq_rel);
    if (unclaimed > 0) pending_.fetch_sub(unclaimed, std::memory_order_acq_rel);
    for (int spin = 0; pending_.load(std::memory_order_acquire) > 0; ++spin) {
      if (spin < 2000) {
        SYCLCPU_PAUSE();
        continue;
      }
      std::unique_lock<std::mutex> lk(mu_);
      done_cv_.wait(lk, [this] { return pending_.load(std::memory_order_acquire) <= 0; });
    }
    return true;
  }

 private:
  void loop() {
    std::uint64_t seen = gen_.load(std::memory_order_acquire);
    for (;;) {
      std::uint64_t g = seen;
      for (int spin = 0; spin < 500 && g == seen; ++spin) {
        SYCLCPU_PAUSE();
        g = gen_.load(std::memory_order_acquire);
      }
      if (g == seen) {
        std::unique_lock<std::mutex> lk(mu_);
        ++sleepers_;
        cv_.wait(lk, [&] { return gen_.load(std::memory_order_acquire) != seen; });
        --sleepers_;
        g = gen_.load(std::memory_order_acquire);
      }
      seen = g;
      if (tickets_.fetch_sub(1, std::memory_order_acq_rel) <= 0) continue;
      participate(*current_.load(std::memory_order_acquire), this_thread_executor());
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lk(mu_);
        done_cv_.notify_all();
      }
    }
  }

  std::vector<std::thread> threads_;
  std::mutex launch_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  int sleepers_ = 0;
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<int> tickets_{0};
  std::atomic<int> pending_{0};
  std::atomic<launch_state*> current_{nullptr};
};

worker_pool& pool() {
  // Never destroyed: workers may still sleep on it while the process exits.
  static worker_pool* p = new worker_pool(setting_threads() - 1);
  return *p;
}

[[noreturn]] void refuse(const std::string& what) { throw sycl::exception(errc::nd_range, what); }

std::string extents(const std::size_t* v, int dims) {
  std::string s = "{";
  for (int i = 3 - dims; i < 3; ++i) {
    s += std::to_string(v[i]);
    if (i < 2) s += ", ";
  }
  return s + "}";
}

// Nd-range checks, made before anything runs; fills the derived counts.
void check_geometry(launch_request& req) {
  launch_geometry& g = req.geo;
  auto global = [&] { return extents(g.global, g.dims); };
  auto local = [&] { return extents(g.local, g.dims); };
  if (req.basic) {
    std::size_t total = 1;
    for (int i = 0; i < 3; ++i) {
      if (g.global[i] > int_max) refuse("global range " + global() + " exceeds 2^31 - 1 in a dimension");
      total *= g.global[i];
      if (total > int_max) refuse("global range " + global() + " has more than 2^31 - 1 work-items");
    }
    req.basic_total = total;
    const std::size_t threads = setting_threads();
    std::size_t chunk = (total + threads * 8 - 1) / (threads * 8);
    chunk = std::max<std::size_t>(chunk, 64);
    g.local_count = chunk;
    g.group_count = total ? (total + chunk - 1) / chunk : 0;
    return;
  }
  std::size_t total = 1, local_total = 1, groups = 1;
  for (int i = 0; i < 3; ++i) {
    if (g.global[i] > int_max || g.local[i] > int_max)
      refuse("nd-range " + global() + " / " + local() + " exceeds 2^31 - 1 in a dimension");
    if (g.local[i] == 0) refuse("local range " + local() + " has a zero extent");
    if (g.global[i] % g.local[i] != 0)
      refuse("global range " + global() + " is not a multiple of local range " + local());
    total *= g.global[i];
    local_total *= g.local[i];
    if (total > int_max) refuse("global range " + global() + " has more than 2^31 - 1 work-items");
    if (local_total > int_max) refuse("local range " + local() + " has more than 2^31 - 1 work-items");
    g.groups[i] = g.global[i] / g.local[i];
    groups *= g.groups[i];
  }
  if (local_total > req.max_work_group_size)
    refuse("local range " + local() + " has " + std::to_string(local_total) +
           " work-items, more than the device's maximum work-group size " +
           std::to_string(req.max_work_group_size));
  if (req.sub_group_size != 8 && req.sub_group_size != 16 && req.sub_group_size != 32)
    throw sycl::exception(errc::kernel_not_supported,
                          "required sub-group size " + std::to_string(req.sub_group_size) +
                              " is not one of the device's sub-group sizes 8, 16, 32");
  if (req.local_bytes > req.local_mem_size)
    throw sycl::exception(errc::memory_allocation,
                          "local memory of " + std::to_string(req.local_bytes) + " bytes exceeds the device's " +
                              std::to_string(req.local_mem_size) + " bytes per work-group");
  g.local_count = local_total;
  g.group_count = total ? groups : 0;
}

}  // namespace

void run_launch(const launch_request& request) {
  launch_request req = request;
  check_geometry(req);
  if (req.geo.group_count == 0) return;
  if (in_kernel()) throw sycl::exception(errc::runtime, "submit from inside a running kernel");

  launch_state ls(req);
  const std::size_t threads = setting_threads();
  ls.chunk = std::max<std::size_t>(1, req.geo.group_count / (threads * 8));
  const std::size_t batches = (req.geo.group_count + ls.chunk - 1) / ls.chunk;
  const std::size_t helpers = std::min(batches - 1, threads - 1);
  if (helpers == 0 || !pool().run(ls, helpers)) participate(ls, this_thread_executor());
  if (ls.error) std::rethrow_exception(ls.error);
}

sync_slot* collective_slot() {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("a group operation");
  if (e->req->basic) kernel_fault("group operation in a kernel without work-groups", "");
  return &e->slots[e->current];
}

void collective_wait(sync_scope scope, complete_fn fn) {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("a barrier");
  if (e->req->basic) kernel_fault("barrier in a kernel without work-groups", "");
  check_abandoned(e);
  const std::size_t i = e->current;
  if (race_check_on) e->race.segment_end(i, e->local.data);
  if (scope == sync_scope::work_group) {
    if (e->done > 0)
      divergence("work-item " + std::to_string(i) + " reached a barrier after " + std::to_string(e->done) +
                 " of " + std::to_string(e->n) + " work-items returned");
    if (e->wg_arrived == 0)
      e->wg_kind = fn;
    else if (e->wg_kind != fn)
      divergence("work-items of one work-group meet at different barriers or collectives");
    if (++e->wg_arrived == e->n) {
      e->wg_arrived = 0;
      if (race_check_on) e->race.work_group_synced();
      if (fn) fn(e->slots.data(), e->n);
      release(e, 0, e->n, i);
      return;
    }
  } else {
    const std::size_t sg = i >> e->sg_shift;
    const std::size_t first = sg * e->sg_size;
    const std::size_t count = std::min(e->sg_size, e->n - first);
    if (e->sg_done[sg] > 0)
      divergence("work-item " + std::to_string(i) + " reached a sub-group operation after " +
                 std::to_string(e->sg_done[sg]) + " work-items of its sub-group returned");
    if (e->sg_arrived[sg] == 0)
      e->sg_kind[sg] = fn;
    else if (e->sg_kind[sg] != fn)
      divergence("work-items of one sub-group meet at different sub-group operations");
    if (++e->sg_arrived[sg] == count) {
      e->sg_arrived[sg] = 0;
      if (race_check_on) e->race.sub_group_synced(sg);
      if (fn) fn(e->slots.data() + first, count);
      release(e, first, count, i);
      return;
    }
  }
  wait_here(e);
}

std::byte* local_memory_base() {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("local_accessor access");
  return e->local.data;
}

void local_accessor_fault(std::size_t dim, std::size_t index, std::size_t extent, std::size_t elem_size) {
  kernel_fault("local memory out of range", "index " + std::to_string(index) + " in dimension " +
                                                std::to_string(dim) + " of extent " + std::to_string(extent) +
                                                " (elements of " + std::to_string(elem_size) + " bytes)");
}

[[noreturn]] void throw_outside_kernel(const char* what) {
  throw sycl::exception(errc::invalid, std::string(what) + " outside a running kernel");
}

std::byte* slm_base() {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("shared local memory access");
  return e->slm.data;
}

std::size_t slm_size() {
  executor* e = tl_exec;
  return e && e->in_kernel ? e->slm_bytes : 0;
}

void slm_set_size(std::size_t bytes) {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("slm_init");
  const std::size_t accessors = e->req->local_bytes, device = e->req->local_mem_size;
  if (bytes > device - accessors)
    throw sycl::exception(
        errc::memory_allocation,
        fault_text(e, "shared local memory over capacity",
                   "slm_init of " + std::to_string(bytes) + " bytes beside " + std::to_string(accessors) +
                       " bytes of local_accessor memory exceeds the device's " + std::to_string(device) +
                       " bytes of local memory"));
  if (bytes <= e->slm_bytes) return;
  if (race_check_on) e->race.slm_resized(bytes);
  e->slm.grow(bytes, e->slm_bytes);
  std::memset(e->slm.data + e->slm_bytes, 0xFF, bytes - e->slm_bytes);
  e->slm_bytes = bytes;
}

void work_group_barrier() { collective_wait(sync_scope::work_group, nullptr); }

bool race_check_on = [] {
  const char* s = std::getenv("SYCLCPU_RACECHECK");
  return s && *s && std::strcmp(s, "0") != 0;
}();

void set_race_check(bool on) { race_check_on = on; }

void slm_race_access(std::uint32_t offset, std::size_t bytes, bool write) {
  executor* e = tl_exec;
  if (e && e->in_kernel && !e->req->basic) e->race.slm_access(e->current, offset, bytes, write);
}

void local_race_touch(const void* element, std::size_t bytes) {
  executor* e = tl_exec;
  if (!e || !e->in_kernel || e->req->basic) return;
  const std::size_t offset = static_cast<std::size_t>(static_cast<const std::byte*>(element) - e->local.data);
  e->race.local_touch(e->current, offset, bytes, e->local.data);
}

void group_fault(const char* kind, const std::string& detail) {
  const executor* e = tl_exec;
  throw sycl::exception(errc::runtime, fault_text(e, kind, detail, false));
}

bool in_kernel() {
  const executor* e = tl_exec;
  return e && e->in_kernel;
}

void kernel_fault(const char* kind, const std::string& detail) {
  const executor* e = tl_exec;
  if (!e || !e->in_kernel)
    throw sycl::exception(errc::runtime, std::string(kind) + " outside a kernel" +
                                             (detail.empty() ? std::string() : ": " + detail));
  throw sycl::exception(errc::runtime, fault_text(e, kind, detail));
}

}  // namespace detail

void handler::launch(detail::launch_request& req) {
  if (launched_)
    throw sycl::exception(errc::invalid, "a command group may hold only one kernel launch");
  launched_ = true;
  req.local_bytes = local_bytes_;
  detail::device_launch_limits(device_, &req.max_work_group_size, &req.local_mem_size);
  detail::run_launch(req);
}

}  // namespace _V1
}  // namespace sycl
