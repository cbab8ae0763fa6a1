// The tensor-iterator offset calculator and its magic-number divider.

#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <ATen/TensorIterator.h>

#include <cstdint>
#include <vector>

#include "includes/OffsetCalculator.h"

namespace {

using Divider = IntDivider<unsigned int>;

TEST(IntDivider, MagicNumbers) {
  struct Case {
    unsigned int d, multiplier, shift;
  };
  // This is 1431655766. Read as the factor 2^32 + multiplier it is about 4/3 of 2^32; a shift by 2
  // then gives 1/3 and by 4 gives 1/12, so 3 and 12 share it.
  const unsigned int third = static_cast<unsigned int>((uint64_t(1) << 32) / 3 + 1);
  for (const Case& c : std::vector<Case>{{1, 1, 0}, {2, 1, 1}, {3, third, 2}, {12, third, 4},
                                          {128, 1, 7}}) {
    const Divider div(c.d);
    EXPECT_EQ(div.divisor, c.d);
    EXPECT_EQ(div.multiplier, c.multiplier) << "d = " << c.d;
    EXPECT_EQ(div.shift, c.shift) << "d = " << c.d;
  }
}

TEST(IntDivider, ExactBelowTwoToThe31) {
  const unsigned int max = 0x7fffffffu;
  const std::vector<unsigned int> divisors{1,     2,          3,          5,          7,
                                           12,    128,        1000,       65537,      1u << 30,
                                           12345679, (1u << 30) + 1, max - 1, max};
  // The fixed seed repeats the same dividends on every run, and the state carries over, so the
  // divisors get different stretches of the sequence.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (unsigned int d : divisors) {
    const Divider div(d);
    std::vector<unsigned int> dividends{0, d - 1, d, max};
    if (d < max) dividends.push_back(d + 1);
    // The last dividend with quotient 1: for d = 7, 13 leaves remainder 6. The guard skips d =
    // 2^30, whose value would be max, already listed.
    if (d <= max / 2) dividends.push_back(2 * d - 1);
    for (int i = 0; i < 200; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      dividends.push_back(static_cast<unsigned int>(state >> 33));  // below 2^31
    }
    for (unsigned int n : dividends) {
      const auto qr = div.divmod(n);
      ASSERT_EQ(qr.div, n / d) << n << " / " << d;
      ASSERT_EQ(qr.mod, n % d) << n << " % " << d;
      ASSERT_EQ(div.div(n), n / d);
      ASSERT_EQ(div.mod(n), n % d);
    }
  }
}

// Element offset of linear index L (dimension 0 fastest over `sizes`) in a tensor of `strides`.
int64_t reference_offset(int64_t L, at::IntArrayRef sizes, at::IntArrayRef strides) {
  int64_t offset = 0;
  // Indices are peeled off from the last dimension, which therefore moves fastest. With sizes {2,
  // 3} and strides {1, 2}, L = 4 splits into index 1 in both, so the offset is 2 + 1 = 3.
  for (int64_t d = static_cast<int64_t>(sizes.size()) - 1; d >= 0; --d) {
    offset += (L % sizes[d]) * strides[d];
    L /= sizes[d];
  }
  return offset;
}

at::TensorIterator iterator(const at::Tensor& out, std::vector<at::Tensor> inputs) {
  at::TensorIteratorConfig config;
  // The output goes in first, so it is operand 0 and the inputs follow from 1. The dtype check is
  // off because tests mix float, half and double.
  config.check_all_same_dtype(false).add_output(out);
  for (const auto& t : inputs) config.add_input(t);
  return config.build();
}

TEST(OffsetCalculator, ContiguousOperandsAreOneDimension) {
  const at::Tensor a = at::zeros({3, 4, 5});
  const at::Tensor b = at::zeros({3, 4, 5}, at::kHalf);
  auto iter = iterator(a, {b});
  const auto calc = make_element_offset_calculator<2>(iter);
  // Both operands are laid out in the same order, so 3 x 4 x 5 merges into one dimension of 60.
  // Offsets count elements, so float and half agree despite their byte sizes.
  EXPECT_EQ(calc.dims, 1);
  EXPECT_EQ(OffsetCalculator<2>::MAX_DIMS, 12);
  for (unsigned int L = 0; L < 60; ++L) {
    const auto o = calc.get_offsets(L);
    EXPECT_EQ(o[0], L);
    EXPECT_EQ(o[1], L);
  }
}

TEST(OffsetCalculator, StridedAndBroadcastOperands) {
  // Output in row-major order; input a transposed view of [2, 5, 3, 8]; a table broadcast over
  // the first two dimensions (fp64, so element sizes differ); a narrowed last dimension.
  const at::Tensor out = at::zeros({2, 3, 5, 8});
  // The element strides become {120, 8, 24, 1}, so L = 8, index (0, 0, 1, 0), lies at 24 here but
  // at 8 in the output.
  const at::Tensor in = at::zeros({2, 5, 3, 8}, at::kHalf).transpose(1, 2);
  const at::Tensor table = at::zeros({1, 1, 5, 8}, at::kDouble);
  const at::Tensor sliced = at::zeros({2, 3, 5, 16}).narrow(3, 4, 8);
  auto iter = iterator(out, {in, table, sliced});
  const auto calc = make_element_offset_calculator<4>(iter);
  const int64_t numel = out.numel();
  for (int64_t L = 0; L < numel; ++L) {
    const auto o = calc.get_offsets(static_cast<unsigned int>(L));
    ASSERT_EQ(o[0], reference_offset(L, out.sizes(), out.strides()));
    ASSERT_EQ(o[1], reference_offset(L, in.sizes(), in.strides()));
    // Zero strides repeat the table over the first two dimensions: L = 40 is back at offset 0.
    ASSERT_EQ(o[2], reference_offset(L, out.sizes(), {0, 0, 8, 1}));
    ASSERT_EQ(o[3], reference_offset(L, sliced.sizes(), sliced.strides()));
  }
  // An index past the end wraps to the start of the iteration space.
  const auto wrapped = calc.get_offsets(static_cast<unsigned int>(numel));
  const auto first = calc.get_offsets(0);
  for (int a = 0; a < 4; ++a) EXPECT_EQ(wrapped[a], first[a]);
}

TEST(OffsetCalculator, NoDimensionsGiveOffsetZero) {
  // With no dimensions there is nothing to read through the null pointers, and the index has no
  // influence.
  const OffsetCalculator<2> calc(0, nullptr, nullptr, nullptr);
  for (unsigned int L : {0u, 1u, 77u, 0x7fffffffu}) {
    const auto o = calc.get_offsets(L);
    EXPECT_EQ(o[0], 0u);
    EXPECT_EQ(o[1], 0u);
  }
}

TEST(OffsetCalculator, ThirteenUnmergeableDimensionsAreRefused) {
  // Strides 3^i over sizes of 2 cannot be merged with a row-major output.
  std::vector<int64_t> sizes(13, 2), strides(13);
  int64_t stride = 1;
  // The loop leaves stride at 3^13 = 1594323, the size of base; the view's last element, at 3^12 +
  // ... + 1 = 797161, fits inside.
  for (int d = 12; d >= 0; --d, stride *= 3) strides[d] = stride;
  const at::Tensor base = at::zeros({stride});
  const at::Tensor in = base.as_strided(sizes, strides);
  const at::Tensor out = at::zeros(sizes);
  auto iter = iterator(out, {in});
  // Merging neighbours of size 2 needs an outer stride twice the inner one. The input has three
  // times, so all 13 dimensions must survive to reach the limit.
  ASSERT_EQ(iter.ndim(), 13);
  try {
    make_element_offset_calculator<2>(iter);
    FAIL() << "expected a refusal";
  } catch (const c10::Error& e) {
    EXPECT_EQ(e.msg(), "tensor has too many (>12) dims");
  }
}

TEST(KelpraArray, SixteenByteSlots) {
  EXPECT_EQ(alignof(KelpraArray<unsigned int, 2>), 16u);
  EXPECT_EQ(sizeof(KelpraArray<unsigned int, 2>), 16u);
  EXPECT_EQ(sizeof(KelpraArray<unsigned int, 4>), 16u);
}

}  // namespace
