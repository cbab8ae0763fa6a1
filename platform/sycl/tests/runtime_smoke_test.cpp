/*
 * Rotates global ids within work-groups of 16 through local memory, with a barrier so that
 * neighbours are read only after they are written: work-item 63 gets 48.
 */
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>
#include <vector>

TEST(Smoke, Basic) {
  sycl::queue q;
  std::vector<int> out(64, 0);
  int* p = out.data();
  q.submit([&](sycl::handler& h) {
    sycl::local_accessor<int, 1> loc(sycl::range<1>(16), h);
    h.parallel_for(sycl::nd_range<1>(64, 16), [=](sycl::nd_item<1> it) {
      size_t l = it.get_local_id(0);
      loc[l] = (int)it.get_global_id(0);
      it.barrier();
      p[it.get_global_id(0)] = loc[(l + 1) % 16];
    });
  });
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], (i / 16) * 16 + (i % 16 + 1) % 16);
}
