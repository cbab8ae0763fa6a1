// Cost of the runtime's own machinery: launching, barriers, collectives.
#include <benchmark/benchmark.h>

#include <vector>

#include <sycl/sycl.hpp>

namespace {

// One work-group of n work-items with an empty body, so no kernel work is in the figure. The queue
// is made before the timed loop to keep its construction out too.
void empty_launch(benchmark::State& state) {
  sycl::queue q;
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state)
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(n, n), [=](sycl::nd_item<1>) {}); });
}
BENCHMARK(empty_launch)->Arg(1)->Arg(32)->ArgName("work_items");

// Many independent groups without barriers: per-work-item cost of the lazy start.
void no_barrier_items(benchmark::State& state) {
  sycl::queue q;
  const size_t n = static_cast<size_t>(state.range(0)), groups = 4096;
  std::vector<float> out(n * groups);
  // The kernel copies its captures, so it takes a raw pointer to reach the vector itself; each
  // work-item writes a slot of its own and needs no synchronization.
  float* p = out.data();
  for (auto _ : state)
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(n * groups, n), [=](sycl::nd_item<1> it) { p[it.get_global_id(0)] = 1.0f; });
    });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * groups));
}
BENCHMARK(no_barrier_items)->Arg(32)->Arg(256)->ArgName("work_items");

// One work-group, `rounds` barriers: time per barrier round and per work-item passing a barrier.
void barrier_round(benchmark::State& state) {
  sycl::queue q;
  const size_t n = static_cast<size_t>(state.range(0)), rounds = 64;
  for (auto _ : state)
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(n, n), [=](sycl::nd_item<1> it) {
        // All work-items run the same number of rounds, as a group barrier completes only when
        // every member reaches it.
        for (size_t r = 0; r < rounds; ++r) it.barrier();
      });
    });
  // A rate with kInvert is time divided by the count, in seconds: 6.4 ms over 1000 iterations of
  // 64 rounds is 100 ns per round.
  state.counters["round_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * rounds),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The same time shared among n work-items: a 100 ns round of 32 gives 3.125 ns each.
  state.counters["item_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * rounds * n),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(barrier_round)->Arg(16)->Arg(32)->Arg(1024)->ArgName("work_items")->Unit(benchmark::kMicrosecond);

// The same on all workers at once: 15 x 8 groups.
void barrier_round_parallel(benchmark::State& state) {
  sycl::queue q;
  const size_t n = static_cast<size_t>(state.range(0)), rounds = 64, groups = 120;
  for (auto _ : state)
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(n * groups, n), [=](sycl::nd_item<1> it) {
        for (size_t r = 0; r < rounds; ++r) it.barrier();
      });
    });
  state.counters["item_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * rounds * n * groups),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(barrier_round_parallel)->Arg(32)->Arg(1024)->ArgName("work_items")->Unit(benchmark::kMillisecond);

struct reduce_kernel {
  float* out;
  SYCL_REQD_SUB_GROUP_SIZE(32)
  void operator()(sycl::nd_item<1> it) const {
    float x = static_cast<float>(it.get_local_id(0));
    // Offsets 1, 2, 4, 8, 16 leave lane 0 with the sum of its sub-group: ids 0 to 1, then 0 to 3,
    // up to 0 to 31, which is 496 in the first one. The five steps cover exactly 32 lanes, hence
    // the required sub-group size.
    for (unsigned off = 1; off < 32; off *= 2) x += sycl::shift_group_left(it.get_sub_group(), x, off);
    x = sycl::reduce_over_group(it.get_group(), x, sycl::plus<>());
    // A single work-item writes for the group, so out needs one float per group.
    if (it.get_local_id(0) == 0) out[it.get_group_linear_id()] = x;
  }
};

// Shuffle tree of five steps plus one work-group reduction (the norm kernels' pattern).
void shuffle_tree_and_reduce(benchmark::State& state) {
  sycl::queue q;
  const size_t n = static_cast<size_t>(state.range(0)), groups = 1;
  std::vector<float> out(groups);
  for (auto _ : state)
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(n * groups, n), reduce_kernel{out.data()}); });
  state.counters["item_ns"] = benchmark::Counter(static_cast<double>(state.iterations() * n * groups),
                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(shuffle_tree_and_reduce)->Arg(32)->Arg(1024)->ArgName("work_items")->Unit(benchmark::kMicrosecond);

// Thread scaling: 120 work-groups (at least 4 per thread up to 30 threads) of 64 work-items, each
// item a chain of multiply-adds with one barrier in the middle, on `threads` threads; beside it the
// same arithmetic as a plain parallel loop over the items (OpenMP, dynamic schedule), when built.
constexpr std::size_t scaling_groups = 120, scaling_items = 64;
constexpr int scaling_steps = 2048;

inline float scaling_chain(float x) {
  for (int s = 0; s < scaling_steps; ++s) x = x * 0.999f + 0.001f;
  return x;
}

void launch_scaling(benchmark::State& state) {
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  sycl::detail::set_thread_count(threads);
  sycl::queue q;
  std::vector<float> out(scaling_groups * scaling_items);
  float* p = out.data();
  for (auto _ : state)
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(scaling_groups * scaling_items, scaling_items), [=](sycl::nd_item<1> it) {
        float x = scaling_chain(static_cast<float>(it.get_local_id(0)));
        // x is live across the barrier, so it must be kept for every work-item while the group
        // catches up.
        it.barrier();
        p[it.get_global_id(0)] = scaling_chain(x);
      });
    });
  // The count was set for this run only; without this call later benchmarks would inherit it.
  sycl::detail::set_thread_count(0);
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * scaling_groups * scaling_items));
}
// Wall time is used because the work is spread over threads, which the calling thread's CPU time
// would not show.
BENCHMARK(launch_scaling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);

#if defined(_OPENMP)
void parallel_loop_scaling(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  std::vector<float> out(scaling_groups * scaling_items);
  float* p = out.data();
  const long n = static_cast<long>(out.size());
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(dynamic, scaling_items)
    // i % scaling_items equals the local id in the launch above: i = 130 starts from 2. The nested
    // chains match the two halves around its barrier, and a schedule chunk is one group's worth of
    // items.
    for (long i = 0; i < n; ++i) p[i] = scaling_chain(scaling_chain(static_cast<float>(i % scaling_items)));
  }
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(parallel_loop_scaling)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(15)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace
