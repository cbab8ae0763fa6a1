// Launch execution: work-groups spread over a worker pool, work-items of a group run as fibers on
// one worker, barriers and collectives that switch fibers, and the faults that end a launch.
//
// Work-items start lazily: a "runner" fiber runs items one after the other on its stack. When an
// item has to wait at a barrier or collective, its frames stay on that stack and the next item
// starts on a fresh runner. So a kernel that never synchronises costs one switch per work-group,
// and stacks are only needed for items that are waiting. The last item to arrive at a barrier or
// collective completes it for all (a collective's results are computed there, in one round) and
// goes on without a switch; the others become runnable in local-id order. A waiting item switches
// straight to the next runnable one: a released item, else a fresh runner, else the driver (the
// thread's own stack), which only sees the end of the work-group or a fault.
//
// The scheduling decisions each have one home: which item starts next (`next_to_start`), in which
// order released items resume (`release`), and what happens when a round completes
// (`complete_round`).
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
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
  schedule sched;
  std::size_t chunk = 1;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> aborted{false};
  std::mutex mu;
  std::exception_ptr error;
  // Set while sleeping helpers would have to be woken: the submitter wakes as many as the work left
  // repays (see consider_waking), between its chunks.
  void (*wake_helpers)(std::size_t count) = nullptr;
  std::chrono::steady_clock::time_point start;

  void fail(std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu);
    if (!error) error = e;
    aborted.store(true, std::memory_order_relaxed);
  }
};

// A started item that is not done is running or suspended (waiting, or released and not resumed yet).
enum item_status : unsigned char { item_idle, item_started, item_done };

struct item_rec {
  fiber_context ctx = nullptr;          // where a waiting item resumes
  const fiber_stack* stack = nullptr;   // the stack its frames live on (its runner's)
  item_status status = item_idle;
};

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

// Everything a thread needs to run work-groups; one per thread, reused across launches, so a
// launch allocates nothing once its sizes have been seen.
struct executor {
  stack_pool stacks;
  launch_state* ls = nullptr;
  const launch_request* req = nullptr;
  bool in_kernel = false;
  bool has_groups = false;  // an nd-range launch: barriers and collectives are allowed

  // The work-group being run.
  std::size_t group = 0;
  std::uint32_t n = 0;  // work-items in it
  std::uint32_t sg_size = 32;
  unsigned sg_shift = 5;  // sub-group sizes are powers of two
  std::vector<item_rec> items;
  std::vector<sync_slot> slots;
  std::vector<std::uint32_t> sg_arrived;
  std::vector<std::uint32_t> sg_done;
  std::vector<complete_fn> sg_kind;
  std::uint32_t wg_arrived = 0;
  complete_fn wg_kind = nullptr;
  std::uint32_t done = 0;
  std::uint32_t next_start = 0;
  std::uint32_t current = 0;
  // Released items in the order they resume, with their contexts: a ring of a power of two >= n
  // entries (an item is in it at most once), with free-running positions.
  struct ready_entry {
    fiber_context ctx;
    std::uint32_t item;
  };
  std::vector<ready_entry> ready;
  std::uint32_t ready_mask = 0;
  std::uint32_t ready_head = 0;
  std::uint32_t ready_tail = 0;
  // Outside the forward schedule: the start order of the group's items and the random state of
  // its shuffles.
  schedule sched;
  std::vector<std::uint32_t> start_order;
  std::uint64_t shuffle_state = 0;

  // The driver: the thread's own context, resumed when no work-item can run.
  fiber_context driver = nullptr;
  fiber_stack starting;             // stack of the runner being started
  fiber_context ended = nullptr;    // where a runner that ends saves its (dead) context
  bool from_driver = false;         // the context being left is the driver (sanitizer bookkeeping)
  bool unwinding = false;           // the driver resumes abandoned items so that they unwind
  void* driver_fake = nullptr;
  const void* driver_bottom = nullptr;
  std::size_t driver_size = 0;

  aligned_buffer local;
  aligned_buffer slm;
  race_shadow race;  // used only while the race checker is on
};

}  // namespace

__thread kernel_view tl_kernel_view __attribute__((tls_model("initial-exec"))) = {nullptr, nullptr, nullptr, 0};

namespace {

// Initial-exec: read at every barrier; one pointer of static TLS.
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
  if (it.status != item_started || !it.stack || !is_overflow_below(it.stack->bottom(), addr, sp)) return false;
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
schedule& schedule_setting() {
  static schedule s = [] {
    schedule r;
    const char* v = std::getenv("SYCLCPU_SCHEDULE");
    const std::string text = v ? v : "";
    if (text.empty() || text == "forward") return r;
    if (text == "reverse") {
      r.kind = schedule_kind::reverse;
      return r;
    }
    if (text.compare(0, 7, "shuffle") == 0 && (text.size() == 7 || text[7] == ':')) {
      r.kind = schedule_kind::shuffle;
      char* end = nullptr;
      r.seed = text.size() > 8 ? std::strtoull(text.c_str() + 8, &end, 0) : 0;
      if (text.size() <= 8 || (end && *end)) r.seed = static_cast<std::uint64_t>(std::random_device{}());
      return r;
    }
    throw sycl::exception(errc::invalid, "SYCLCPU_SCHEDULE=" + text + " is not forward, reverse or shuffle[:seed]");
  }();
  return s;
}

std::uint64_t mix64(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Puts `count` ids in the schedule's order: descending, or shuffled (Fisher-Yates from the group's
// random state).
void schedule_order(executor* e, std::uint32_t* ids, std::uint32_t count) {
  if (e->sched.kind == schedule_kind::reverse) {
    std::reverse(ids, ids + count);
    return;
  }
  for (std::uint32_t k = count; k > 1; --k) {
    e->shuffle_state = mix64(e->shuffle_state);
    std::swap(ids[k - 1], ids[e->shuffle_state % k]);
  }
}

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
  if (e->sched.kind == schedule_kind::shuffle) s += "; SYCLCPU_SCHEDULE=shuffle:" + std::to_string(e->sched.seed);
  return s + ")";
}

[[noreturn]] void divergence(const std::string& detail) {
  kernel_fault("work-group barrier divergence", detail);
}

void check_abandoned(const executor* e) {
  if (e->ls->aborted.load(std::memory_order_relaxed)) throw launch_abandoned{};
}

void runner_entry(void* arg);

// Sanitizer bookkeeping on arrival on a stack; learns the driver's stack when it was left.
inline void landed(executor* e, void* fake) {
#if defined(SYCLCPU_ASAN)
  if (e->from_driver) {
    e->from_driver = false;
    switch_end(fake, &e->driver_bottom, &e->driver_size);
    return;
  }
#endif
  switch_end(fake, nullptr, nullptr);
  (void)e;
}

// The item that starts next (in local-id order, or the schedule's), or n when all have started.
inline std::uint32_t next_to_start(executor* e) {
  if (e->next_start >= e->n) return e->n;
  const std::uint32_t k = e->next_start++;
  return e->sched.kind == schedule_kind::forward ? k : e->start_order[k];
}
inline bool items_left_to_start(const executor* e) { return e->next_start < e->n; }

// Outside forward: the whole round, `self` included, queues in the schedule's order. `self` has no
// saved context yet (null in the ring: it is read when it resumes). True when it must wait its turn.
__attribute__((noinline)) bool release_scheduled(executor* e, std::uint32_t first, std::uint32_t count,
                                                 std::uint32_t self) {
  std::uint32_t* order = e->start_order.data() + e->n;  // scratch behind the start order
  for (std::uint32_t j = 0; j < count; ++j) order[j] = first + j;
  schedule_order(e, order, count);
  const bool own_turn_first = order[0] == self;  // then it goes on without a switch
  executor::ready_entry* ring = e->ready.data();
  std::uint32_t tail = e->ready_tail;
  for (std::uint32_t j = own_turn_first ? 1 : 0; j < count; ++j)
    ring[tail++ & e->ready_mask] = {order[j] == self ? nullptr : e->items[order[j]].ctx, order[j]};
  e->ready_tail = tail;
  return !own_turn_first;
}

// Makes the items [first, first + count) other than `self` runnable: they resume in local-id order
// (or the schedule's). True when `self` must wait for its turn (never in forward order).
inline bool release(executor* e, std::uint32_t first, std::uint32_t count, std::uint32_t self) {
  if (__builtin_expect(e->sched.kind != schedule_kind::forward, 0)) return release_scheduled(e, first, count, self);
  executor::ready_entry* ring = e->ready.data();
  const item_rec* items = e->items.data();
  const std::uint32_t mask = e->ready_mask;
  std::uint32_t tail = e->ready_tail;
  for (std::uint32_t j = first; j < self; ++j) ring[tail++ & mask] = {items[j].ctx, j};
  for (std::uint32_t j = self + 1; j < first + count; ++j) ring[tail++ & mask] = {items[j].ctx, j};
  e->ready_tail = tail;
  return false;
}

// When the released items have run out: a fresh runner starts the items not started yet, else
// the driver resumes. Returns when *save is resumed.
__attribute__((noinline)) void start_or_drive(executor* e, fiber_context* save, void** fake) {
  if (!e->ls->aborted.load(std::memory_order_relaxed) && items_left_to_start(e)) {
    e->starting = e->stacks.get();
    switch_begin(fake, e->starting.bottom(), e->starting.usable);
    fiber_start(save, e->starting, &runner_entry, e);
  } else {
    switch_begin(fake, e->driver_bottom, e->driver_size);
    fiber_switch(save, e->driver);
  }
  landed(e, fake ? *fake : nullptr);
}

// Leaves the running context, saving it in *save, for the next one that can run: a released item,
// a fresh runner for the items not started yet, or the driver when there is neither or the launch
// was abandoned. Returns when *save is resumed (never for a runner that ends; `fake` is null then).
inline void resume_next(executor* e, fiber_context* save, void** fake) {
  if (e->ready_head == e->ready_tail || e->ls->aborted.load(std::memory_order_relaxed)) {
    start_or_drive(e, save, fake);
    return;
  }
  const executor::ready_entry r = e->ready[e->ready_head++ & e->ready_mask];
  // The item after this one resumes on a stack of its own: its saved registers and the frame
  // above them are fetched while this one runs.
  if (e->ready_head != e->ready_tail) {
    const char* next = static_cast<const char*>(e->ready[e->ready_head & e->ready_mask].ctx);
    __builtin_prefetch(next);
    __builtin_prefetch(next + 64);
  }
  e->current = r.item;
  tl_kernel_view.slot = e->slots.data() + r.item;
  const fiber_stack* stack = e->items[r.item].stack;
  switch_begin(fake, stack->bottom(), stack->usable);
  fiber_switch(save, r.ctx ? r.ctx : e->items[r.item].ctx);
  landed(e, fake ? *fake : nullptr);
}

// The current item waits at a barrier or collective; returns once it has been released and resumed.
void wait_here(executor* e) {
  void* fake = nullptr;
  resume_next(e, &e->items[e->current].ctx, &fake);
  if (__builtin_expect(e->unwinding, 0)) throw launch_abandoned{};
}

// The last participant of a round has arrived: compute the collective's results for all of them
// and make the others runnable. True when it must wait for its own turn (outside forward order).
inline bool complete_round(executor* e, std::uint32_t first, std::uint32_t count, complete_fn fn) {
  if (fn) fn(e->slots.data() + first, count);
  return release(e, first, count, e->current);
}

void item_finished(executor* e, std::uint32_t i) {
  if (race_check_on) e->race.segment_end(i, e->local.data);
  e->items[i].status = item_done;
  ++e->done;
  if (e->wg_arrived > 0)
    divergence("work-item " + std::to_string(i) + " returned while " + std::to_string(e->wg_arrived) + " of " +
               std::to_string(e->n) + " work-items wait at a barrier");
  const std::uint32_t sg = i >> e->sg_shift;
  ++e->sg_done[sg];
  if (e->sg_arrived[sg] > 0)
    divergence("work-item " + std::to_string(i) + " returned while " + std::to_string(e->sg_arrived[sg]) +
               " work-items of its sub-group wait at a sub-group operation");
}

// A runner's loop: starts items one after the other on this stack until none is left. An item
// that ends with an exception is done as well: its frames are gone.
void run_items(executor* e, const fiber_stack& mine) {
  std::uint32_t i = e->n;  // the item on this stack
  try {
    while (items_left_to_start(e)) {
      check_abandoned(e);
      i = next_to_start(e);
      item_rec& it = e->items[i];
      it.stack = &mine;
      it.status = item_started;
      e->current = i;
      tl_kernel_view.slot = e->slots.data() + i;
      e->req->invoke(*e->req, e->group, i);
      item_finished(e, i);
      i = e->n;
    }
  } catch (const launch_abandoned&) {
    if (i < e->n) e->items[i].status = item_done;
  } catch (...) {
    if (i < e->n) e->items[i].status = item_done;
    e->ls->fail(std::current_exception());
  }
}

void runner_entry(void* arg) {
  executor* e = static_cast<executor*>(arg);
  landed(e, nullptr);
  const fiber_stack mine = e->starting;
  run_items(e, mine);
  // Every item has started: this stack is free once left (nothing takes a stack from the pool
  // before the switch away completes).
  e->stacks.put(mine);
  resume_next(e, &e->ended, nullptr);
  std::abort();  // an ended runner is never resumed
}

void reset_group(executor* e, std::size_t group, std::uint32_t n) {
  e->group = group;
  e->n = n;
  e->wg_arrived = 0;
  e->wg_kind = nullptr;
  e->done = 0;
  e->next_start = 0;
  e->current = 0;
  e->ready_head = 0;
  e->ready_tail = 0;
  const std::uint32_t nsg = (n + e->sg_size - 1) >> e->sg_shift;
  std::fill_n(e->sg_arrived.begin(), nsg, 0u);
  std::fill_n(e->sg_done.begin(), nsg, 0u);
  std::fill_n(e->sg_kind.begin(), nsg, nullptr);
  if (e->req->local_bytes) std::memset(e->local.data, 0xFF, e->req->local_bytes);
  tl_kernel_view.slm_bytes = 0;
  if (race_check_on) e->race.begin_group(n, e->sg_shift, e->req->local_bytes);
  if (e->sched.kind != schedule_kind::forward) {
    // Reproducible per kernel and work-group, whatever ran before. Twice n: the start order, then
    // scratch for the release order.
    std::uint64_t h = e->sched.seed;
    for (const char* c = e->req->name; c && *c; ++c) h = mix64(h ^ static_cast<unsigned char>(*c));
    e->shuffle_state = mix64(h ^ group);
    e->start_order.resize(2 * std::size_t(n));
    for (std::uint32_t i = 0; i < n; ++i) e->start_order[i] = i;
    schedule_order(e, e->start_order.data(), n);
  }
}

// The driver starts the first runner, or resumes an abandoned item, and returns when no item can
// run.
void drive_start(executor* e) {
  e->from_driver = true;
  e->starting = e->stacks.get();
  switch_begin(&e->driver_fake, e->starting.bottom(), e->starting.usable);
  fiber_start(&e->driver, e->starting, &runner_entry, e);
  switch_end(e->driver_fake, nullptr, nullptr);
}
void drive_resume(executor* e, const item_rec& it) {
  e->from_driver = true;
  switch_begin(&e->driver_fake, it.stack->bottom(), it.stack->usable);
  fiber_switch(&e->driver, it.ctx);
  switch_end(e->driver_fake, nullptr, nullptr);
}

void run_group_fibers(executor* e) {
  for (std::uint32_t i = 0; i < e->n; ++i) e->items[i].status = item_idle;
  // Fibers pass control among themselves; the driver is back once nothing is runnable.
  drive_start(e);
  // Items still waiting can never be released: either an error ended the launch, or they wait at
  // different barriers or collectives.
  std::uint32_t waiting = 0;
  for (std::uint32_t i = 0; i < e->n; ++i) waiting += e->items[i].status == item_started;
  if (waiting && !e->ls->aborted.load(std::memory_order_relaxed)) {
    e->current = 0;
    e->ls->fail(std::make_exception_ptr(sycl::exception(
        errc::runtime, fault_text(e, "work-group barrier divergence",
                                  std::to_string(waiting) + " of " + std::to_string(e->n) +
                                      " work-items wait at different barriers or collectives"))));
  }
  // Resume each abandoned item once: it unwinds from its barrier (running the destructors of its
  // locals) and its runner ends, handing the stack back.
  e->unwinding = true;
  for (std::uint32_t i = 0; i < e->n; ++i) {
    item_rec& it = e->items[i];
    if (it.status != item_started) continue;
    e->current = i;
    tl_kernel_view.slot = e->slots.data() + i;
    drive_resume(e, it);
  }
  e->unwinding = false;
}

void run_group(executor* e, std::size_t group) {
  const launch_request& req = *e->req;
  if (req.basic) {
    const std::size_t first = group * req.geo.local_count;
    const std::size_t n = std::min(req.geo.local_count, req.basic_total - first);
    e->group = group;
    e->n = static_cast<std::uint32_t>(n);
    tl_kernel_view.slm_bytes = 0;
    for (std::size_t l = 0; l < n; ++l) {
      e->current = static_cast<std::uint32_t>(l);
      req.invoke(req, group, l);
    }
    return;
  }
  reset_group(e, group, static_cast<std::uint32_t>(req.geo.local_count));
  if (e->n == 1) {
    // Every barrier of a lone work-item completes at once: no fiber needed.
    e->items[0].status = item_started;
    e->current = 0;
    tl_kernel_view.slot = e->slots.data();
    req.invoke(req, group, 0);
    item_finished(e, 0);
    return;
  }
  run_group_fibers(e);
}

// The submitter, after running `mine` work-groups: wakes sleeping helpers once the work-groups not
// taken yet would keep it busy for several wake-ups. Each woken helper costs the submitter a system
// call and the launch its wake-up latency (the launch ends only when every helper that took part has
// left it), so it wakes one helper per WAKE_SHARE of the work left and none for less.
void consider_waking(launch_state& ls, std::size_t mine, std::size_t count) {
  constexpr std::chrono::microseconds wake_cost(50);
  constexpr long WAKE_SHARE = 4;  // wake-ups of work left per helper woken
  const std::size_t taken = std::min(count, ls.next.load(std::memory_order_relaxed));
  const auto left = (std::chrono::steady_clock::now() - ls.start) * static_cast<long>(count - taken) /
                    static_cast<long>(mine);
  const long helpers = left / (wake_cost * WAKE_SHARE);
  if (helpers >= 1) {
    void (*wake)(std::size_t) = ls.wake_helpers;
    ls.wake_helpers = nullptr;
    wake(static_cast<std::size_t>(helpers));
  }
}

// Work-items of a launch's work-groups are fibers, each holding a stack while it waits; work-groups
// of one work-item run without (every barrier completes at once), as do basic launches.
bool runs_on_fibers(const launch_request& req) { return !req.basic && req.geo.local_count > 1; }

// Whether work-groups of the launch are left for a helper that has taken none yet.
bool groups_left(const launch_state& ls) {
  return !ls.aborted.load(std::memory_order_relaxed) &&
         ls.next.load(std::memory_order_relaxed) < ls.req.geo.group_count;
}

// Sizes the thread's executor for the launch's work-groups (may throw std::bad_alloc).
void fit_executor(executor& e, const launch_request& req) {
  if (req.basic) return;
  const std::size_t n = req.geo.local_count;
  const std::size_t nsg = (n + req.sub_group_size - 1) / req.sub_group_size;
  if (e.items.size() < n) e.items.resize(n);
  if (e.ready.size() < n) {
    std::size_t ring = 1;
    while (ring < n) ring *= 2;
    e.ready.resize(ring);
    e.ready_mask = static_cast<std::uint32_t>(ring - 1);
  }
  if (e.slots.size() < n) e.slots.resize(n);
  if (e.sg_arrived.size() < nsg) {
    e.sg_arrived.resize(nsg);
    e.sg_done.resize(nsg);
    e.sg_kind.resize(nsg);
  }
  e.local.reserve(std::max<std::size_t>(req.local_bytes, 64));
}

// Runs work-groups of the launch on this thread, whose executor fits the launch and whose pool
// holds a stack for each work-item of a work-group: all of them when it runs alone (no shared
// counter), else chunks taken from the launch's counter until none is left.
void participate(launch_state& ls, executor& e, bool alone, const executor* submitter = nullptr) {
  const launch_request& req = ls.req;
  e.ls = &ls;
  e.req = &req;
  e.sched = ls.sched;
  e.has_groups = !req.basic;
  if (!req.basic) {
    e.sg_size = req.sub_group_size;
    e.sg_shift = static_cast<unsigned>(__builtin_ctz(req.sub_group_size));
  }
  executor* const saved = tl_exec;
  const kernel_view saved_view = tl_kernel_view;
  tl_exec = &e;
  tl_kernel_view = kernel_view{nullptr, req.basic ? nullptr : e.local.data, e.slm.data, 0};
  e.in_kernel = true;
  const std::size_t count = req.geo.group_count;
  try {
    if (alone) {
      for (std::size_t g = 0; g < count; ++g) {
        if (ls.aborted.load(std::memory_order_relaxed)) throw launch_abandoned{};
        run_group(&e, g);
      }
    } else {
      std::size_t mine = 0;  // work-groups this thread has run
      for (;;) {
        const std::size_t first = ls.next.fetch_add(ls.chunk, std::memory_order_relaxed);
        if (first >= count) break;
        const std::size_t last = std::min(count, first + ls.chunk);
        for (std::size_t g = first; g < last; ++g) {
          if (ls.aborted.load(std::memory_order_relaxed)) throw launch_abandoned{};
          run_group(&e, g);
        }
        mine += last - first;
        if (&e == submitter && ls.wake_helpers) consider_waking(ls, mine, count);
      }
    }
  } catch (const launch_abandoned&) {
  } catch (...) {
    ls.fail(std::current_exception());
  }
  e.in_kernel = false;
  e.has_groups = false;
  tl_exec = saved;
  tl_kernel_view = saved_view;
  e.ls = nullptr;
}

// A helper's part in a launch. It takes part only when work-groups are left and it can have what
// they need now: an executor that fits them and, for fiber launches, a stack per work-item (else
// it sits the launch out and the others run its work-groups). Never throws.
void help(launch_state& ls, executor& e) noexcept {
  if (!groups_left(ls)) return;
  try {
    fit_executor(e, ls.req);
  } catch (...) {
    return;
  }
  if (!runs_on_fibers(ls.req)) {
    participate(ls, e, false);
    return;
  }
  bool ready = false;
  try {
    ready = e.stacks.reserve(ls.req.geo.local_count);
  } catch (...) {
  }
  if (ready) participate(ls, e, false);
  e.stacks.park();
}

// The submitting thread's own stacks and executor, had before the launch is offered to anyone:
// a launch that cannot have them fails before anything runs. Parked again when the launch ends.
class submitter_ready {
 public:
  submitter_ready(executor& e, const launch_request& req) : e_(e), fibers_(runs_on_fibers(req)) {
    try {
      if (fibers_) e.stacks.reserve(req.geo.local_count, true);
      fit_executor(e, req);
    } catch (...) {
      if (fibers_) e.stacks.park();
      throw;
    }
  }
  ~submitter_ready() {
    if (fibers_) e_.stacks.park();
  }
  submitter_ready(const submitter_ready&) = delete;
  submitter_ready& operator=(const submitter_ready&) = delete;

 private:
  executor& e_;
  bool fibers_;
};

}  // namespace

std::size_t usable_cpus() {
  // The affinity mask, in a set as large as the kernel's (EINVAL: too small for it).
  for (std::size_t cpus = 1024; cpus <= (std::size_t(1) << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, bytes, set);
    const int err = errno;
    const int n = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (n > 0) return static_cast<std::size_t>(n);
    if (got == 0 || err != EINVAL) break;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {

std::size_t default_threads() {
  static const std::size_t n = [] {
    const char* s = std::getenv("SYCLCPU_THREADS");
    long v = s && *s ? std::strtol(s, nullptr, 10) : 0;
    if (v <= 0) v = static_cast<long>(usable_cpus());
    return static_cast<std::size_t>(v < 1 ? 1 : v);
  }();
  return n;
}

std::atomic<std::size_t> thread_override{0};  // set_thread_count; 0 keeps the default

#if defined(__x86_64__) || defined(__i386__)
inline void cpu_relax() { __builtin_ia32_pause(); }
#else
inline void cpu_relax() {}
#endif

// Worker threads; the submitting thread takes part in every launch as well. A launch offers
// tickets to as many helpers as it has batches of work-groups beyond its own; a helper that wakes
// after the submitter has run out of work finds no ticket, so a late or descheduled helper never
// holds a launch up. Idle helpers spin briefly (launches come in bursts) and then sleep; rest()
// sends spinning helpers to sleep at once, when the thread knows that other work (the tensor
// library's own operators) is about to take the cores.
class worker_pool;
worker_pool& pool();

class worker_pool {
 public:
  // False when another thread's launch holds the pool; the caller then runs alone.
  // Throws, before the launch is offered, when a helper it needs cannot be started.
  bool run(launch_state& ls, executor& self, std::size_t helpers) {
    std::unique_lock<std::mutex> owner(launch_mu_, std::try_to_lock);
    if (!owner.owns_lock()) return false;
    while (threads_ < helpers) start_thread(helpers);
    current_.store(&ls, std::memory_order_relaxed);
    pending_.store(static_cast<int>(helpers), std::memory_order_relaxed);
    tickets_.store(static_cast<int>(helpers), std::memory_order_release);
    helpers_ = helpers;
    bool sleeping;
    {
      std::lock_guard<std::mutex> lk(mu_);
      gen_.fetch_add(1, std::memory_order_release);
      sleeping = sleepers_ > 0;
    }
    // Spinning helpers take their tickets at once; sleeping ones are woken only for enough work.
    if (sleeping) {
      ls.start = std::chrono::steady_clock::now();
      ls.wake_helpers = [](std::size_t count) { pool().wake(count); };
    }
    participate(ls, self, false, &self);
    const int unclaimed = tickets_.exchange(0, std::memory_order_acq_rel);
    if (unclaimed > 0) pending_.fetch_sub(unclaimed, std::memory_order_acq_rel);
    for (int spin = 0; pending_.load(std::memory_order_acquire) > 0; ++spin) {
      if (spin < 2000) {
        cpu_relax();
        continue;
      }
      std::unique_lock<std::mutex> lk(mu_);
      done_cv_.wait(lk, [this] { return pending_.load(std::memory_order_acquire) <= 0; });
    }
    return true;
  }

  void rest() { rest_.fetch_add(1, std::memory_order_relaxed); }

  // Starts helpers up to `helpers` (they sleep until a launch wants them); throws when one cannot be
  // started (those started before it stay).
  void prepare(std::size_t helpers) {
    std::lock_guard<std::mutex> owner(launch_mu_);
    while (threads_ < helpers) start_thread(helpers);
  }

  // Wakes up to `count` sleeping helpers for the running launch.
  void wake(std::size_t count) {
    const std::size_t n = std::min(count, helpers_);
    if (n >= threads_)
      cv_.notify_all();
    else
      for (std::size_t i = 0; i < n; ++i) cv_.notify_one();
  }

 private:
  // About 30 microseconds of pause instructions (some 30 ns each on current cores).
  static constexpr int idle_spins = 1000;

  // Stacks each new helper maps before it first waits: enough for work-groups of this many
  // work-items that wait at barriers.
  static constexpr std::size_t helper_stacks = 64;

  // A helper's own stack. Kernels run on it for work-groups of one work-item and for basic
  // launches, so it needs what a work-item's stack needs and the driver's frames above it; the C
  // library's default (8 MiB) would take address space that a limit on it leaves scarce.
  static std::size_t helper_stack_size() {
    constexpr std::size_t at_least = 1 << 20;
    return std::max(at_least, 4 * work_item_stack_size());
  }

  // Starts helper threads_ + 1 of the `wanted` helpers (launch_mu_ held).
  void start_thread(std::size_t wanted) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
      err = pthread_attr_setstacksize(&attr, helper_stack_size());
      pthread_t t;
      if (err == 0) err = pthread_create(&t, &attr, &helper_main, this);
      if (err == 0) pthread_detach(t);
      pthread_attr_destroy(&attr);
    }
    if (err != 0) throw sycl::exception(errc::runtime, thread_start_failure(threads_ + 1, wanted, err));
    ++threads_;
  }

  static std::string thread_start_failure(std::size_t which, std::size_t wanted, int err) {
    auto limit = [](int resource, std::size_t unit, const char* unit_name) {
      rlimit r{};
      if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::string("unlimited");
      return std::to_string(static_cast<std::size_t>(r.rlim_cur) / unit) + unit_name;
    };
    return "cannot start worker thread " + std::to_string(which) + " of " + std::to_string(wanted) +
           " (kernels run on " + std::to_string(wanted + 1) + " threads: the submitting thread and " +
           std::to_string(wanted) + " workers): " + std::strerror(err) +
           "; the process may be at its user's or container's limit of threads (ulimit -u: " +
           limit(RLIMIT_NPROC, 1, "") + ") or at its address-space limit, from which each worker's own stack takes " +
           std::to_string(helper_stack_size() >> 10) + " KiB (ulimit -v: " + limit(RLIMIT_AS, 1024, " KiB") +
           "); set SYCLCPU_THREADS=" + std::to_string(which) + " or fewer, or raise the limit";
  }

  static void* helper_main(void* self) {
    worker_pool& p = *static_cast<worker_pool*>(self);
    executor* e = own_executor();
    if (e) e->stacks.prepare(helper_stacks);
    p.loop(e);
    return nullptr;
  }

  // The thread's executor; null when it cannot be made now (a helper without one sits launches out).
  static executor* own_executor() noexcept {
    try {
      return &this_thread_executor();
    } catch (...) {
      return nullptr;
    }
  }

  void loop(executor* e) {
    std::uint64_t seen = gen_.load(std::memory_order_acquire);
    for (;;) {
      std::uint64_t g = seen;
      const std::uint64_t rest = rest_.load(std::memory_order_relaxed);
      for (int spin = 0; spin < idle_spins && g == seen; ++spin) {
        cpu_relax();
        g = gen_.load(std::memory_order_acquire);
        if (rest_.load(std::memory_order_relaxed) != rest) break;
      }
      if (g == seen) {
        std::unique_lock<std::mutex> lk(mu_);
        ++sleepers_;
        cv_.wait(lk, [&] { return gen_.load(std::memory_order_acquire) != seen; });
        --sleepers_;
        g = gen_.load(std::memory_order_acquire);
      }
      seen = g;
      if (!e && !(e = own_executor())) continue;
      if (tickets_.fetch_sub(1, std::memory_order_acq_rel) <= 0) continue;
      help(*current_.load(std::memory_order_acquire), *e);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lk(mu_);
        done_cv_.notify_all();
      }
    }
  }

  std::size_t threads_ = 0;  // guarded by launch_mu_, as helpers_
  std::size_t helpers_ = 0;
  std::mutex launch_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  int sleepers_ = 0;
  std::atomic<std::uint64_t> gen_{0};
  std::atomic<std::uint64_t> rest_{0};
  std::atomic<int> tickets_{0};
  std::atomic<int> pending_{0};
  std::atomic<launch_state*> current_{nullptr};
};

worker_pool& pool() {
  // Never destroyed: workers may still sleep on it while the process exits.
  static worker_pool* p = new worker_pool();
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
    const std::size_t threads = thread_count();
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

  if (runs_on_fibers(req)) check_stack_budget(req.geo.local_count);

  launch_state ls(req);
  ls.sched = schedule_setting();  // an unknown setting throws here, before anything runs
  executor& self = this_thread_executor();
  const submitter_ready ready(self, req);
  const std::size_t threads = thread_count();
  ls.chunk = std::max<std::size_t>(1, req.geo.group_count / (threads * 8));
  const std::size_t batches = (req.geo.group_count + ls.chunk - 1) / ls.chunk;
  const std::size_t helpers = std::min(batches, threads) - 1;
  if (helpers == 0 || !pool().run(ls, self, helpers)) participate(ls, self, true);
  if (ls.error) std::rethrow_exception(ls.error);
}

std::size_t thread_count() {
  const std::size_t n = thread_override.load(std::memory_order_relaxed);
  return n ? n : default_threads();
}

void set_thread_count(std::size_t n) {
  const std::size_t before = thread_override.exchange(n, std::memory_order_relaxed);
  try {
    start_workers();
  } catch (...) {
    thread_override.store(before, std::memory_order_relaxed);  // a refused count changes nothing
    throw;
  }
}

void rest_workers() { pool().rest(); }

void start_workers() {
  const std::size_t n = thread_count();
  if (n > 1) pool().prepare(n - 1);
}

[[noreturn]] void no_group_operation(const executor* e, const char* what, const char* fault) {
  if (!e || !e->in_kernel) throw_outside_kernel(what);
  kernel_fault(fault, "");
}

void no_collective_here() {
  no_group_operation(tl_exec, "a group operation", "group operation in a kernel without work-groups");
}

// The faults a barrier or collective detects, out of line so that the arrival path stays small.
[[noreturn]] __attribute__((noinline, cold)) void arrival_after_return(const executor* e, bool sub_group,
                                                                        std::uint32_t returned) {
  if (sub_group)
    divergence("work-item " + std::to_string(e->current) + " reached a sub-group operation after " +
               std::to_string(returned) + " work-items of its sub-group returned");
  divergence("work-item " + std::to_string(e->current) + " reached a barrier after " + std::to_string(returned) +
             " of " + std::to_string(e->n) + " work-items returned");
}
[[noreturn]] __attribute__((noinline, cold)) void different_operations(bool sub_group) {
  if (sub_group) divergence("work-items of one sub-group meet at different sub-group operations");
  divergence("work-items of one work-group meet at different barriers or collectives");
}

void collective_wait(sync_scope scope, complete_fn fn) {
  executor* e = tl_exec;
  if (__builtin_expect(!e || !e->has_groups, 0))
    no_group_operation(e, "a barrier", "barrier in a kernel without work-groups");
  if (race_check_on) e->race.segment_end(e->current, e->local.data);
  const bool sub_group = scope == sync_scope::sub_group;
  std::uint32_t first = 0, count = e->n, returned = e->done;
  std::uint32_t* arrived = &e->wg_arrived;
  complete_fn* kind = &e->wg_kind;
  if (sub_group) {
    const std::uint32_t sg = e->current >> e->sg_shift;
    first = sg << e->sg_shift;
    count = std::min(e->sg_size, e->n - first);
    returned = e->sg_done[sg];
    arrived = &e->sg_arrived[sg];
    kind = &e->sg_kind[sg];
  }
  if (__builtin_expect(returned > 0, 0)) arrival_after_return(e, sub_group, returned);
  if (*arrived == 0)
    *kind = fn;
  else if (__builtin_expect(*kind != fn, 0))
    different_operations(sub_group);
  if (++*arrived == count) {
    *arrived = 0;
    if (race_check_on) sub_group ? e->race.sub_group_synced(e->current >> e->sg_shift) : e->race.work_group_synced();
    if (!complete_round(e, first, count, fn)) return;
  }
  wait_here(e);
}

void local_accessor_fault(std::size_t dim, std::size_t index, std::size_t extent, std::size_t elem_size) {
  kernel_fault("local memory out of range", "index " + std::to_string(index) + " in dimension " +
                                                std::to_string(dim) + " of extent " + std::to_string(extent) +
                                                " (elements of " + std::to_string(elem_size) + " bytes)");
}

[[noreturn]] void throw_outside_kernel(const char* what) {
  throw sycl::exception(errc::invalid, std::string(what) + " outside a running kernel");
}

void slm_set_size(std::size_t bytes) {
  executor* e = tl_exec;
  if (!e || !e->in_kernel) throw_outside_kernel("slm_init");
  kernel_view& v = tl_kernel_view;
  const std::size_t accessors = e->req->local_bytes, device = e->req->local_mem_size;
  if (bytes > device - accessors)
    throw sycl::exception(
        errc::memory_allocation,
        fault_text(e, "shared local memory over capacity",
                   "slm_init of " + std::to_string(bytes) + " bytes beside " + std::to_string(accessors) +
                       " bytes of local_accessor memory exceeds the device's " + std::to_string(device) +
                       " bytes of local memory"));
  if (bytes <= v.slm_bytes) return;
  if (race_check_on) e->race.slm_resized(bytes);
  e->slm.grow(bytes, v.slm_bytes);
  v.slm = e->slm.data;
  std::memset(v.slm + v.slm_bytes, 0xFF, bytes - v.slm_bytes);
  v.slm_bytes = bytes;
}

void work_group_barrier() { collective_wait(sync_scope::work_group, nullptr); }

bool in_kernel() {
  const executor* e = tl_exec;
  return e && e->in_kernel;
}

schedule current_schedule() { return schedule_setting(); }
void set_schedule(const schedule& s) { schedule_setting() = s; }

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
