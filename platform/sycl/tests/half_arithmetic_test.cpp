// sycl::half arithmetic: every operation rounds to half; mixed types follow
// the usual arithmetic conversions; IEEE comparisons; limits; scalar math.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

using sycl::half;

TEST(HalfArithmetic, EveryStepRoundsToHalf) {
  const half one = 1.0f, tiny = half::from_bits(0x1000);  // 2^-11: half an ulp of 1
  // (1 + 2^-11) is a tie and rounds to 1; adding 2^-11 again stays at 1.
  const half stepwise = (one + tiny) + tiny;
  EXPECT_EQ(stepwise.bits(), 0x3c00);
  // The float sum rounded once would be 1 + 2^-10.
  EXPECT_EQ(half(float(one) + float(tiny) + float(tiny)).bits(), 0x3c01);

  half acc = one;
  acc += tiny;
  acc += tiny;
  EXPECT_EQ(acc.bits(), 0x3c00);

  // Products and quotients round too.
  const half third = half(1.0f) / half(3.0f);
  EXPECT_EQ(third.bits(), 0x3555);
  EXPECT_EQ((third * half(3.0f)).bits(), 0x3c00);
  EXPECT_EQ((half(300.0f) * half(300.0f)).bits(), 0x7c00);  // overflow to infinity
  EXPECT_EQ((half(-300.0f) * half(300.0f)).bits(), 0xfc00);
  const half sub = half::from_bits(0x0400) / half(4.0f);  // smallest normal / 4 stays subnormal
  EXPECT_EQ(sub.bits(), 0x0100);
  EXPECT_EQ((-half(2.0f)).bits(), 0xc000);
  half i = 2047.0f;
  ++i;
  EXPECT_EQ(float(i), 2048.0f);
  ++i;  // 2049 is not a half: ties to 2048
  EXPECT_EQ(float(i), 2048.0f);
}

TEST(HalfArithmetic, MixedTypesFollowUsualConversions) {
  const half h = 1.5f;
  static_assert(std::is_same_v<decltype(h + h), half>);
  static_assert(std::is_same_v<decltype(h * 2), half>);
  static_assert(std::is_same_v<decltype(2 * h), half>);
  static_assert(std::is_same_v<decltype(h * 2.0f), float>);
  static_assert(std::is_same_v<decltype(2.0 * h), double>);
  EXPECT_EQ(h * 2, half(3.0f));
  // half + float computes in float: no rounding to half.
  EXPECT_EQ(h + 1e-4f, 1.5f + 1e-4f);
  EXPECT_EQ(double(h) + 1e-10, h + 1e-10);
  float f = h;
  double d = h;
  EXPECT_EQ(f, 1.5f);
  EXPECT_EQ(d, 1.5);
}

TEST(HalfArithmetic, ComparisonsAreIeee) {
  const half nan = std::numeric_limits<half>::quiet_NaN();
  const half z = 0.0f, nz = -0.0f;
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
  EXPECT_FALSE(nan < z);
  EXPECT_FALSE(nan >= z);
  EXPECT_TRUE(z == nz);
  EXPECT_TRUE(half(1.0f) < half(2.0f));
  EXPECT_TRUE(half(1.0f) == 1);
  EXPECT_TRUE(half(1.5f) > 1.4f);
}

TEST(HalfArithmetic, NumericLimits) {
  using L = std::numeric_limits<half>;
  static_assert(L::is_specialized && L::digits == 11 && L::is_iec559);
  EXPECT_EQ(float(L::max()), 65504.0f);
  EXPECT_EQ(float(L::lowest()), -65504.0f);
  EXPECT_EQ(float(L::min()), std::ldexp(1.0f, -14));
  EXPECT_EQ(float(L::denorm_min()), std::ldexp(1.0f, -24));
  EXPECT_EQ(float(L::epsilon()), std::ldexp(1.0f, -10));
  EXPECT_TRUE(std::isinf(float(L::infinity())));
  EXPECT_TRUE(std::isnan(float(L::quiet_NaN())));
  EXPECT_TRUE(std::isnan(float(L::signaling_NaN())));
  static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>);
}

TEST(HalfArithmetic, ScalarMathRoundsTheFloatResult) {
  const half x = 0.7f;
  EXPECT_EQ(sycl::exp(x).bits(), half(std::exp(float(x))).bits());
  EXPECT_EQ(sycl::sqrt(half(2.0f)).bits(), half(std::sqrt(2.0f)).bits());
  EXPECT_EQ(sycl::rsqrt(4.0f), 0.5f);
  EXPECT_EQ(sycl::native::recip(4.0), 0.25);
  EXPECT_EQ(sycl::fmax(1.0f, NAN), 1.0f);
  EXPECT_EQ(sycl::fmin(NAN, 2.0f), 2.0f);
  EXPECT_EQ(float(sycl::fabs(half(-3.0f))), 3.0f);
  EXPECT_EQ(sycl::mul_hi(0x80000000u, 4u), 2u);
  EXPECT_EQ(sycl::mul_hi(-1, 1), -1);
  EXPECT_EQ(sycl::mul_hi(std::uint64_t(1) << 63, std::uint64_t(4)), 2u);
  EXPECT_FLOAT_EQ(sycl::pow(2.0f, 10.0f), 1024.0f);
  EXPECT_FLOAT_EQ(sycl::tanh(0.5f), std::tanh(0.5f));
  EXPECT_FLOAT_EQ(sycl::native::exp2(3.0f), 8.0f);
}

}  // namespace
