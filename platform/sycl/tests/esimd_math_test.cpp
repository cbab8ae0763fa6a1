// Lane-wise math: accuracy of the vector exponentials, NaN rules of max/min,
// exactness of sqrt/inv/rsqrt, half lanes rounding the float result.
#include <gtest/gtest.h>

#include <sycl/ext/esimd.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using namespace sycl::ext::esimd;
using sycl::half;

// The error is counted in steps between neighbouring floats just above |ref|. A NaN, infinite or
// zero reference asks for an exact match instead, and a miss returns 1e30, which no ulp bound lets
// through.
double ulps(float got, double ref) {
  if (std::isnan(ref)) return std::isnan(got) ? 0 : 1e30;
  if (std::isinf(ref) || ref == 0) return double(got) == ref ? 0 : 1e30;
  const float r = float(ref);
  double unit = std::nextafter(std::fabs(r), INFINITY) - std::fabs(r);
  // Below the smallest normal float the spacing is constant at 2^-149, so a result of 0 for a
  // reference of 2^-150 scores 0.5 ulp.
  if (std::fabs(ref) < std::numeric_limits<float>::min()) unit = std::numeric_limits<float>::denorm_min();
  return std::fabs(double(got) - ref) / unit;
}

TEST(EsimdMath, ExponentialsAreAccurateOverTheWholeRange) {
  constexpr int N = 64;
  double worst2 = 0, worst = 0;
  // The counter is 64 bits wide so that it can pass 2^32 and end the loop. Each pass tests 64 bit
  // patterns 625 apart, and the passes lie 2560576 patterns apart, so every sign and exponent is
  // visited at least three times.
  for (std::uint64_t u = 0; u < (1ull << 32); u += 64 * 40009) {
    simd<float, N> x;
    for (int i = 0; i < N; ++i) x[i] = __builtin_bit_cast(float, std::uint32_t(u + std::uint64_t(i) * 625));
    const simd<float, N> e2 = exp2(x), e = exp(x);
    for (int i = 0; i < N; ++i) {
      // NaN inputs are settled here and skipped, so the ulp maxima below are built from numeric
      // inputs only.
      if (std::isnan(x[i])) {
        EXPECT_TRUE(std::isnan(e2[i]) && std::isnan(e[i]));
        continue;
      }
      worst2 = std::max(worst2, ulps(e2[i], std::exp2(double(x[i]))));
      worst = std::max(worst, ulps(e[i], std::exp(double(x[i]))));
      // The scalar forms are the same functions.
      ASSERT_EQ(__builtin_bit_cast(std::uint32_t, exp2(x[i])), __builtin_bit_cast(std::uint32_t, e2[i]));
    }
  }
  EXPECT_LE(worst2, 2.0);
  EXPECT_LE(worst, 2.0);
  // These are the edges of the float range: 2^128 is past the largest float and must give
  // infinity, while 2^-149 is the smallest subnormal and must not be flushed to zero.
  const simd<float, 8> s{INFINITY, -INFINITY, 128.0f, -149.0f, -150.0f, 0.0f, -0.0f, 127.99f};
  const simd<float, 8> r = exp2(s);
  EXPECT_EQ(r[0], INFINITY);
  EXPECT_EQ(r[1], 0.0f);
  EXPECT_EQ(r[2], INFINITY);
  EXPECT_EQ(r[3], std::ldexp(1.0f, -149));
  EXPECT_EQ(r[4], 0.0f);  // 2^-150 is a tie between 0 and the smallest subnormal
  EXPECT_EQ(r[5], 1.0f);
  EXPECT_EQ(r[6], 1.0f);
  EXPECT_TRUE(std::isfinite(r[7]));
  EXPECT_EQ(exp(simd<float, 2>{-INFINITY, 100.0f})[0], 0.0f);
  // e^100 is about 2.7e43, beyond the largest float of about 3.4e38.
  EXPECT_EQ(exp(simd<float, 2>{-INFINITY, 100.0f})[1], INFINITY);
  // The softmax form of the kernels: exp2((s - m) * log2 e) with s = m gives exactly 1.
  EXPECT_EQ(exp2((simd<float, 4>(3.5f) - 3.5f) * 1.44269502f)[0], 1.0f);
}

TEST(EsimdMath, MaxAndMinReturnTheNumberAgainstNaN) {
  const simd<float, 4> a{NAN, 1.0f, NAN, -2.0f};
  const simd<float, 4> b{3.0f, NAN, NAN, -1.0f};
  const simd<float, 4> mx = max(a, b), mn = min(a, b);
  // A NaN in one operand gives way to the number in the other, whichever side it is on; the result
  // is NaN only in lane 2, where both are NaN.
  EXPECT_EQ(mx[0], 3.0f);
  EXPECT_EQ(mx[1], 1.0f);
  EXPECT_TRUE(std::isnan(mx[2]));
  EXPECT_EQ(mx[3], -1.0f);
  EXPECT_EQ(mn[0], 3.0f);
  EXPECT_EQ(mn[1], 1.0f);
  EXPECT_TRUE(std::isnan(mn[2]));
  EXPECT_EQ(mn[3], -2.0f);
  EXPECT_EQ(max(NAN, 2.0f), 2.0f);
  EXPECT_EQ(max(a, 0.0f)[0], 0.0f);
  EXPECT_EQ(max(0.0f, a)[3], 0.0f);
  EXPECT_EQ(min(simd<int, 3>{-5, 7, 0}, 1)[1], 1);
  // The views cover lanes 2 and 3, so lane 1 of the result compares -2 with -1.
  EXPECT_EQ(max(a.select<2, 1>(2), b.select<2, 1>(2))[1], -1.0f);
  EXPECT_EQ(float(max(simd<half, 2>(1.5f), simd<half, 2>(NAN))[0]), 1.5f);
  EXPECT_EQ(abs(simd<int, 2>{-3, 4})[0], 3);
  EXPECT_EQ(abs(simd<float, 2>{-0.0f, -2.5f})[1], 2.5f);
  // -0.0f == 0.0f is true, so only the sign bit shows that abs cleared the sign of a negative
  // zero.
  EXPECT_FALSE(std::signbit(abs(simd<float, 2>{-0.0f, 1.0f})[0]));
}

TEST(EsimdMath, SqrtInvRsqrtAreCorrectlyRounded) {
  simd<float, 20> x(0.125f, 0.731f);
  // Lanes 0 and 1 are replaced by the special inputs, which is why the loop below starts at 2,
  // where x is 0.125 + 2 * 0.731 = 1.587.
  x[0] = -1.0f;
  x[1] = 0.0f;
  const simd<float, 20> s = sqrt(x), r = rsqrt(x), v = inv(x);
  EXPECT_TRUE(std::isnan(s[0]));
  EXPECT_EQ(r[1], INFINITY);
  for (int i = 2; i < 20; ++i) {
    EXPECT_EQ(s[i], std::sqrt(x[i]));
    // The expected value is rounded twice, at the root and at the division, and EXPECT_EQ leaves
    // no slack, so a fast approximate reciprocal root would not pass.
    EXPECT_EQ(r[i], 1.0f / std::sqrt(x[i]));
    EXPECT_EQ(v[i], 1.0f / x[i]);
  }
  EXPECT_EQ(sqrt(simd<double, 3>(2.0))[2], std::sqrt(2.0));
  EXPECT_EQ(sqrt(9.0f), 3.0f);
}

TEST(EsimdMath, OtherFunctionsAndHalfLanes) {
  const simd<float, 10> x(-2.0f, 0.45f);
  // abs keeps the arguments in the domain: a negative base raised to 1.5 is NaN, and NaN would
  // fail every EXPECT_EQ below.
  const simd<float, 10> sn = sin(x), cs = cos(x), th = tanh(x), lg = log2(abs(x) + 1.0f), pw = pow(abs(x), 1.5f);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(sn[i], std::sin(x[i]));
    EXPECT_EQ(cs[i], std::cos(x[i]));
    EXPECT_EQ(th[i], std::tanh(x[i]));
    EXPECT_EQ(lg[i], std::log2(std::fabs(x[i]) + 1.0f));
    EXPECT_EQ(pw[i], std::pow(std::fabs(x[i]), 1.5f));
  }
  // half lanes: the float result rounded once to half.
  const simd<half, 10> h = x;
  const simd<half, 10> he = exp2(h), hc = cos(h);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(he[i].bits(), half(exp2(float(h[i]))).bits());
    EXPECT_EQ(hc[i].bits(), half(std::cos(float(h[i]))).bits());
  }
  static_assert(std::is_same_v<decltype(exp2(h)), simd<half, 10>>);
  static_assert(std::is_same_v<decltype(exp2<float, 10>(x)), simd<float, 10>>);
  EXPECT_EQ(float(exp2(half(3.0f))), 8.0f);
}

}  // namespace
