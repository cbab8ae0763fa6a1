// Work-item stacks within half of the process's mapping limit: wide work-groups that wait at barriers
// on many workers and from several submitting threads, workers that sit a launch out when stacks
// run short, the refusal of a work-group the budget cannot hold, the stacks of ended threads; and
// the default worker count, from the affinity mask; and the stacks under an address-space limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <sycl/sycl.hpp>

namespace {

using sycl::detail::stack_budget;

// Each work-group sums its work-items' global ids with a collective, so every work-item waits for
// the others on a stack of its own; work-item 0 writes the sum and the thread that ran the group.
struct group_sum_kernel {
  std::uint64_t* sums;
  std::thread::id* threads;
  void operator()(sycl::nd_item<1> it) const {
    const std::uint64_t s =
        sycl::reduce_over_group(it.get_group(), std::uint64_t(it.get_global_id(0)), sycl::plus<std::uint64_t>());
    if (it.get_local_id(0) != 0) return;
    sums[it.get_group_linear_id()] = s;
    threads[it.get_group_linear_id()] = std::this_thread::get_id();
  }
};

struct group_sums {
  bool right = true;        // every work-group's sum
  std::size_t threads = 0;  // threads that ran work-groups
};

group_sums run_group_sums(std::size_t groups, std::size_t items) {
  std::vector<std::uint64_t> sums(groups, 0);
  std::vector<std::thread::id> threads(groups);
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * items, items), group_sum_kernel{sums.data(), threads.data()});
  });
  group_sums r;
  for (std::size_t g = 0; g < groups; ++g) r.right &= sums[g] == items * (g * items) + items * (items - 1) / 2;
  std::sort(threads.begin(), threads.end());
  r.threads = static_cast<std::size_t>(std::unique(threads.begin(), threads.end()) - threads.begin());
  return r;
}

std::size_t process_mappings() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A mapping limit whose budget (half of it) holds `stacks` work-item stacks, mapped 64 at a time in
// one mapping with guard markers and in two mappings per stack without.
std::size_t limit_for_stacks(std::size_t stacks) {
  const std::size_t per_batch = stack_budget().guard_markers ? 1 : 2 * 64;
  return 2 * ((stacks + 63) / 64) * per_batch;
}

// The system's mapping limit and the default thread count again at the end of a test.
struct budget_restorer {
  ~budget_restorer() {
    sycl::detail::set_stack_mapping_limit(0);
    sycl::detail::set_thread_count(0);
  }
};

// Linux's default limit, where 64 workers on work-groups of 1024 work-items that wait would need
// 64 * 1024 stacks (131072 mappings without guard markers) and the budget holds 16320: the workers
// that cannot get stacks sit the launches out.
TEST(StackBudget, WideBarrierGroupsOnManyWorkersWithoutGuardMarkers) {
  const auto before = stack_budget();
  if (before.guard_markers) GTEST_SKIP() << "for the path without guard markers (SYCLCPU_GUARD_MARKERS=0)";
  const budget_restorer restore;
  sycl::detail::set_stack_mapping_limit(65530);
  const std::size_t maps_before = process_mappings();
  sycl::detail::set_thread_count(64);
  // One submitter holds the worker pool, the others run their launches on their own threads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 3; ++t)
    submitters.emplace_back([&] {
      for (int rep = 0; rep < 2; ++rep) wrong += !run_group_sums(256, 1024).right;
    });
  for (auto& t : submitters) t.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto after = stack_budget();
  EXPECT_EQ(after.stacks_max, 16320u);
  EXPECT_LE(after.mappings, after.mapping_budget);
  // The stacks take what the budget counts: the new threads' own stacks, signal stacks and heaps
  // aside, nothing else was mapped.
  EXPECT_LE(process_mappings() - maps_before, after.mappings - before.mappings + 8 * 67);
}

TEST(StackBudget, WorkersSitOutWhenStacksRunShort) {
  const budget_restorer restore;
  sycl::detail::set_stack_mapping_limit(limit_for_stacks(3 * 256));
  sycl::detail::set_thread_count(8);
  const std::size_t stacks_before = stack_budget().stacks;
  const group_sums r = run_group_sums(64, 256);
  EXPECT_TRUE(r.right);
  const auto after = stack_budget();
  // Nothing mapped beyond the budget; a thread runs work-groups of 256 with 256 stacks of its own.
  const std::size_t stacks = std::max(stacks_before, after.stacks_max);
  EXPECT_LE(after.stacks, stacks);
  EXPECT_GE(r.threads, 1u);
  EXPECT_LE(r.threads, stacks / 256);
}

// Submitters that must run their launches wait for stacks that others park: the worker pool's
// submitter beside ones that run alone, on a budget of two work-groups' stacks.
TEST(StackBudget, SubmittersShareATightBudget) {
  const budget_restorer restore;
  sycl::detail::set_stack_mapping_limit(limit_for_stacks(2 * 256));
  sycl::detail::set_thread_count(4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t)
    submitters.emplace_back([&] {
      for (int rep = 0; rep < 16; ++rep) wrong += !run_group_sums(16, rep % 2 ? 256 : 128).right;
    });
  for (auto& t : submitters) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two threads hold stacks for 128 work-items each, the whole budget, and then both want 256 at
// once: a waiter holds no stacks, so one goes first and the other after it (else both would wait
// for the other's forever).
TEST(StackBudget, WaitersHoldNoStacks) {
  const budget_restorer restore;
  sycl::detail::set_stack_mapping_limit(limit_for_stacks(256));
  sycl::detail::set_thread_count(1);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> holding{0};
    auto submitter = [&] {
      EXPECT_TRUE(run_group_sums(1, 128).right);
      ++holding;
      while (holding.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(run_group_sums(1, 256).right);
    };
    std::thread a(submitter), b(submitter);
    a.join();
    b.join();
  }
}

TEST(StackBudget, WorkGroupAboveTheBudgetIsRefused) {
  const budget_restorer restore;
  const std::size_t limit = limit_for_stacks(128);
  sycl::detail::set_stack_mapping_limit(limit);
  std::vector<std::uint64_t> sums(1, 7);
  std::vector<std::thread::id> threads(1);
  sycl::queue q;
  try {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(256, 256), group_sum_kernel{sums.data(), threads.data()});
    });
    ADD_FAILURE() << "a work-group of 256 work-items ran on a budget of 128 stacks";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
    EXPECT_THAT(e.what(), ::testing::HasSubstr(
                              "a work-group of 256 work-items may need a stack for each, more than the 128 "
                              "work-item stacks that fit in half of the process's mapping limit (vm.max_map_count = " +
                              std::to_string(limit)));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("raise it to at least " + std::to_string(limit_for_stacks(256))));
  }
  EXPECT_EQ(sums[0], 7u);  // refused before anything ran
  EXPECT_TRUE(run_group_sums(4, 128).right);  // a work-group the budget holds
}

// A thread that ends leaves its stacks to the next: threads that come and go map no more.
TEST(StackBudget, EndedThreadsLeaveTheirStacks) {
  const budget_restorer restore;
  sycl::detail::set_thread_count(1);
  std::size_t stacks_after_first = 0;
  for (int t = 0; t < 4; ++t) {
    std::thread([] { EXPECT_TRUE(run_group_sums(2, 512).right); }).join();
    if (t == 0) stacks_after_first = stack_budget().stacks;
  }
  EXPECT_EQ(stack_budget().stacks, stacks_after_first);
}

// ---- Under an address-space limit (RLIMIT_AS, ulimit -v). Each case runs in the child of a death
// test (a fresh process without workers), sets its own soft limit and exits 0 when all held, else
// prints what failed and exits 1.

std::size_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The soft limit `headroom` bytes above what the process has mapped now; returns the limit.
std::size_t limit_address_space(std::size_t headroom) {
  const std::size_t limit = address_space_in_use() + headroom;
  rlimit r{};
  getrlimit(RLIMIT_AS, &r);
  r.rlim_cur = limit;
  if (setrlimit(RLIMIT_AS, &r) != 0) std::perror("setrlimit");
  return limit;
}

[[noreturn]] void child_fails(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The text names every one of `parts`.
void child_expects_parts(const std::string& text, std::initializer_list<const char*> parts) {
  for (const char* part : parts)
    if (text.find(part) == std::string::npos) child_fails("no \"" + std::string(part) + "\" in: " + text);
}

void run_in_limited_child(void (*child)()) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The C library gives every thread that allocates a heap of 64 MiB of address space while the
  // limit leaves room; one heap, so that the limit binds the stacks and nothing else.
  setenv("MALLOC_ARENA_MAX", "1", 1);
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  unsetenv("MALLOC_ARENA_MAX");
}

// 64 workers start where their first stacks cannot all be mapped; with more room, a launch of
// work-groups of 1024 waiting work-items maps stacks on the threads that can have them and leaves
// at least half of the free address space free; the process goes on allocating and launching.
void wide_launch_under_a_limit() {
  limit_address_space(256u << 20);
  sycl::detail::set_thread_count(64);
  const std::size_t first = stack_budget().stacks;
  if (first >= 63 * 64) child_fails("every worker mapped its first stacks: " + std::to_string(first));
  const std::size_t limit = limit_address_space(512u << 20);
  const std::size_t free_before = limit - address_space_in_use();
  const group_sums r = run_group_sums(256, 1024);
  const std::size_t free_after = limit - address_space_in_use();
  if (!r.right) child_fails("wrong sums");
  if (r.threads >= 64) child_fails("every thread had stacks for 1024 work-items");
  if (2 * free_after < free_before)
    child_fails("free address space " + std::to_string(free_before) + " -> " + std::to_string(free_after));
  if (stack_budget().stacks <= first) child_fails("the launch mapped no stacks");
  const std::size_t quarter = free_before / 4;
  char* p = static_cast<char*>(std::malloc(quarter));
  if (!p) child_fails("a quarter of the free address space does not allocate");
  std::memset(p, 1, quarter);
  std::free(p);
  if (!run_group_sums(64, 1024).right) child_fails("wrong sums in the next launch");
  std::exit(0);
}

TEST(AddressSpaceLimit, WideLaunchLeavesHalfOfTheFreeAddressSpace) {
  run_in_limited_child(&wide_launch_under_a_limit);
}

// A work-group whose stacks the submitting thread can never have is refused before anything runs,
// naming the limits and the settings to change; smaller work-groups still run.
void refusal_under_a_limit() {
  sycl::detail::set_thread_count(1);
  limit_address_space(32u << 20);
  std::vector<std::uint64_t> sums(1, 7);
  std::vector<std::thread::id> threads(1);
  sycl::queue q;
  try {
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(1024, 1024), group_sum_kernel{sums.data(), threads.data()});
    });
    child_fails("a work-group of 1024 work-items ran in 32 MiB of address space");
  } catch (const sycl::exception& e) {
    const std::string text = e.what();
    if (e.code() != sycl::errc::memory_allocation) child_fails("not errc::memory_allocation: " + text);
    child_expects_parts(text, {"a work-group of 1024 work-items needs a work-item stack for each", "ulimit -v",
                               "SYCLCPU_STACK_SIZE", "SYCLCPU_THREADS"});
  }
  if (sums[0] != 7) child_fails("the refused launch ran");
  if (!run_group_sums(4, 32).right) child_fails("wrong sums of work-groups of 32");
  std::exit(0);
}

TEST(AddressSpaceLimit, WorkGroupWhoseStacksCannotBeHadIsRefused) {
  run_in_limited_child(&refusal_under_a_limit);
}

// A worker thread that cannot be started (its own stack does not fit) is named with the limits; the
// thread count stays what it was.
void thread_start_under_a_limit() {
  sycl::detail::set_thread_count(1);
  run_group_sums(1, 32);
  limit_address_space(256u << 10);
  try {
    sycl::detail::set_thread_count(4);
    child_fails("a worker started in 256 KiB of address space");
  } catch (const sycl::exception& e) {
    child_expects_parts(e.what(), {"cannot start worker thread 1 of 3", "ulimit -u", "ulimit -v", "SYCLCPU_THREADS=1"});
  }
  if (sycl::detail::thread_count() != 1) child_fails("the refused thread count was kept");
  if (!run_group_sums(8, 32).right) child_fails("wrong sums");
  std::exit(0);
}

TEST(AddressSpaceLimit, WorkerThatCannotStartIsNamed) {
  run_in_limited_child(&thread_start_under_a_limit);
}

TEST(Threads, UsableCpusFollowTheAffinityMask) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(sycl::detail::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(sycl::detail::usable_cpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace
