// The shared numerics of the kernels: the bits of the constants, the order of the halving trees
// and the NaN rules of the two halving maxima.

#include <gtest/gtest.h>

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

#include "includes/halving.h"
#include "includes/numeric_constants.h"

namespace {

namespace esimd = sycl::ext::esimd;

uint32_t bits(float f) { return __builtin_bit_cast(uint32_t, f); }
uint16_t bits(sycl::half h) { return __builtin_bit_cast(uint16_t, h); }

TEST(NumericConstants, BitPatterns) {
  EXPECT_EQ(bits(numeric::log2e), 0x3FB8AA3Bu);
  EXPECT_EQ(bits(numeric::neg_log2e), 0xBFB8AA3Bu);
  EXPECT_EQ(bits(numeric::lowest<float>), 0xFF7FFFFFu);
  EXPECT_EQ(bits(numeric::lowest<sycl::half>), 0xFBFF);
  EXPECT_EQ(numeric::log2e, 1.44269502f);
}

TEST(NumericConstants, TheTwoScaleTablesDifferOnlyAt96) {
  // The quotient table is what 1.0f / sqrtf(HD) gives; the nearest table the correctly rounded value.
  EXPECT_EQ(bits(numeric::softmax_scale_quotient<96>()), bits(1.0f / std::sqrt(96.0f)));
  EXPECT_EQ(bits(numeric::softmax_scale_quotient<96>()), 0x3dd105ebu);
  EXPECT_EQ(bits(numeric::softmax_scale_nearest<float, 96>()), 0x3dd105ecu);
  EXPECT_EQ(bits(numeric::softmax_scale_nearest<float, 96>()), bits(static_cast<float>(1.0 / std::sqrt(96.0))));
  EXPECT_EQ(bits(numeric::softmax_scale_quotient<128>()), bits(numeric::softmax_scale_nearest<float, 128>()));
  EXPECT_EQ(bits(numeric::softmax_scale_quotient<80>()), bits(numeric::softmax_scale_nearest<float, 80>()));
  EXPECT_EQ(bits(numeric::softmax_scale_quotient<64>()), bits(numeric::softmax_scale_nearest<float, 64>()));
  EXPECT_EQ(bits(numeric::softmax_scale_nearest<float, 40>()), bits(static_cast<float>(1.0 / std::sqrt(40.0))));
  for (auto [half_scale, exact] : {std::pair{numeric::softmax_scale_nearest<sycl::half, 128>(), 1.0 / std::sqrt(128.0)},
                                   std::pair{numeric::softmax_scale_nearest<sycl::half, 96>(), 1.0 / std::sqrt(96.0)},
                                   std::pair{numeric::softmax_scale_nearest<sycl::half, 80>(), 1.0 / std::sqrt(80.0)},
                                   std::pair{numeric::softmax_scale_nearest<sycl::half, 64>(), 1.0 / std::sqrt(64.0)},
                                   std::pair{numeric::softmax_scale_nearest<sycl::half, 40>(), 1.0 / std::sqrt(40.0)}}) {
    EXPECT_EQ(bits(half_scale), bits(sycl::half(static_cast<float>(exact))));
  }
}

// The tree of a width, written out by hand, in float: any other pairing gives other roundings.
template <int N>
float sum_by_hand(const float (&x)[N]) {
  float v[N];
  for (int i = 0; i < N; ++i) v[i] = x[i];
  int n = N;
  if (N == 96 || N == 80) {
    const int tail = N - 64;
    for (int w = 32; w >= tail; w /= 2) {
      for (int i = 0; i < w; ++i) v[i] = v[i] + v[i + w];
    }
    for (int i = 0; i < tail; ++i) v[i] = v[i] + x[64 + i];
    n = tail;
  }
  for (int w = n / 2; w >= 1; w /= 2) {
    for (int i = 0; i < w; ++i) v[i] = v[i] + v[i + w];
  }
  return v[0];
}

template <int N>
void expect_sum_order() {
  float x[N];
  esimd::simd<float, N> v;
  for (int i = 0; i < N; ++i) {
    // Magnitudes far apart, so that the pairing shows in the rounding.
    x[i] = std::ldexp(1.0f + 0.37f * static_cast<float>(i % 7), (i * 11) % 29 - 14) * (i % 3 == 0 ? -1.0f : 1.0f);
    v[i] = x[i];
  }
  EXPECT_EQ(bits(halving::sum(v)), bits(sum_by_hand<N>(x))) << "width " << N;
}

TEST(Halving, SumPairsTheHalvesAtEveryLevel) {
  expect_sum_order<128>();
  expect_sum_order<96>();
  expect_sum_order<80>();
  expect_sum_order<64>();
  expect_sum_order<32>();
}

TEST(Halving, MaximaNamedByTheirNanRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  esimd::simd<float, 32> v;
  for (int i = 0; i < 32; ++i) v[i] = static_cast<float>(i % 5);

  // A NaN in lane 0 meets lane 16 first, in the lower half.
  esimd::simd<float, 32> first = v;
  first[0] = nan;
  EXPECT_EQ(halving::max_num(first), 4.0f);
  EXPECT_EQ(halving::max_unordered_second(first), 4.0f);

  // A NaN in the last lane is on the upper side at every level.
  esimd::simd<float, 32> last = v;
  last[31] = nan;
  EXPECT_EQ(halving::max_num(last), 4.0f);
  EXPECT_TRUE(std::isnan(halving::max_unordered_second(last)));

  // Lane 16 is upper only at the first level.
  esimd::simd<float, 32> middle = v;
  middle[16] = nan;
  EXPECT_EQ(halving::max_unordered_second(middle), 4.0f);

  esimd::simd<float, 32> all = nan;
  EXPECT_TRUE(std::isnan(halving::max_num(all)));
  EXPECT_TRUE(std::isnan(halving::max_unordered_second(all)));
}

}  // namespace
