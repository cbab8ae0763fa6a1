// Work-item stacks within half of the process's mapping limit: wide work-groups that wait at barriers
// on many workers and from several submitting threads, workers that sit a launch out when stacks
// run short, the refusal of a work-group the budget cannot hold, the stacks of ended threads; and
// the default worker count, from the affinity mask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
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
