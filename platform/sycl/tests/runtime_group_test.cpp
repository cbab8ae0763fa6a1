// Sub-group shuffles and reductions, work-group collectives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <sycl/sycl.hpp>

namespace {

// Per work-item results of every sub-group operation.
struct sg_record {
  std::int32_t sg_id, sg_local, sg_size, sg_count, sg_max;
  // down1 and down5 take the value of the lane 1 or 5 above, up3 that of the lane 3 below, so
  // lanes near the sub-group's edges have no defined result.
  std::int32_t down1, down5, up3, xor5, select, bcast, sum, max, min, tree, scan, any;
};

// Each input depends on the global id alone, so check_sub_groups can recompute what every lane
// contributed.
template <unsigned SG>
struct sub_group_probe_kernel {
  sg_record* out;
  SYCL_REQD_SUB_GROUP_SIZE(SG)
  void operator()(sycl::nd_item<1> it) const {
    const sycl::sub_group sg = it.get_sub_group();
    // The cast comes before the subtraction, which would wrap around in size_t. Values run from -5
    // to 17, so both signs occur.
    const std::int32_t x = static_cast<std::int32_t>(it.get_global_id(0) * 7 % 23) - 5;
    const std::uint32_t size = sg.get_local_range()[0];
    const std::uint32_t lane = sg.get_local_id()[0];
    sg_record r;
    r.sg_id = static_cast<std::int32_t>(sg.get_group_id()[0]);
    r.sg_local = static_cast<std::int32_t>(lane);
    r.sg_size = static_cast<std::int32_t>(size);
    r.sg_count = static_cast<std::int32_t>(sg.get_group_range()[0]);
    r.sg_max = static_cast<std::int32_t>(sg.get_max_local_range()[0]);
    r.down1 = sycl::shift_group_left(sg, x, 1);
    r.down5 = sycl::shift_group_left(sg, x, 5);
    r.up3 = sycl::shift_group_right(sg, x, 3);
    r.xor5 = sycl::permute_group_by_xor(sg, x, 5);
    // The remainder by the actual size keeps the source inside a partial sub-group: with 8 lanes,
    // lane 2 reads lane 17 % 8 = 1.
    r.select = sycl::select_from_group(sg, x, sycl::id<1>((lane * 7 + 3) % size));
    r.bcast = sycl::group_broadcast(sg, x, size - 1);
    r.sum = sycl::reduce_over_group(sg, x, sycl::plus<>());
    r.max = sycl::reduce_over_group(sg, x, sycl::maximum<>());
    r.min = sycl::reduce_over_group(sg, x, sycl::minimum<std::int32_t>());
    // The halving shuffle-down tree of the norm kernels: lane 0 ends with the sub-group total.
    std::int32_t t = x;
    // After the step with off, lane 0 holds the sum of the first 2 * off lanes. Lanes near the top
    // add unspecified values, which lane 0 never picks up in a full sub-group but does in a
    // partial one.
    for (std::uint32_t off = 1; off < SG; off *= 2) t += sg.shuffle_down(t, off);
    r.tree = t;
    r.scan = sycl::inclusive_scan_over_group(sg, x, sycl::plus<>());
    // 17 is the largest input, at global ids 13, 36, 59 and so on. A sub-group of 16 can lack it:
    // ids 16 to 31 give false.
    r.any = sycl::any_of_group(sg, x == 17);
    out[it.get_global_id(0)] = r;
  }
};

template <unsigned SG>
void check_sub_groups(size_t groups, size_t n) {
  SCOPED_TRACE("sub-group " + std::to_string(SG) + ", work-group " + std::to_string(n));
  sycl::queue q;
  std::vector<sg_record> out(groups * n);
  // The kernel writes through a raw pointer into the vector, and the checks read it with no wait,
  // so they need submit to return after the kernel has finished.
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * n, n), sub_group_probe_kernel<SG>{out.data()});
  });
  auto x = [](size_t g) { return static_cast<std::int32_t>(g * 7 % 23) - 5; };
  for (size_t g = 0; g < groups; ++g)
    for (size_t l = 0; l < n; ++l) {
      // With n = 48 and SG = 32, work-item 40 of group 1 has first = 32, size = 16, lane = 8, base
      // = 80 and gid = 88.
      const size_t gid = g * n + l, first = l / SG * SG, size = std::min<size_t>(SG, n - first),
                   lane = l - first, base = g * n + first;
      const sg_record& r = out[gid];
      ASSERT_EQ(r.sg_id, static_cast<std::int32_t>(l / SG));
      ASSERT_EQ(r.sg_local, static_cast<std::int32_t>(lane));
      ASSERT_EQ(r.sg_size, static_cast<std::int32_t>(size));
      ASSERT_EQ(r.sg_count, static_cast<std::int32_t>((n + SG - 1) / SG));
      ASSERT_EQ(r.sg_max, static_cast<std::int32_t>(SG));
      // Sources outside the sub-group are unspecified; only in-range lanes are checked.
      if (lane + 1 < size) { ASSERT_EQ(r.down1, x(gid + 1)); }
      if (lane + 5 < size) { ASSERT_EQ(r.down5, x(gid + 5)); }
      if (lane >= 3) { ASSERT_EQ(r.up3, x(gid - 3)); }
      if ((lane ^ 5) < size) { ASSERT_EQ(r.xor5, x(base + (lane ^ 5))); }
      ASSERT_EQ(r.select, x(base + (lane * 7 + 3) % size));
      ASSERT_EQ(r.bcast, x(base + size - 1));
      // The maximum and minimum start from the first lane's value, not from 0, which need not
      // occur in the sub-group.
      std::int32_t sum = 0, mx = x(base), mn = x(base), scan = 0;
      bool any = false;
      for (size_t j = 0; j < size; ++j) {
        sum += x(base + j);
        mx = std::max(mx, x(base + j));
        mn = std::min(mn, x(base + j));
        if (j <= lane) scan += x(base + j);
        any |= x(base + j) == 17;
      }
      ASSERT_EQ(r.sum, sum);
      ASSERT_EQ(r.max, mx);
      ASSERT_EQ(r.min, mn);
      ASSERT_EQ(r.scan, scan);
      ASSERT_EQ(r.any, any);
      if (lane == 0 && size == SG) { ASSERT_EQ(r.tree, sum); }
    }
}

TEST(RuntimeGroups, SubGroupsOf16And32WithPartialLast) {
  check_sub_groups<32>(3, 32);
  check_sub_groups<32>(3, 128);
  check_sub_groups<32>(5, 48);   // partial last sub-group of 16
  check_sub_groups<32>(7, 16);   // one partial sub-group (short rows of the norm kernels)
  check_sub_groups<16>(3, 32);
  check_sub_groups<16>(4, 40);   // partial last sub-group of 8
  check_sub_groups<16>(300, 64);
}

// Unlike sub_group_probe_kernel, this kernel requests no sub-group size, so the runtime picks it.
struct lambda_default_probe {
  unsigned* out;
  void operator()(sycl::nd_item<1> it) const { out[it.get_global_id(0)] = it.get_sub_group().get_max_local_range()[0]; }
};

TEST(RuntimeGroups, DefaultSubGroupSizeIs32) {
  sycl::queue q;
  std::vector<unsigned> out(64);
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(64, 64), lambda_default_probe{out.data()}); });
  for (unsigned v : out) EXPECT_EQ(v, 32u);
}

// Inputs are whole numbers from -40 to 56 and the sums stay far below 2^24, so the float results
// are exact in whatever order they are added and can be compared with ASSERT_EQ.
TEST(RuntimeGroups, WorkGroupReductionsAndBroadcast) {
  sycl::queue q;
  for (size_t n : {1, 16, 100, 1024}) {
    SCOPED_TRACE(n);
    const size_t groups = 6;
    std::vector<float> sum(groups * n), mx(groups * n), bc(groups * n);
    std::vector<double> dsum(groups * n);
    std::vector<std::int32_t> excl(groups * n);
    float *ps = sum.data(), *pm = mx.data(), *pb = bc.data();
    double* pd = dsum.data();
    std::int32_t* pe = excl.data();
    q.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(groups * n, n), [=](sycl::nd_item<1> it) {
        const size_t g = it.get_global_id(0);
        const float x = static_cast<float>(g % 97) - 40.0f;
        const sycl::group<1> grp = it.get_group();
        ps[g] = sycl::reduce_over_group(grp, x, sycl::plus<>());
        pm[g] = sycl::reduce_over_group(grp, x, sycl::maximum<>());
        pb[g] = sycl::group_broadcast(grp, x, it.get_local_range(0) / 3);
        // The initial 1.0 counts once per work-group, not once per work-item: with n = 1, group 0
        // gets 1 - 20 = -19.
        pd[g] = sycl::reduce_over_group(grp, static_cast<double>(x) * 0.5, 1.0, sycl::plus<double>());
        pe[g] = sycl::exclusive_scan_over_group(grp, static_cast<std::int32_t>(x), sycl::plus<>());
      });
    });
    for (size_t g = 0; g < groups; ++g) {
      float s = 0, m = -1e30f;
      for (size_t l = 0; l < n; ++l) {
        const float x = static_cast<float>((g * n + l) % 97) - 40.0f;
        s += x;
        m = std::max(m, x);
      }
      std::int32_t e = 0;
      for (size_t l = 0; l < n; ++l) {
        const size_t i = g * n + l;
        ASSERT_EQ(sum[i], s);
        ASSERT_EQ(mx[i], m);
        ASSERT_EQ(bc[i], static_cast<float>((g * n + n / 3) % 97) - 40.0f);
        ASSERT_EQ(dsum[i], 1.0 + s * 0.5);
        ASSERT_EQ(excl[i], e);
        // Added after the comparison, since an exclusive scan leaves out the work-item's own
        // value; the first one gets 0.
        e += static_cast<std::int32_t>((g * n + l) % 97) - 40;
      }
    }
  }
}

TEST(RuntimeGroups, BroadcastSourceOutOfRangeFaults) {
  sycl::queue q;
  try {
    q.submit([&](sycl::handler& h) {
      // Valid sources in a work-group of 32 are 0 to 31, so 32 is the first one outside.
      h.parallel_for(sycl::nd_range<1>(64, 32),
                     [=](sycl::nd_item<1> it) { (void)sycl::group_broadcast(it.get_group(), 1, 32); });
    });
    ADD_FAILURE() << "no fault";
  } catch (const sycl::exception& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("group_broadcast source out of range in "));
  }
}

}  // namespace
