// Work-item execution: ids, barriers, divergence, faults, nd-range checks, local memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sycl/sycl.hpp>

#include "scoped_settings.hpp"

namespace {

using ::testing::HasSubstr;

// Returns the message of a sycl::exception, or an empty string if the launch succeeds, which then
// fails the callers' substring checks. Other exception types pass through to the test.
std::string submit_error(sycl::queue& q, const std::function<void(sycl::handler&)>& cgf) {
  try {
    q.submit(cgf);
  } catch (const sycl::exception& e) {
    return e.what();
  }
  return "";
}

// Ids of a three-dimensional launch follow the row-major linearisation (dimension 2 fastest).
TEST(RuntimeExecution, ThreeDimensionalIds) {
  sycl::queue q;
  // Every extent of global is twice that of local, so there are 2 x 2 x 2 groups; the kernel
  // encodes this group range as the digits 222.
  const sycl::range<3> global(2, 6, 8), local(1, 3, 4);
  const size_t n = global.size();
  // Linear ids stay below 96, so ~0 marks a slot that no work-item filled.
  std::vector<size_t> gl(n, ~size_t(0)), grp(n), loc(n), rng(n);
  size_t *pgl = gl.data(), *pgrp = grp.data(), *ploc = loc.data(), *prng = rng.data();
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) {
      // The index is worked out by hand from the three ids rather than taken from the linear id
      // under test, so a wrong linear id shows up as a wrong value in the right slot.
      const size_t g = (it.get_global_id(0) * 6 + it.get_global_id(1)) * 8 + it.get_global_id(2);
      pgl[g] = it.get_global_linear_id();
      pgrp[g] = it.get_group_linear_id();
      ploc[g] = it.get_local_linear_id();
      prng[g] = it.get_group_range(0) * 100 + it.get_group_range(1) * 10 + it.get_group_range(2);
      // A mismatch in any of these queries overwrites the slot with ~0, which the comparison after
      // the launch reports.
      if (it.get_group(1) != it.get_global_id(1) / 3 || it.get_local_id(2) != it.get_global_id(2) % 4 ||
          it.get_group().get_group_id(2) != it.get_global_id(2) / 4 || it.get_local_range(1) != 3 ||
          it.get_global_range(2) != 8)
        pgl[g] = ~size_t(0);
    });
  });
  for (size_t i0 = 0; i0 < 2; ++i0)
    for (size_t i1 = 0; i1 < 6; ++i1)
      for (size_t i2 = 0; i2 < 8; ++i2) {
        const size_t g = (i0 * 6 + i1) * 8 + i2;
        EXPECT_EQ(gl[g], g);
        // For id (1, 4, 5), g is (6 + 4) * 8 + 5 = 85, the group is (2 + 1) * 2 + 1 = 7 and the
        // local id is 1 * 4 + 1 = 5.
        EXPECT_EQ(grp[g], (i0 * 2 + i1 / 3) * 2 + i2 / 4);
        EXPECT_EQ(loc[g], (i1 % 3) * 4 + i2 % 4);
        EXPECT_EQ(rng[g], 222u);
      }
}

// Each round: write own slot, barrier, read neighbours' slots, barrier. Without real
// synchronisation the reads see stale or poisoned values.
struct neighbour_rounds_kernel {
  sycl::local_accessor<std::uint32_t, 1> slots;
  std::uint32_t* out;
  size_t rounds;
  void operator()(sycl::nd_item<1> it) const {
    const size_t l = it.get_local_id(0), n = it.get_local_range(0);
    std::uint32_t v = static_cast<std::uint32_t>(it.get_global_id(0));
    for (size_t r = 0; r < rounds; ++r) {
      // The barrier after this write makes every slot of the round visible before the reads. The
      // second barrier keeps a fast work-item from overwriting its slot for the next round while
      // others still need the old value.
      slots[l] = v;
      it.barrier(sycl::access::fence_space::local_space);
      // Each value depends on the next slot and on the mirrored one, so an error spreads through
      // the group over the rounds. In a group of two starting with 0 and 1, work-item 0 gets 1 + 1
      // * 3 + 1 = 5 and work-item 1 gets 0 + 0 + 1 = 1. Unsigned arithmetic wraps the same way
      // here and in the reference.
      v = slots[(l + 1) % n] + slots[n - 1 - l] * 3u + 1u;
      it.barrier(sycl::access::fence_space::local_space);
    }
    out[it.get_global_id(0)] = v;
  }
};

// Computes the same rounds serially. The separate next buffer plays the part of the barriers: a
// round reads nothing but values of the round before. The formula must stay in step with
// neighbour_rounds_kernel.
std::vector<std::uint32_t> neighbour_rounds_reference(size_t groups, size_t n, size_t rounds) {
  std::vector<std::uint32_t> out(groups * n);
  for (size_t g = 0; g < groups; ++g) {
    std::vector<std::uint32_t> v(n), next(n);
    for (size_t l = 0; l < n; ++l) v[l] = static_cast<std::uint32_t>(g * n + l);
    for (size_t r = 0; r < rounds; ++r) {
      for (size_t l = 0; l < n; ++l) next[l] = v[(l + 1) % n] + v[n - 1 - l] * 3u + 1u;
      v.swap(next);
    }
    for (size_t l = 0; l < n; ++l) out[g * n + l] = v[l];
  }
  return out;
}

// The parameter is the number of groups followed by the work-items per group.
class BarrierRounds : public ::testing::TestWithParam<std::pair<size_t, size_t>> {};

TEST_P(BarrierRounds, OrderMemoryBetweenWorkItems) {
  const auto [groups, n] = GetParam();
  const size_t rounds = 4;
  sycl::queue q;
  std::vector<std::uint32_t> out(groups * n, 0);
  std::uint32_t* p = out.data();
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<std::uint32_t, 1> slots(sycl::range<1>(n), h);
    h.parallel_for(sycl::nd_range<1>(groups * n, n), neighbour_rounds_kernel{slots, p, rounds});
  });
  EXPECT_EQ(out, neighbour_rounds_reference(groups, n, rounds));
}

// 1024 work-items per group with eight barriers, and many small groups spread over the workers.
INSTANTIATE_TEST_SUITE_P(Sizes, BarrierRounds,
                         ::testing::Values(std::pair<size_t, size_t>{1, 1}, std::pair<size_t, size_t>{3, 2},
                                           std::pair<size_t, size_t>{5, 33},
                                           std::pair<size_t, size_t>{2000, 32},
                                           std::pair<size_t, size_t>{40, 1024}));

// Work-items keep large frames alive across barriers (the explicit-SIMD kernels hold arrays of
// several KiB in registers).
TEST(RuntimeExecution, LargeFramesSurviveBarriers) {
  sycl::queue q;
  const size_t n = 1024, groups = 4;
  std::vector<float> out(groups * n);
  float* p = out.data();
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * n, n), [=](sycl::nd_item<1> it) {
      // This is 20 KiB per work-item, and all 1024 work-items of a group hold theirs at the
      // barrier together, about 20 MiB. volatile makes the compiler really store and reload the
      // elements.
      volatile float big[4 * 1280];
      const float g = static_cast<float>(it.get_global_id(0));
      for (size_t i = 0; i < 4 * 1280; ++i) big[i] = g + static_cast<float>(i);
      it.barrier();
      float s = 0;
      // The step of 1279 visits indices 0, 1279, 2558, 3837 and 5116, from one end of the array to
      // near the other. The sums stay far below 2^24, so float arithmetic is exact and g cancels
      // completely.
      for (size_t i = 0; i < 4 * 1280; i += 1279) s += big[i] - g;
      it.barrier();
      p[it.get_global_id(0)] = s;
    });
  });
  const float expect = 0 + 1279 + 2558 + 3837 + 5116;
  for (float v : out) EXPECT_EQ(v, expect);
}

// Divergent kernels, each named so that the message can be checked.
struct early_return_kernel {
  void operator()(sycl::nd_item<1> it) const {
    // Work-item 1 finishes without a barrier, so the rest of its group waits for an arrival that
    // cannot come.
    if (it.get_local_id(0) == 1) return;
    it.barrier();
  }
};
struct uneven_barriers_kernel {
  void operator()(sycl::nd_item<1> it) const {
    it.barrier();
    // Everyone meets at the first barrier; then the odd work-items wait at a second one while the
    // even ones have returned.
    if (it.get_local_id(0) % 2) it.barrier();
  }
};
struct last_item_barrier_kernel {
  void operator()(sycl::nd_item<1> it) const {
    // The reverse of an early return: a single work-item waits and all the others finish.
    if (it.get_local_id(0) + 1 == it.get_local_range(0)) it.barrier();
  }
};
struct mixed_sync_kernel {
  SYCL_REQD_SUB_GROUP_SIZE(16)
  void operator()(sycl::nd_item<1> it) const {
    // Both halves belong to one sub-group of 16. Half of it waits for the work-group and the other
    // half for the sub-group reduction, so neither wait can complete.
    if (it.get_local_id(0) < 8)
      it.barrier();
    else
      (void)sycl::reduce_over_group(it.get_sub_group(), 1, sycl::plus<>());
  }
};

// Launches K and expects the submit itself to throw, with a message holding both the fault text
// and the kernel's name. A launch that goes through yields an empty message and fails both checks.
template <class K>
void expect_divergence(size_t groups, size_t n, const char* name) {
  sycl::queue q;
  const std::string msg = submit_error(q, [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * n, n), K{});
  });
  EXPECT_THAT(msg, HasSubstr("work-group barrier divergence in "));
  EXPECT_THAT(msg, HasSubstr(name));
}

TEST(RuntimeExecution, DivergenceIsReportedNotHung) {
  for (size_t groups : {1, 64}) {
    // Sizes start at 2 because a lone work-item cannot diverge: with one, early_return_kernel
    // would have no work-item 1.
    for (size_t n : {2, 32, 256}) {
      SCOPED_TRACE(std::to_string(groups) + " groups of " + std::to_string(n));
      expect_divergence<early_return_kernel>(groups, n, "early_return_kernel");
      expect_divergence<uneven_barriers_kernel>(groups, n, "uneven_barriers_kernel");
      expect_divergence<last_item_barrier_kernel>(groups, n, "last_item_barrier_kernel");
    }
    // The size is fixed at 16, one whole sub-group, so that the two kinds of wait collide inside
    // it.
    expect_divergence<mixed_sync_kernel>(groups, 16, "mixed_sync_kernel");
  }
  // The runtime is intact afterwards: stacks of abandoned work-items are reused.
  sycl::queue q;
  // A correct kernel with barriers must still give reference results after all those aborted
  // launches.
  std::vector<std::uint32_t> out(64 * 32);
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<std::uint32_t, 1> slots(sycl::range<1>(32), h);
    h.parallel_for(sycl::nd_range<1>(64 * 32, 32), neighbour_rounds_kernel{slots, out.data(), 2});
  });
  EXPECT_EQ(out, neighbour_rounds_reference(64, 32, 2));
}

struct fault_probe_kernel {
  int* ran;
  void operator()(sycl::nd_item<1> it) const {
    // With groups of 32, global id 77 is 2 * 32 + 13, hence work-group 2, work-item 13 in the
    // expected message.
    if (it.get_global_id(0) == 77) sycl::detail::kernel_fault("misaligned block access", "address 0x1234");
    // Counting comes after the barrier, so no member of the faulting group can add to ran:
    // work-item 13 never arrives there.
    it.barrier();
    // Groups may run on several threads at once, so a plain increment of the shared counter would
    // be a race.
    __atomic_fetch_add(ran, 1, __ATOMIC_RELAXED);
  }
};

TEST(RuntimeExecution, KernelFaultEndsLaunchAndNamesKernel) {
  sycl::queue q;
  int ran = 0;
  const std::string msg = submit_error(q, [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(4096, 32), fault_probe_kernel{&ran});
  });
  EXPECT_THAT(msg, HasSubstr("misaligned block access in "));
  EXPECT_THAT(msg, HasSubstr("fault_probe_kernel"));
  EXPECT_THAT(msg, HasSubstr("address 0x1234"));
  EXPECT_THAT(msg, HasSubstr("work-group 2, work-item 13"));
  // The faulting group never passes its barrier.
  EXPECT_LE(ran, 4096 - 32);

  // A lambda has no readable name of its own; the template argument of parallel_for supplies the
  // one that the message must show.
  const std::string named = submit_error(q, [&](sycl::handler& h) {
    h.parallel_for<class named_in_place_kernel>(sycl::nd_range<1>(64, 64), [=](sycl::nd_item<1>) {
      sycl::detail::kernel_fault("shared local memory out of range", "offset 4096");
    });
  });
  EXPECT_THAT(named, HasSubstr("shared local memory out of range in "));
  EXPECT_THAT(named, HasSubstr("named_in_place_kernel: offset 4096"));
}

// Counts the work-items whose locals were destroyed, whether they returned or were unwound. The
// counter is atomic and outlives the launch because the test owns it.
struct count_on_exit {
  std::atomic<int>* n;
  ~count_on_exit() { ++*n; }
};

// Work-items abandoned at a barrier unwind: the destructors of their locals run.
TEST(RuntimeExecution, AbandonedWorkItemsUnwind) {
  // The exact count below depends on work-items starting in ascending order, so the test pins the
  // settings instead of taking those of the environment.
  const syclcpu_test::scoped_settings forward({});  // counts the work-items that started
  sycl::queue q;
  std::atomic<int> destroyed{0};
  std::atomic<int>* d = &destroyed;
  EXPECT_THAT(submit_error(q, [&](sycl::handler& h) {
                h.parallel_for(sycl::nd_range<1>(16, 16), [=](sycl::nd_item<1> it) {
                  count_on_exit guard{d};
                  if (it.get_local_id(0) == 9) sycl::detail::kernel_fault("test fault", "");
                  it.barrier();
                });
              }),
              HasSubstr("test fault in "));
  // Work-items 0 to 8 are parked at the barrier when 9 faults, and all ten guards must run.
  EXPECT_EQ(destroyed.load(), 10);  // work-items 10 to 15 never start
  // The counter is reused for the second launch, so it has to start from zero again.
  destroyed = 0;
  EXPECT_THAT(submit_error(q, [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(32, 32), [=](sycl::nd_item<1> it) {
                count_on_exit guard{d};
                if (it.get_local_id(0) == 31) return;
                it.barrier();
              }); }),
              HasSubstr("work-group barrier divergence in "));
  // The 31 parked work-items unwind and work-item 31 returns normally, so each of the 32 guards is
  // destroyed once.
  EXPECT_EQ(destroyed.load(), 32);
}

TEST(RuntimeExecution, ExceptionInWorkItemPropagates) {
  sycl::queue q;
  for (size_t n : {1, 16}) {
    try {
      q.submit([&](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(n * 500, n), [=](sycl::nd_item<1> it) {
          it.barrier();
          // The thrower sits in group 250 of 500, at local id n / 2: global id 250 for n = 1, and
          // 4008, local id 8, for n = 16. It throws between two barriers, so for n = 16 the group
          // has already been suspended once.
          if (it.get_global_id(0) == n * 250 + n / 2) throw std::runtime_error("boom");
          it.barrier();
        });
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
    }
  }
}

// One launch that must be refused, with a part of the message that tells the reason.
struct nd_case {
  sycl::range<3> global, local;
  const char* text;
};

TEST(RuntimeExecution, NdRangeRefusalsBeforeAnythingRuns) {
  // One more than the largest allowed number of work-items, 2^31 - 1.
  const size_t big = size_t(1) << 31;
  // The limit applies to the product of the extents as well: 65536 * 32768 is 2^31 although each
  // factor is small. 2 * 65536 * 65536 is 2^33, whose low 32 bits are zero, so a product kept in
  // 32 bits would look like an empty launch.
  const nd_case cases[] = {
      {{1, 1, 10}, {1, 1, 3}, "not a multiple"},
      {{1, 2, 8}, {1, 4, 8}, "not a multiple"},
      {{1, 1, big}, {1, 1, 1}, "2^31 - 1"},
      {{1, 1, big}, {1, 1, 32}, "2^31 - 1"},
      {{1, 65536, 32768}, {1, 1, 32}, "2^31 - 1"},
      {{2, 65536, 65536}, {1, 1, 64}, "2^31 - 1"},
      {{1, 1, 2048}, {1, 1, 2048}, "maximum work-group size"},
      {{1, 1, 64}, {1, 1, 0}, "zero extent"},
  };
  sycl::queue q;
  for (const nd_case& c : cases) {
    // A fresh counter for each case; it must stay zero, which shows that the refusal came before
    // any work-item ran.
    std::atomic<int> ran{0};
    try {
      q.submit([&](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<3>(c.global, c.local), [&](sycl::nd_item<3>) { ++ran; });
      });
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::nd_range);
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
    EXPECT_EQ(ran.load(), 0);
  }
  // A zero global extent is valid and runs nothing.
  std::atomic<int> ran{0};
  // The local size is valid and the global extent is zero. The next launch puts the zero in the
  // middle dimension, where the other extents are non-zero but the product is still zero.
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(0, 32), [&](sycl::nd_item<1>) { ++ran; });
  });
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>({4, 0, 8}, {1, 1, 8}), [&](sycl::nd_item<3>) { ++ran; });
  });
  EXPECT_EQ(ran.load(), 0);
}

struct sub_group_64_kernel {
  SYCL_REQD_SUB_GROUP_SIZE(64)
  void operator()(sycl::nd_item<1>) const {}
};

// What the device cannot provide is refused before anything runs.
TEST(RuntimeExecution, DeviceLimitsOfKernels) {
  sycl::queue q;
  try {
    q.submit([&](sycl::handler& h) {
      // 32769 floats are 131076 bytes, one element above the 131072 bytes of 128 KiB.
      sycl::local_accessor<float, 1> a(sycl::range<1>(32 * 1024 + 1), h);
      h.parallel_for(sycl::nd_range<1>(32, 32), [=](sycl::nd_item<1>) { (void)a; });
    });
    ADD_FAILURE() << "local memory above 128 KiB accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::memory_allocation);
  }
  try {
    // The group of 64 would divide evenly into sub-groups of 64, so the refusal has to come from
    // the sub-group size itself.
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(64, 64), sub_group_64_kernel{}); });
    ADD_FAILURE() << "sub-group size 64 accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::kernel_not_supported);
  }
}

struct local_overrun_kernel {
  sycl::local_accessor<float, 1> a;
  // Each work-item writes one slot beyond its own, so in a group of 16 the last one alone leaves
  // the accessor, with index 16.
  void operator()(sycl::nd_item<1> it) const { a[it.get_local_id(0) + 1] = 1.0f; }
};

TEST(RuntimeExecution, LocalMemoryIsPoisonedAndChecked) {
  const syclcpu_test::scoped_settings forward({});  // reads fresh memory; names the first faulting work-item
  sycl::queue q;
  // Every work-group sees fresh poison, even where an earlier group on the same worker wrote.
  const size_t groups = 64, n = 8;
  std::vector<std::uint32_t> seen(groups * n);
  std::uint32_t* p = seen.data();
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<float, 2> a(sycl::range<2>(2, n), h);
    h.parallel_for(sycl::nd_range<1>(groups * n, n), [=](sycl::nd_item<1> it) {
      const size_t l = it.get_local_id(0);
      // Reads before anything in this group has written, so the value must be the poison.
      float v = a[1][l];
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // Stores the exact bits of a NaN and 0 for any other value, so ordinary leftovers cannot
      // pass for poison.
      p[it.get_global_id(0)] = std::isnan(v) ? bits : 0;
      // Both rows are overwritten with zeros, so a later group that reuses this memory would read
      // 0 if it were not poisoned again.
      a[1][l] = 0.0f;
      a[sycl::id<2>(0, l)] = 0.0f;
    });
  });
  for (std::uint32_t b : seen) EXPECT_EQ(b, 0xFFFFFFFFu);

  const std::string msg = submit_error(q, [&](sycl::handler& h) {
    sycl::local_accessor<float, 1> a(sycl::range<1>(16), h);
    h.parallel_for(sycl::nd_range<1>(64, 16), local_overrun_kernel{a});
  });
  EXPECT_THAT(msg, HasSubstr("local memory out of range in "));
  EXPECT_THAT(msg, HasSubstr("local_overrun_kernel"));
  EXPECT_THAT(msg, HasSubstr("index 16 in dimension 0 of extent 16"));

  const std::string msg2 = submit_error(q, [&](sycl::handler& h) {
    sycl::local_accessor<int, 2> a(sycl::range<2>(4, 8), h);
    // Eight work-items index four rows. In ascending order work-item 4 is the first outside, which
    // fixes the index in the message.
    h.parallel_for(sycl::nd_range<1>(8, 8), [=](sycl::nd_item<1> it) { a[it.get_local_id(0)][0] = 1; });
  });
  EXPECT_THAT(msg2, HasSubstr("index 4 in dimension 0 of extent 4"));
}

TEST(RuntimeExecution, SharedLocalMemorySizing) {
  const syclcpu_test::scoped_settings forward({});  // work-item 0 initialises first
  sycl::queue q;
  std::vector<int> ok(3 * 4, 0);
  int* p = ok.data();
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(12, 4), [=](sycl::nd_item<1> it) {
      namespace d = sycl::detail;
      // A later work-item may find the size already set by an earlier one, so this flag is
      // evaluated for work-item 0 alone in the result below.
      const bool fresh = d::slm_size() == 0;
      d::slm_set_size(256);
      bool poisoned = true;
      // Each of the four work-items checks every fourth byte from its own local id, so together
      // they cover all 256.
      for (size_t i = it.get_local_id(0); i < 256; i += 4) poisoned &= d::slm_base()[i] == std::byte{0xFF};
      d::work_group_barrier();
      // Dirties the first four bytes, so the next of the three groups fails its poison check if
      // the memory is handed on as it is.
      d::slm_base()[it.get_local_id(0)] = std::byte{0};
      p[it.get_global_id(0)] = (it.get_local_id(0) == 0 ? fresh : true) && poisoned && d::slm_size() == 256;
    });
  });
  for (int v : ok) EXPECT_EQ(v, 1);
  const std::string msg = submit_error(q, [&](sycl::handler& h) {
    // One byte over the 128 KiB capacity.
    h.parallel_for(sycl::nd_range<1>(4, 4),
                   [=](sycl::nd_item<1>) { sycl::detail::slm_set_size(128 * 1024 + 1); });
  });
  EXPECT_THAT(msg, HasSubstr("shared local memory over capacity in "));
}

TEST(RuntimeExecution, BasicRangeAndSingleTask) {
  sycl::queue q;
  // The -1 marks slots that no work-item visited; the kernel's values are all non-negative.
  std::vector<int> out(5 * 7 * 3, -1);
  int* p = out.data();
  q.parallel_for(sycl::range<3>(5, 7, 3), [=](sycl::item<3> it) {
    // The three ids become decimal digits: (4, 6, 2) stores 462 at linear index (4 * 7 + 6) * 3 +
    // 2 = 104, so a swapped dimension shows.
    p[it.get_linear_id()] = static_cast<int>(it.get_id(0) * 100 + it.get_id(1) * 10 + it.get_id(2));
  });
  for (int a = 0; a < 5; ++a)
    for (int b = 0; b < 7; ++b)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out[(a * 7 + b) * 3 + c], a * 100 + b * 10 + c);
  int once = 0;
  // The kernel captures a local by reference, which works because it has finished by the time the
  // next line reads the variable.
  q.single_task([&] { ++once; });
  EXPECT_EQ(once, 1);
}

// Launches from several threads at once (one holds the pool, the others run on their own).
TEST(RuntimeExecution, ConcurrentSubmitters) {
  std::vector<std::thread> threads;
  // The threads count mismatches in an atomic and the main thread asserts after joining them, so
  // the assertion is made once, on one thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      sycl::queue q;
      for (int rep = 0; rep < 20; ++rep) {
        // Queue, output and local memory belong to one thread, so a mismatch points to state
        // shared inside the runtime.
        std::vector<std::uint32_t> out(300 * 16);
        q.submit([&](sycl::handler& h) {
          sycl::local_accessor<std::uint32_t, 1> slots(sycl::range<1>(16), h);
          h.parallel_for(sycl::nd_range<1>(300 * 16, 16), neighbour_rounds_kernel{slots, out.data(), 2});
        });
        if (out != neighbour_rounds_reference(300, 16, 2)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// The thread count is a run-time setting, read at every launch; 0 goes back to the default.
TEST(RuntimeExecution, ThreadCountSetAtRunTime) {
  // The last check compares with this value after a reset to the default, so it needs the default
  // count to be in force when the test starts.
  const size_t initial = sycl::detail::thread_count();
  sycl::queue q;
  // Runs 256 groups and returns the sorted distinct ids of the threads that executed them.
  auto threads_used = [&] {
    std::vector<std::thread::id> ids(256);
    std::thread::id* p = ids.data();
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(256 * 2, 2), [=](sycl::nd_item<1> it) {
        it.barrier();
        // One work-item per group records the thread, so every slot has a single writer.
        if (it.get_local_id(0) == 0) p[it.get_group_linear_id()] = std::this_thread::get_id();
      });
    });
    // std::unique removes adjacent duplicates only, so the ids have to be sorted first.
    std::sort(ids.begin(), ids.end());
    return std::vector<std::thread::id>(ids.begin(), std::unique(ids.begin(), ids.end()));
  };
  sycl::detail::set_thread_count(2);
  EXPECT_EQ(sycl::detail::thread_count(), 2u);
  // An upper bound, because one thread may happen to take every group.
  EXPECT_LE(threads_used().size(), 2u);
  sycl::detail::set_thread_count(1);
  // With a count of one, the work has to run on the submitting thread itself, not on a single pool
  // thread.
  EXPECT_EQ(threads_used(), std::vector<std::thread::id>{std::this_thread::get_id()});
  sycl::detail::set_thread_count(0);
  EXPECT_EQ(sycl::detail::thread_count(), initial);
}

TEST(RuntimeExecution, SubmitReturnsCompleteEventAndAcceptsCodeLocation) {
  sycl::queue q;
  int v = 0;
  sycl::event e = q.submit([&](sycl::handler& h) { h.single_task([&] { v = 7; }); },
                           sycl::detail::code_location("utils.h", "submit_kernel", 24, 29));
  // Waiting on an event that is already complete must simply return.
  e.wait();
  EXPECT_EQ(v, 7);
  EXPECT_EQ(e.get_info<sycl::info::event::command_execution_status>(), sycl::info::event_command_status::complete);
}

}  // namespace
