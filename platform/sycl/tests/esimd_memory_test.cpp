// Block, gather/scatter and shared-local-memory accesses inside kernels, with
// their alignment and range checks.
#include <gtest/gtest.h>

#include <sycl/ext/esimd.hpp>

#include "scoped_settings.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace sycl::ext::esimd;
using sycl::half;

// Runs f as an explicit-SIMD kernel of `items` work-items in one work-group.
template <class F>
void run_esimd(std::size_t items, F f) {
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
    // The kernel holds a copy of f, so results come back only through pointers that f captured.
    h.parallel_for(sycl::nd_range<1>(items, items), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL { f(it); });
  });
}

// The fault message of a kernel, or "" if it ran through.
template <class F>
std::string fault_of(F f) {
  // The fault has to leave run_esimd as a sycl::exception on the calling thread; any other
  // exception type passes through and fails the test.
  try {
    run_esimd(1, f);
  } catch (const sycl::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EsimdMemory, BlockAccessAlignment) {
  alignas(64) float buf[80];
  for (int i = 0; i < 80; ++i) buf[i] = float(i);
  // The kernels capture this pointer because [=] on the array itself would copy all 80 floats, and
  // the stores would not reach buf.
  float* p = buf;
  // Element alignment: any element boundary works.
  run_esimd(1, [=](sycl::nd_item<1>) {
    // p + 1 lies 4 bytes past a 64-byte boundary. Elements 1 to 20 are doubled into 41 to 60,
    // hence 2 * 1 at buf[41] and 2 * 20 at buf[60].
    simd<float, 20> v = block_load<float, 20>(p + 1);
    block_store<float, 20>(p + 41, v * 2.0f);
  });
  EXPECT_EQ(buf[41], 2.0f);
  EXPECT_EQ(buf[60], 40.0f);
  // overaligned<16> on a 16-byte boundary works, off it fails loudly.
  run_esimd(1, [=](sycl::nd_item<1>) { block_store<float, 16>(p + 4, block_load<float, 16>(p, overaligned<16>), overaligned<16>); });
  EXPECT_EQ(buf[4], 0.0f);
  // p + 2 is 8 bytes past a 16-byte boundary. The message must name the cause, the function and
  // the required alignment, so rewording it breaks these checks.
  const std::string load = fault_of([=](sycl::nd_item<1>) { (void)block_load<float, 16>(p + 2, overaligned<16>); });
  EXPECT_NE(load.find("misaligned block access"), std::string::npos) << load;
  EXPECT_NE(load.find("block_load"), std::string::npos) << load;
  EXPECT_NE(load.find("16-byte"), std::string::npos) << load;
  const std::string store = fault_of([=](sycl::nd_item<1>) { block_store<float, 8>(p + 1, simd<float, 8>(0.0f), overaligned<16>); });
  EXPECT_NE(store.find("misaligned block access"), std::string::npos) << store;
  EXPECT_EQ(buf[1], 1.0f);  // nothing written
  // fp16 rows of 40 bytes: every second row is only 8-byte aligned.
  alignas(16) half rows[40];
  half* r = rows;
  // r + 20 is at byte 40, and 40 mod 16 is 8: the store passes with overaligned<8>, and the same
  // address is refused with overaligned<16> below.
  run_esimd(1, [=](sycl::nd_item<1>) { block_store<half, 20>(r + 20, simd<half, 20>(1.0f), overaligned<8>); });
  EXPECT_NE(fault_of([=](sycl::nd_item<1>) { block_store<half, 20>(r + 20, simd<half, 20>(1.0f), overaligned<16>); })
                .find("misaligned block access"),
            std::string::npos);
}

TEST(EsimdMemory, GatherAndScatterUseByteOffsets) {
  // dst starts at -1, a value the kernel never writes, so an untouched element can be told from a
  // written one.
  std::vector<std::int32_t> src(64), dst(64, -1);
  for (int i = 0; i < 64; ++i) src[i] = i * 10;
  const std::int32_t* s = src.data();
  std::int32_t* d = dst.data();
  run_esimd(1, [=](sycl::nd_item<1>) {
    // Offsets count bytes, not elements: 0, 16, ..., 240 address elements 0, 4, ..., 60 of 4 bytes
    // each.
    const simd<std::uint32_t, 16> offsets = simd<std::uint32_t, 16>(0, 1) * 16u;  // every 4th element
    simd<std::int32_t, 16> v = gather<std::int32_t, 16>(s, offsets);
    simd_mask<16> even = (simd<std::uint32_t, 16>(0, 1) & 1u) == 0u;
    // Only even lanes are stored, so elements 0, 8, ..., 56 change. Lane 2 loads src[8] = 80 and
    // writes 81, while odd lane 1 leaves dst[4] at -1.
    scatter<std::int32_t, 16>(d, offsets, v + 1, even);
    // Offsets may be a view: every second offset, elements 0, 8, ..., 56.
    const simd<std::int32_t, 8> w = gather<std::int32_t, 8>(s, offsets.select<8, 2>(0));
    scatter<std::int32_t, 8>(d + 1, offsets.select<8, 2>(0), w);
  });
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(dst[4], -1);  // masked lane
  EXPECT_EQ(dst[8], 81);
  EXPECT_EQ(dst[60], -1);
  EXPECT_EQ(dst[56], 561);
  EXPECT_EQ(dst[57], 560);
  EXPECT_EQ(dst[5], -1);
  // Offset 6 is not a multiple of the 4-byte element size, and one such lane is enough to fault
  // the whole gather.
  const std::string msg = fault_of([=](sycl::nd_item<1>) {
    (void)gather<std::int32_t, 4>(s, simd<std::uint32_t, 4>{0, 4, 6, 8});
  });
  EXPECT_NE(msg.find("misaligned"), std::string::npos) << msg;
}

TEST(EsimdMemory, SharedLocalMemoryIsPoisonedSharedAndOrdered) {
  const syclcpu_test::scoped_settings unchecked({});  // reads fresh memory on purpose
  std::vector<float> out(4 * 16, 0.0f);
  std::vector<std::uint32_t> fresh(4, 0);
  float* o = out.data();
  std::uint32_t* fr = fresh.data();
  run_esimd(4, [=](sycl::nd_item<1> it) {
    // The layout is four 64-byte slots, one per work-item, followed at byte 256 by four 4-byte
    // scalars, 272 bytes in all.
    slm_init<4 * 16 * 4 + 16>();
    const std::uint32_t w = std::uint32_t(it.get_local_id(0));
    // This read comes before any store to the slot, so it sees the fill pattern, which is checked
    // as 0xffffffff after the kernel.
    fr[w] = slm_scalar_load<std::uint32_t>(4 * 16 * 4 + 4 * w);
    barrier();
    slm_block_store<float, 16>(w * 64, simd<float, 16>(float(w), 1.0f));
    slm_scalar_store<float>(4 * 16 * 4 + 4 * w, float(w) * 0.5f);
    // Without this barrier a work-item could load its neighbour's slot, or gather the scalars,
    // before the others have stored them.
    barrier();
    // Read the neighbour's slot, and everyone's scalar through a gather.
    simd<float, 16> v = slm_block_load<float, 16>(((w + 1) % 4) * 64);
    simd<float, 4> sc = slm_gather<float, 4>(simd<std::uint32_t, 4>(4 * 16 * 4, 4));
    // The gathered scalars are 0, 0.5, 1 and 1.5 and go into lanes 0 to 3 only. Lane 3 therefore
    // ends as n + 3 + 1.5, and lane 15 stays n + 15.
    v.select<4, 1>(0) += sc;
    block_store<float, 16>(o + w * 16, v);
  });
  for (int w = 0; w < 4; ++w) {
    EXPECT_EQ(fresh[w], 0xffffffffu);
    const int n = (w + 1) % 4;
    EXPECT_EQ(out[w * 16 + 0], float(n) + 0.0f);
    EXPECT_EQ(out[w * 16 + 3], float(n) + 3.0f + 1.5f);
    EXPECT_EQ(out[w * 16 + 15], float(n) + 15.0f);
  }
}

TEST(EsimdMemory, SharedLocalMemoryRangeAndAlignmentFaults) {
  const std::string over = fault_of([](sycl::nd_item<1>) {
    // The load at 200 is aligned but needs 64 bytes and would end at 264, past the 256 reserved;
    // the range check must cover the end of the block, not just its start.
    slm_init(256);
    (void)slm_block_load<float, 16>(200);
  });
  EXPECT_NE(over.find("shared local memory out of range"), std::string::npos) << over;
  EXPECT_NE(over.find("200"), std::string::npos) << over;
  const std::string store = fault_of([](sycl::nd_item<1>) {
    slm_init(256);
    slm_block_store<float, 16>(192, simd<float, 16>(0.0f));  // ends exactly at 256: fine
    slm_scalar_store<float>(256, 1.0f);
  });
  EXPECT_NE(store.find("shared local memory out of range"), std::string::npos) << store;
  // No slm_init has run in this kernel, so even offset 0 is out of range.
  const std::string none = fault_of([](sycl::nd_item<1>) { (void)slm_scalar_load<int>(0); });
  EXPECT_NE(none.find("shared local memory out of range"), std::string::npos) << none;
  const std::string mis = fault_of([](sycl::nd_item<1>) {
    // Bytes 6 to 9 are within range, so only the alignment check can raise this fault.
    slm_init(256);
    (void)slm_scalar_load<float>(6);
  });
  EXPECT_NE(mis.find("misaligned shared local memory access"), std::string::npos) << mis;
  const std::string scat = fault_of([](sycl::nd_item<1>) {
    slm_init(64);
    // Three lanes are in range and the last starts exactly at the end of the 64 bytes; a single
    // bad lane must fault.
    slm_scatter<std::uint32_t, 4>(simd<std::uint32_t, 4>{0, 4, 8, 64}, simd<std::uint32_t, 4>(1u));
  });
  EXPECT_NE(scat.find("shared local memory out of range"), std::string::npos) << scat;
  // 128 KiB is the largest size accepted: 4 bytes more fault here, while the kernel below reserves
  // exactly that much and writes its last 8 bytes.
  const std::string big = fault_of([](sycl::nd_item<1>) { slm_init(128 * 1024 + 4); });
  EXPECT_FALSE(big.empty());
  EXPECT_EQ(fault_of([](sycl::nd_item<1>) {
              slm_init<128 * 1024>();
              slm_scalar_store<double>(128 * 1024 - 8, 1.0);
            }),
            "");
}

// Many work-groups at once on the worker threads: each has its own shared
// local memory, and a halving exchange through it needs every barrier.
TEST(EsimdMemory, WorkGroupsHaveTheirOwnSharedLocalMemory) {
  constexpr int groups = 64, items = 16, lanes = 32;
  std::vector<float> out(groups * items, 0.0f);
  float* o = out.data();
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(groups * items, items), [=](sycl::nd_item<1> it) SYCL_ESIMD_KERNEL {
      slm_init<items * lanes * 4>();
      const std::uint32_t w = std::uint32_t(it.get_local_id(0));
      const float g = float(it.get_group(0));
      slm_block_store<float, lanes>(w * lanes * 4, simd<float, lanes>(g * 1000.0f + float(w), 0.0f));
      // half_count runs through 8, 4, 2, 1 and ends when 1 / 2 becomes 0. Each round folds the
      // upper half of the active slots into the lower half, so slot 0 ends with the sum of all 16.
      for (std::uint32_t half_count = items / 2; half_count >= 1; half_count /= 2) {
        barrier();
        simd<float, lanes> mine = slm_block_load<float, lanes>(w * lanes * 4);
        if (w < half_count) mine += slm_block_load<float, lanes>((w + half_count) * lanes * 4);
        // The first barrier of a round waits for the previous stores. This one holds back the new
        // stores until every item has loaded, since a neighbour may still be reading the slot
        // about to be overwritten.
        barrier();
        slm_block_store<float, lanes>(w * lanes * 4, mine);
      }
      barrier();
      // Byte 124 is the last lane of slot 0, so all items of a group report the same total. Group
      // 2 gives 16 * 2000 + 120 = 32120, and a value leaking in from another group would change
      // it.
      o[it.get_global_id(0)] = slm_scalar_load<float>(4 * (lanes - 1));
    });
  });
  for (int g = 0; g < groups; ++g)
    for (int w = 0; w < items; ++w)
      ASSERT_EQ(out[g * items + w], float(g) * 1000.0f * items + float(items * (items - 1) / 2)) << g << " " << w;
}

TEST(EsimdMemory, VectorAlignedNeedsTheVectorAlignment) {
  alignas(64) float buf[40] = {};
  float* p = buf;
  run_esimd(1, [=](sycl::nd_item<1>) { (void)block_load<float, 16>(p, vector_aligned); });
  // p + 8 is 32 bytes past a 64-byte boundary, while vector_aligned asks for 64 bytes with 16
  // floats.
  const std::string msg = fault_of([=](sycl::nd_item<1>) { (void)block_load<float, 16>(p + 8, vector_aligned); });
  EXPECT_NE(msg.find("64-byte"), std::string::npos) << msg;
}

}  // namespace
