// sycl::half conversions: every bit pattern, and float -> half against an
// independent nearest-value search.
#include <gtest/gtest.h>

#include <sycl/sycl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using sycl::half;

// memcpy reads the representation without breaking aliasing rules. Comparing the integers tells
// -0.0f from 0.0f and lets identical NaNs compare equal, which == on floats does not.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float float_of(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// All exponent bits set with a zero fraction is infinity, so 0x7c00 gives false. The sign bit is
// masked out of both tests.
bool is_half_nan(std::uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0; }

// Value of a non-negative finite half pattern, computed from the definition.
double half_value(std::uint16_t h) {
  // The mask drops the sign. Exponent field 0 means a subnormal, m * 2^-24; otherwise the implicit
  // 1024 joins the fraction. For 0x3c00, e is 15 and m is 0, giving 1024 * 2^-10 = 1.
  const int e = (h >> 10) & 0x1f, m = h & 0x3ff;
  if (e == 0) return std::ldexp(double(m), -24);
  return std::ldexp(double(1024 + m), e - 25);
}

// Reference float -> half: nearest of all non-negative finite halves (plus
// 65536 standing for infinity, as the rounding boundary), ties to the even
// pattern. Independent of the bit manipulation under test.
class reference_rounding {
 public:
  reference_rounding() {
    // Non-negative half patterns ascend with their values, so the vector is sorted for the binary
    // search and an index into it is the pattern itself.
    for (std::uint32_t h = 0; h < 0x7c00u; ++h) values_.push_back(half_value(std::uint16_t(h)));
    values_.push_back(65536.0);  // pattern 0x7c00
  }
  std::uint16_t operator()(float f) const {
    if (std::isnan(f)) return 0x7e00;
    const std::uint16_t sign = std::signbit(f) ? 0x8000 : 0;
    const double a = std::fabs(double(f));
    // Takes infinity and everything from 65536 up, so the search below finds an element no later
    // than the last one, index 0x7c00.
    if (a >= 65536.0) return sign | 0x7c00;
    auto it = std::lower_bound(values_.begin(), values_.end(), a);
    std::size_t hi = std::size_t(it - values_.begin());
    if (values_[hi] == a) return std::uint16_t(sign | hi);
    // Zero has already matched index 0 exactly, so hi is at least 1 here.
    const std::size_t lo = hi - 1;
    const double dlo = a - values_[lo], dhi = values_[hi] - a;
    // lo and hi are consecutive, so exactly one is even. For 65520 the neighbours are 65504
    // (0x7bff) and 65536 (0x7c00), both 16 away; 0x7bff is odd, so the result is infinity.
    std::size_t pick = dlo < dhi ? lo : dhi < dlo ? hi : (lo % 2 == 0 ? lo : hi);
    return std::uint16_t(sign | pick);
  }

 private:
  std::vector<double> values_;
};

std::uint16_t to_bits(float f) { return half(f).bits(); }

TEST(HalfConversion, EveryPatternRoundTripsThroughFloat) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const half x = half::from_bits(std::uint16_t(h));
    const float f = x;
    if (is_half_nan(std::uint16_t(h))) {
      ASSERT_TRUE(std::isnan(f)) << std::hex << h;
      // NaN stays NaN, quieted, with sign and payload kept.
      EXPECT_EQ(to_bits(f), h | 0x200u) << std::hex << h;
      continue;
    }
    // half_value does not handle exponent 31, hence the separate infinity branch. This comparison
    // treats -0.0 and 0.0 as equal; the bit comparison after it checks the sign of zero.
    ASSERT_EQ(double(f), (h & 0x8000u ? -1.0 : 1.0) * ((h & 0x7fffu) == 0x7c00u ? INFINITY : half_value(h & 0x7fff)))
        << std::hex << h;
    ASSERT_EQ(to_bits(f), h) << std::hex << h;
    ASSERT_EQ(half(double(f)).bits(), h) << std::hex << h;
  }
}

TEST(HalfConversion, SoftwareAndHardwarePathsAgreeOnEveryPattern) {
  for (std::uint32_t h = 0; h < 65536; ++h)
    ASSERT_EQ(bits_of(sycl::detail::half_bits_to_float_soft(std::uint16_t(h))),
              bits_of(sycl::detail::half_bits_to_float(std::uint16_t(h))))
        << std::hex << h;
}

TEST(HalfConversion, FloatToHalfMatchesReference) {
  const reference_rounding ref;
  std::vector<float> sample;
  // A spread over all float patterns.
  for (std::uint64_t u = 0; u < (1ull << 32); u += 65521) sample.push_back(float_of(std::uint32_t(u)));
  // Every tie between neighbouring halves and its two float neighbours, in both signs.
  for (std::uint32_t h = 0; h < 0x7c00u; ++h) {
    // The last pair uses 65536 as its upper end, so its midpoint is 65520, where rounding turns to
    // infinity.
    const double lo = half_value(std::uint16_t(h)), hi = h + 1 == 0x7c00u ? 65536.0 : half_value(std::uint16_t(h + 1));
    const float mid = float((lo + hi) / 2);  // exact in float
    ASSERT_EQ(double(mid), (lo + hi) / 2);
    for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, INFINITY), float(lo)}) {
      sample.push_back(f);
      sample.push_back(-f);
    }
  }
  // Subnormal boundaries, overflow boundaries, specials.
  for (float f : {0.0f, -0.0f, 5.9604645e-8f, 2.9802322e-8f, 2.9802326e-8f, 2.98023224e-8f, 1e-10f, 6.1035156e-5f,
                  6.0975552e-5f, 65504.0f, 65519.996f, 65520.0f, 65536.0f, 1e10f, INFINITY, -INFINITY,
                  std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()})
    sample.push_back(f);

  // One bulk call converts the whole sample; the loop then holds the scalar, software and bulk
  // results against each other for each input.
  std::vector<std::uint16_t> bulk(sample.size());
  sycl::detail::float_to_half_n(sample.data(), bulk.data(), sample.size());
  for (std::size_t i = 0; i < sample.size(); ++i) {
    const float f = sample[i];
    const std::uint16_t got = to_bits(f);
    // The reference returns one fixed NaN pattern while the conversion keeps sign and payload, so
    // NaNs are compared by class alone.
    if (std::isnan(f)) {
      EXPECT_TRUE(is_half_nan(got));
      continue;
    }
    ASSERT_EQ(got, ref(f)) << "float bits " << std::hex << bits_of(f);
    ASSERT_EQ(sycl::detail::float_to_half_bits_soft(f), got) << "float bits " << std::hex << bits_of(f);
    ASSERT_EQ(bulk[i], got) << "bulk, float bits " << std::hex << bits_of(f);
  }
}

TEST(HalfConversion, NaNsStayQuietNaNs) {
  // 0x7f800001 has its one fraction bit among the 13 that a half drops; unless the quiet bit is
  // set, the result would be 0x7c00, an infinity. In 0x7f802000 the one fraction bit is the lowest
  // that survives.
  for (std::uint32_t u : {0x7f800001u, 0x7fc00000u, 0xffbfffffu, 0x7fffffffu, 0x7f802000u}) {
    const std::uint16_t h = to_bits(float_of(u));
    EXPECT_TRUE(is_half_nan(h)) << std::hex << u;
    EXPECT_TRUE(h & 0x200u) << std::hex << u;
    EXPECT_EQ(h & 0x8000u, (u >> 16) & 0x8000u);
    EXPECT_EQ(sycl::detail::float_to_half_bits_soft(float_of(u)), h) << std::hex << u;
  }
}

TEST(HalfConversion, BulkHelpersMatchScalarAtEveryLength) {
  std::vector<std::uint16_t> all(65536);
  for (std::uint32_t h = 0; h < 65536; ++h) all[h] = std::uint16_t(h);
  std::vector<float> f(65536);
  sycl::detail::half_to_float_n(all.data(), f.data(), all.size());
  for (std::uint32_t h = 0; h < 65536; ++h)
    ASSERT_EQ(bits_of(f[h]), bits_of(float(half::from_bits(std::uint16_t(h))))) << std::hex << h;
  // Odd lengths exercise the tails of the vector loops.
  for (std::size_t n = 0; n <= 40; ++n) {
    // The extra last element of dst and hb is a guard: it must still hold its initial value after
    // a conversion of n elements.
    std::vector<float> src(n), dst(n + 1, -7.0f);
    std::vector<std::uint16_t> hb(n + 1, 0xabcd);
    // Most of these thirds are inexact in a half, so the vector loops have to round. The way back
    // is therefore compared with the rounded value, not with src.
    for (std::size_t i = 0; i < n; ++i) src[i] = 1.0f + float(i) / 3.0f;
    sycl::detail::float_to_half_n(src.data(), hb.data(), n);
    sycl::detail::half_to_float_n(hb.data(), dst.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(hb[i], to_bits(src[i]));
      EXPECT_EQ(dst[i], float(half(src[i])));
    }
    EXPECT_EQ(hb[n], 0xabcd);
    EXPECT_EQ(dst[n], -7.0f);
  }
}

TEST(HalfConversion, DoubleAndIntegerConversionsRoundOnce) {
  // 1 + 2^-11 is a tie that rounds to 1; a double slightly above it must round
  // up, which a conversion through float would miss.
  EXPECT_EQ(half(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)).bits(), 0x3c01);
  EXPECT_EQ(half(1.0 + std::ldexp(1.0, -11)).bits(), 0x3c00);
  EXPECT_EQ(half(1.0 + std::ldexp(1.0, -11) - std::ldexp(1.0, -40)).bits(), 0x3c00);
  // Floats near 65520 are 1/256 apart, so passing through float would first round this up to 65520
  // and then to infinity.
  EXPECT_EQ(half(65519.99999).bits(), 0x7bff);
  EXPECT_EQ(half(65520.0).bits(), 0x7c00);
  EXPECT_EQ(half(1e300).bits(), 0x7c00);
  // Far below the smallest subnormal, the value becomes zero but keeps its sign.
  EXPECT_EQ(half(-1e-300).bits(), 0x8000);
  EXPECT_TRUE(is_half_nan(half(std::nan("")).bits()));
  EXPECT_EQ(half(2049).bits(), 0x6800);  // tie 2048/2050 -> even 2048
  EXPECT_EQ(half(2051).bits(), 0x6802);  // tie 2050/2052 -> even 2052
  EXPECT_EQ(half(-3).bits(), 0xc200);
  EXPECT_EQ(half(100000).bits(), 0x7c00);
  EXPECT_EQ(half(std::int64_t(1) << 40).bits(), 0x7c00);
  // Conversion to int truncates toward zero; rounding to nearest would give -3.
  EXPECT_EQ(static_cast<int>(half(-2.75f)), -2);
  EXPECT_EQ(static_cast<double>(half::from_bits(0x0001)), std::ldexp(1.0, -24));
}

}  // namespace
