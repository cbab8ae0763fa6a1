// simd values, type rules, masks and views.
#include <gtest/gtest.h>

#include <sycl/ext/esimd.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using namespace sycl::ext::esimd;
using sycl::half;

// Lane i holds base + i, so in the tests below a lane's value also tells which lane it came from.
template <class T, int N>
simd<T, N> iota_simd(T base = T(0)) {
  return simd<T, N>(base, T(1));
}

TEST(EsimdSimd, ConstructionAndLanes) {
  simd<float, 10> a(2.5f);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], 2.5f);
  // The two arguments are start and step, so lane 4 is 3 + 4 * 2 = 11.
  simd<int, 5> b(3, 2);
  EXPECT_EQ(b[4], 11);
  simd<double, 3> c{1.0, 2.0, 3.0};
  EXPECT_EQ(c[2], 3.0);
  c[1] = -1.0;
  EXPECT_EQ(c[1], -1.0);
  // Default- and value-initialised alike: the poison until written.
  simd<float, 10> fresh{};
  // The fill is read as integers because all-ones is a NaN as a float and would compare unequal
  // even to itself.
  const simd<std::uint32_t, 10> fresh_bits = fresh.bit_cast_view<std::uint32_t>();
  EXPECT_EQ(fresh_bits[9], 0xFFFFFFFFu);
  simd<std::int32_t, 3> fresh_int = {};
  EXPECT_EQ(fresh_int[2], -1);
  EXPECT_THROW((void)fresh_int[3], sycl::exception);
  // Index -1 of this view would land on lane 0 of fresh_int, which exists; the check must
  // therefore use the bounds of the view and not those of its parent.
  EXPECT_THROW((fresh_int.select<2, 1>(1)[-1] = 0), sycl::exception);
  simd<std::int64_t, 1> one = 7;
  EXPECT_EQ(one[0], 7);
  // Here the alignment equals the size of the vector, 64 bytes for 16 floats and 16 bytes for 4.
  static_assert(alignof(simd<float, 16>) == 64 && alignof(simd<float, 4>) == 16);
  static_assert(sizeof(simd<float, 1280>) == 1280 * 4);
}

TEST(EsimdSimd, ConversionsRoundAndTruncate) {
  simd<float, 20> f(0.1f, 0.37f);
  simd<half, 20> h = f;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h[i].bits(), half(f[i]).bits()) << i;
  simd<float, 20> back = h;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(back[i], float(h[i]));
  simd<int, 4> wide{300, -1, 255, 65537};
  // Narrowing keeps the low bits: 300 - 256 = 44, and -1 becomes 255. In 16 bits, 65537 becomes 1.
  simd<std::uint8_t, 4> narrow = wide;
  EXPECT_EQ(narrow[0], 44);
  EXPECT_EQ(narrow[1], 255);
  simd<std::uint16_t, 4> n16 = wide;
  EXPECT_EQ(n16[3], 1);
  // 1 + 2^-11 is a tie between two halves, and the extra 2^-40 pushes it up to 0x3c01. A detour
  // through float would lose the 2^-40 and round the tie down to 0x3c00. 70000 is beyond 65504,
  // the largest half, and becomes infinity.
  simd<double, 2> d{1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), 70000.0};
  simd<half, 2> hd = d;
  EXPECT_EQ(hd[0].bits(), 0x3c01);  // rounded once, not through float
  EXPECT_EQ(hd[1].bits(), 0x7c00);
  simd<int, 3> fi = simd<float, 3>{-2.7f, 2.7f, 0.5f};
  EXPECT_EQ(fi[0], -2);
  EXPECT_EQ(fi[1], 2);
}

// The vector conversions (full blocks and tails) agree with the scalar ones on every pattern.
template <int N>
void check_lane_conversions() {
  for (std::uint32_t base = 0; base < 65536; base += N) {
    simd<std::uint16_t, N> bits;
    // When N does not divide 65536, as with 10, 20 and 1280, the last block runs past the end, and
    // the mask wraps it round to the first patterns.
    for (int i = 0; i < N; ++i) bits[i] = std::uint16_t((base + std::uint32_t(i)) & 0xffff);
    // The view reinterprets the 16 bits as a half; a plain assignment would convert the integer
    // value instead.
    const simd<half, N> h = bits.template bit_cast_view<half>();
    const simd<float, N> f = h;
    const simd<half, N> back = f * 1.0009765625f;  // 1 + 2^-10: a value to round
    for (int i = 0; i < N; ++i) {
      const half x = h[i];
      // Comparing bits also checks the sign of zero and lets NaN lanes match, which == on floats
      // would not.
      ASSERT_EQ(__builtin_bit_cast(std::uint32_t, f[i]), __builtin_bit_cast(std::uint32_t, float(x))) << N;
      ASSERT_EQ(back[i].bits(), half(float(x) * 1.0009765625f).bits()) << N;
    }
  }
}

TEST(EsimdSimd, LaneConversionsMatchScalarOnEveryPattern) {
  check_lane_conversions<8>();
  check_lane_conversions<10>();
  check_lane_conversions<20>();
  check_lane_conversions<1280>();
}

// Every operation on half lanes gives, lane by lane, the bits of the same operation on scalar halves
// (computed in float and rounded once), for vector lengths that are whole registers, parts of one
// and both. Lanes are all patterns in turn (NaNs compare as NaN: their payload is the hardware's).
std::uint16_t half_result_bits(sycl::half h) {
  const std::uint16_t b = h.bits();
  // A magnitude above 0x7c00 is a NaN, and all of them collapse to 0x7e00, sign included. Infinity
  // is 0x7c00 itself and passes unchanged.
  return (b & 0x7fff) > 0x7c00 ? 0x7e00 : b;
}

template <int N>
void check_half_operations() {
  for (std::uint32_t base = 0; base < 65536; base += 8 * N + 1) {
    simd<half, N> a, b;
    for (int i = 0; i < N; ++i) {
      // Multiplying the lane number by a large odd constant spreads neighbouring lanes over the
      // patterns: with base 0, lane 1 of a gets 7919. b uses other constants, so the operand pairs
      // vary in sign and size.
      a[i] = half::from_bits(std::uint16_t((base + 7919u * std::uint32_t(i)) & 0xffff));
      b[i] = half::from_bits(std::uint16_t((base * 3u + 104729u * std::uint32_t(i) + 12345u) & 0xffff));
    }
    const simd<half, N> sum = a + b, diff = a - b, prod = a * b, quot = a / b, scaled = a * 1.5f + half(0.25f);
    // abs keeps negative inputs from turning the root into NaN, which would compare equal after
    // the collapse and test nothing.
    const simd<half, N> mx = max(a, b), root = sqrt(abs(a)), e = exp(a);
    const simd<float, N> wide = a * 0.75f;
    const simd_mask<N> less = a < b;
    for (int i = 0; i < N; ++i) {
      const half x = a[i], y = b[i];
      ASSERT_EQ(half_result_bits(sum[i]), half_result_bits(x + y)) << N << " lane " << i;
      ASSERT_EQ(half_result_bits(diff[i]), half_result_bits(x - y)) << N;
      ASSERT_EQ(half_result_bits(prod[i]), half_result_bits(x * y)) << N;
      ASSERT_EQ(half_result_bits(quot[i]), half_result_bits(x / y)) << N;
      // half * float is float: one rounding, at the assignment.
      ASSERT_EQ(half_result_bits(scaled[i]), half_result_bits(half(float(x) * 1.5f + 0.25f))) << N;
      ASSERT_EQ(half_result_bits(mx[i]), half_result_bits(max(x, y))) << N;
      ASSERT_EQ(half_result_bits(root[i]), half_result_bits(sqrt(abs(x)))) << N;
      ASSERT_EQ(half_result_bits(e[i]), half_result_bits(exp(x))) << N;
      // OR-ing all ones into a NaN makes every NaN the same word, so payloads are ignored while
      // other lanes still compare bit for bit.
      ASSERT_EQ(__builtin_bit_cast(std::uint32_t, wide[i]) | (wide[i] != wide[i] ? 0xffffffffu : 0u),
                __builtin_bit_cast(std::uint32_t, float(x) * 0.75f) | (float(x) != float(x) ? 0xffffffffu : 0u))
          << N;
      ASSERT_EQ(less[i] != 0, x < y) << N;
    }
    // The halving sum rounds every level.
    std::vector<half> t(a.data(), a.data() + N);
    std::size_t n = N;
    // Half addition is not associative, so this loop has to follow the same order as reduce. For N
    // = 12 it folds 12 to 6 to 3 lanes and then adds those three left to right; for N = 7 it never
    // folds.
    while (n > 1 && n % 2 == 0) {
      n /= 2;
      for (std::size_t i = 0; i < n; ++i) t[i] = t[i] + t[i + n];
    }
    half r = t[0];
    for (std::size_t i = 1; i < n; ++i) r = r + t[i];
    ASSERT_EQ(half_result_bits(reduce<half>(a, std::plus<>())), half_result_bits(r)) << N;
  }
}

TEST(EsimdSimd, HalfOperationsMatchScalarHalves) {
  check_half_operations<1>();
  check_half_operations<3>();
  check_half_operations<4>();
  check_half_operations<7>();
  check_half_operations<8>();
  check_half_operations<12>();
  check_half_operations<16>();
  check_half_operations<40>();
  check_half_operations<128>();
}

TEST(EsimdSimd, MixedTypesUseUsualArithmeticConversions) {
  simd<half, 8> h(1.5f);
  simd<float, 8> f(0.25f);
  simd<std::uint8_t, 8> u(200);
  // half with half or with an integer stays half, while a float operand widens the result to
  // float. Lanes of uint8_t promote to int, which is why u + u below can reach 400.
  static_assert(std::is_same_v<decltype(h + h), simd<half, 8>>);
  static_assert(std::is_same_v<decltype(h * f), simd<float, 8>>);
  static_assert(std::is_same_v<decltype(h * 2.0f), simd<float, 8>>);
  static_assert(std::is_same_v<decltype(h * 2), simd<half, 8>>);
  static_assert(std::is_same_v<decltype(u + u), simd<int, 8>>);
  static_assert(std::is_same_v<decltype(f * 2.0), simd<double, 8>>);
  static_assert(std::is_same_v<decltype(u << 1), simd<int, 8>>);
  static_assert(std::is_same_v<decltype(f < h), simd_mask<8>>);
  EXPECT_EQ((u + u)[0], 400);
  EXPECT_EQ((h * f)[0], 0.375f);
  // 400 - 256 = 144: the wrap happens at the assignment and not in the addition.
  simd<std::uint8_t, 8> wrapped = u + u;  // assignment converts (truncates)
  EXPECT_EQ(wrapped[0], 144);
  simd<half, 8> narrowed = h * 1.0001f;
  EXPECT_EQ(narrowed[0].bits(), half(1.5f * 1.0001f).bits());
}

TEST(EsimdSimd, HalfLanesRoundAfterEveryOperation) {
  simd<half, 40> one(1.0f), tiny(half::from_bits(0x1000));
  // tiny is 2^-11, half the gap between 1 and the next half, so each sum is a tie that falls back
  // to 1. Keeping the intermediate in float would add up to 1 + 2^-10, which is 0x3c01.
  const simd<half, 40> stepwise = (one + tiny) + tiny;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(stepwise[i].bits(), 0x3c00) << i;
  simd<half, 40> acc = one;
  acc += tiny;
  acc += tiny;
  EXPECT_EQ(acc[39].bits(), 0x3c00);
  // A product that overflows half becomes infinity before the next addition.
  simd<half, 40> big(300.0f);
  // 300 * 300 = 90000 exceeds the largest half, so both products are infinite and their difference
  // is NaN; computed in float throughout, it would be 0.
  const simd<half, 40> r = big * big - big * big;
  EXPECT_TRUE(std::isnan(float(r[0])));
  const simd<half, 40> neg = -one;
  EXPECT_EQ(neg[5].bits(), 0xbc00);
}

TEST(EsimdSimd, IntegerAndBitwiseOperations) {
  simd<std::uint32_t, 16> a = iota_simd<std::uint32_t, 16>();
  // Lane 2 is (2 << 4) | 3 = 0x23.
  auto x = (a << 4) | 0x3u;
  EXPECT_EQ(x[2], 0x23u);
  EXPECT_EQ(((x >> 4) & 0xfu)[15], 15u);
  EXPECT_EQ((a ^ 1u)[2], 3u);
  EXPECT_EQ((~a)[0], 0xffffffffu);
  EXPECT_EQ((a % 5u)[13], 3u);
  simd<std::int16_t, 4> s{-4, 5, -6, 7};
  EXPECT_EQ((s / 2)[0], -2);
  EXPECT_EQ((-s)[1], -5);
  simd<std::int64_t, 4> big(std::int64_t(1) << 40);
  EXPECT_EQ((big * 4)[3], std::int64_t(1) << 42);
}

TEST(EsimdSimd, ComparisonsMasksAndMerge) {
  simd<float, 8> a{1, 2, 3, 4, 5, 6, 7, NAN};
  simd<float, 8> b(4.0f);
  simd_mask<8> lt = a < b;
  // NaN is neither below nor at least b, so ge is not the complement of lt: lane 7 is 0 in both,
  // and also in their OR.
  simd_mask<8> ge = a >= b;
  EXPECT_EQ(lt[0], 1);
  EXPECT_EQ(lt[3], 0);
  EXPECT_EQ(lt[7], 0);  // NaN compares false
  EXPECT_EQ(ge[7], 0);
  EXPECT_EQ((a != a)[7], 1);
  simd_mask<8> either = lt || ge;
  EXPECT_EQ(either[7], 0);
  EXPECT_EQ((!either)[7], 1);
  EXPECT_EQ((lt & ge)[0], 0);
  EXPECT_EQ((lt ^ ge)[0], 1);
  EXPECT_TRUE(any(lt));
  EXPECT_FALSE(all(lt));
  // The first source is taken where the mask is set and the second elsewhere. Lane 5 holds 6,
  // which is not below 4, so it takes 4 from b.
  simd<float, 8> m = merge(a, b, lt);
  EXPECT_EQ(m[0], 1.0f);
  EXPECT_EQ(m[5], 4.0f);
  simd<float, 8> c = 0.0f;
  // With a single source, lanes whose mask is clear keep the old value of c; the form with two
  // sources further down overwrites every lane.
  c.merge(a, ge);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[6], 7.0f);
  c.merge(b, a, lt);
  EXPECT_EQ(c[1], 4.0f);
  EXPECT_EQ(c[4], 5.0f);
  auto s = merge(a, 0.0f, a > 2.0f);
  EXPECT_EQ(s[1], 0.0f);
  EXPECT_EQ(s[2], 3.0f);
}

TEST(EsimdSimd, SelectReadsWritesAndNests) {
  simd<int, 16> v = iota_simd<int, 16>();
  // The template arguments are count and stride, the call argument the first lane, so this reads
  // lanes 1, 3, 5 and 7.
  simd<int, 4> odd = v.select<4, 2>(1);
  EXPECT_EQ(odd[3], 7);
  v.select<4, 4>(0) = -1;  // scalar broadcast into a strided region
  EXPECT_EQ(v[0], -1);
  EXPECT_EQ(v[12], -1);
  EXPECT_EQ(v[13], 13);
  // Nested: lanes 8, 10, 12, 14 of v, then every second of those (8 and 12).
  v.select<8, 1>(8).select<4, 2>(0).select<2, 2>(0) += 100;
  // Lanes 8 and 12 held -1 from the strided broadcast, so adding 100 gives 99; lanes 10 and 14 are
  // dropped by the innermost select.
  EXPECT_EQ(v[8], 99);
  EXPECT_EQ(v[10], 10);
  EXPECT_EQ(v[12], 99);
  EXPECT_EQ(v[14], 14);
  v.select<2, 1>(0) = v.select<2, 1>(1);  // overlapping copy reads first
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  // A view as an operand, including the halving reduction kernels use.
  simd<float, 96> p(1.0f);
  simd<float, 32> h32 = p.select<32, 1>(0) + p.select<32, 1>(32);
  h32 += p.select<32, 1>(64);
  simd<float, 16> h16 = h32.select<16, 1>(0) + h32.select<16, 1>(16);
  EXPECT_EQ(h16[15], 6.0f);
  auto prod = p.select<8, 1>(0) * p.select<8, 1>(8) * 3.0f;
  static_assert(std::is_same_v<decltype(prod), simd<float, 8>>);
  EXPECT_EQ(prod[0], 3.0f);
  p.select<4, 1>(0) *= simd<float, 4>{1, 2, 3, 4};
  EXPECT_EQ(p[3], 4.0f);
  // auto keeps a view here and not a copy, so the write to view[2] lands in p[2], and view[3]
  // reads the 4 stored by the product above.
  auto view = p.select<4, 1>(0);
  view[2] = 9.0f;
  EXPECT_EQ(p[2], 9.0f);
  EXPECT_EQ(float(view[3]), 4.0f);
  // select of a temporary is a copy.
  const simd<float, 2> t = (p * 2.0f).select<2, 1>(2);
  EXPECT_EQ(t[0], 18.0f);
}

TEST(EsimdSimd, OutOfRangeSelectIsAnError) {
  simd<int, 8> v = 0;
  int off = 5;
  // The last lane touched is offset + (count - 1) * stride. Here that is 5 + 3 = 8, one past the
  // end; the next line reaches 4 + 2 * 2 = 8, while two lanes from 4 end at 6 and fit.
  EXPECT_THROW((v.select<4, 1>(off) = 1), sycl::exception);
  EXPECT_THROW((v.select<3, 2>(off - 1)), sycl::exception);
  EXPECT_NO_THROW((v.select<2, 2>(off - 1) = 1));
  EXPECT_EQ(v[6], 1);
}

TEST(EsimdSimd, BitCastViewReinterpretsBytes) {
  simd<std::uint32_t, 8> w = iota_simd<std::uint32_t, 8>();
  auto h = w.bit_cast_view<std::uint16_t>();
  static_assert(decltype(h)::length == 16);
  EXPECT_EQ(std::uint16_t(h[2]), 1);  // little-endian: low half first
  EXPECT_EQ(std::uint16_t(h[3]), 0);
  // Odd 16-bit lanes are the high halves of the words, so word 5 keeps its low half 0x0005.
  h.select<8, 2>(1) = 0xabcd;
  EXPECT_EQ(w[5], 0xabcd0005u);
  // half bits decoded in place, as the 8-bit cache readers do.
  simd<std::uint16_t, 4> bits{0x3c00, 0xc000, 0x7c00, 0x0001};
  // Without the view, 0x3c00 would convert as the number 15360 instead of being read as 1.0.
  simd<half, 4> hv = bits.bit_cast_view<half>();
  EXPECT_EQ(float(hv[0]), 1.0f);
  EXPECT_EQ(float(hv[1]), -2.0f);
  EXPECT_TRUE(std::isinf(float(hv[2])));
  simd<float, 4> fv = bits.bit_cast_view<half>() * 2.0f;
  EXPECT_EQ(fv[1], -4.0f);
  // A view of a view of another type.
  simd<float, 4> f{1.0f, -1.0f, 2.0f, 0.0f};
  // Setting the top bit negates lanes 2 and 3. Lane 3 turns from 0 into -0, which only signbit can
  // show.
  f.select<2, 1>(2).bit_cast_view<std::uint32_t>() |= 0x80000000u;
  EXPECT_EQ(f[2], -2.0f);
  EXPECT_TRUE(std::signbit(f[3]));
  // Pairs of fp16 written as 32-bit words (the matrix-engine B layout).
  simd<half, 8> pairs(0.0f);
  // The low 16 bits, 0x3c00, are 1.0 and come first in memory; the high ones, 0x4000, are 2.0.
  // Stride 2 fills words 0 and 2, that is halves 0, 1, 4 and 5, and leaves pairs[2] at 0.
  pairs.bit_cast_view<std::uint32_t>().select<2, 2>(0) = 0x40003c00u;
  EXPECT_EQ(float(pairs[0]), 1.0f);
  EXPECT_EQ(float(pairs[1]), 2.0f);
  EXPECT_EQ(float(pairs[2]), 0.0f);
  EXPECT_EQ(float(pairs[5]), 2.0f);
}

TEST(EsimdSimd, TwoDimensionalViews) {
  simd<float, 32> m = iota_simd<float, 32>();  // 4 x 8
  // Row r, column c is lane 8 * r + c, so row 2, column 3 reads 19, and column 5 ends at 3 * 8 + 5
  // = 29.
  auto grid = m.bit_cast_view<float, 4, 8>();
  EXPECT_EQ(float(grid.row(2)[3]), 19.0f);
  simd<float, 4> col = grid.column(5);
  EXPECT_EQ(col[3], 29.0f);
  // Rows 1 and 3, columns 2, 5: lanes 10, 13, 26, 29.
  auto sub = grid.select<2, 2, 2, 3>(1, 2);
  simd<float, 4> s = sub;
  EXPECT_EQ(s[0], 10.0f);
  EXPECT_EQ(s[1], 13.0f);
  EXPECT_EQ(s[2], 26.0f);
  EXPECT_EQ(s[3], 29.0f);
  sub = -1.0f;
  EXPECT_EQ(m[13], -1.0f);
  EXPECT_EQ(m[26], -1.0f);
  EXPECT_EQ(m[27], 27.0f);
  sub += simd<float, 4>{1, 2, 3, 4};
  EXPECT_EQ(m[29], 3.0f);
  // A 2-D view of another element type, then a row of it.
  simd<std::uint32_t, 8> words = 0;
  auto halves = words.bit_cast_view<std::uint16_t, 2, 8>();
  // Row 1 with columns 1, 3, 5 and 7 is 16-bit lanes 9, 11, 13 and 15, the high halves of words 4
  // to 7.
  halves.select<1, 1, 4, 2>(1, 1) = 0xffff;
  EXPECT_EQ(words[4], 0xffff0000u);
  EXPECT_EQ(words[7], 0xffff0000u);
  EXPECT_EQ(words[3], 0u);
  // 2-D select nested in a 2-D select.
  auto inner = grid.select<4, 1, 4, 2>(0, 0).select<2, 2, 2, 1>(0, 1);  // rows 0, 2; columns 2, 4
  simd<float, 4> in = inner;
  EXPECT_EQ(in[0], 2.0f);
  EXPECT_EQ(in[3], 20.0f);
}

TEST(EsimdSimd, ReplicateAndReduce) {
  simd<int, 8> v = iota_simd<int, 8>();
  simd<int, 16> r = v.replicate<2>();
  EXPECT_EQ(r[9], 1);
  // Three copies of the two lanes starting at lane 4 give 4, 5, 4, 5, 4, 5.
  simd<int, 6> w = v.replicate_w<3, 2>(4);
  EXPECT_EQ(w[0], 4);
  EXPECT_EQ(w[5], 5);
  // Two blocks of two lanes, with starts 4 apart from lane 1 on, give 1, 2, 5, 6.
  simd<int, 4> vs = v.replicate_vs_w<2, 4, 2>(1);
  EXPECT_EQ(vs[2], 5);
  EXPECT_EQ(reduce<int>(v, std::plus<>()), 28);
  EXPECT_EQ(hmax<int>(v), 7);
  EXPECT_EQ(hmin<int>(v.select<4, 1>(2)), 2);
  simd<half, 4> h{1.0f, half::from_bits(0x1000), half::from_bits(0x1000), 0.0f};
  // Halving: (1 + 2^-11) + (2^-11 + 0) -> 1 + 2^-11 -> rounds to 1 in half.
  EXPECT_EQ(reduce<half>(h, std::plus<>()).bits(), 0x3c00);
}

TEST(EsimdSimd, CompoundAssignmentWithItselfAndItsViews) {
  simd<float, 8> v = iota_simd<float, 8>();
  // Source and destination are the same object, so each lane must be read before it is
  // overwritten: lane 3 is 3 * 3 = 9.
  v *= v;
  EXPECT_EQ(v[3], 9.0f);
  simd<int, 8> w = iota_simd<int, 8>();
  w.select<4, 1>(4) += w.select<4, 1>(0);  // disjoint
  EXPECT_EQ(w[7], 10);
  simd<int, 4> x{1, 2, 3, 4};
  x += x.bit_cast_view<int>().select<4, 1>(0);  // a view of x itself
  EXPECT_EQ(x[3], 8);
  simd<std::uint8_t, 2> u{250, 3};
  u += 10;  // computed in int, truncated back
  EXPECT_EQ(u[0], 4);
  // u[1] is 13 after the addition, and 13 << 7 = 1664 leaves 128 in its low 8 bits.
  u <<= 7;
  EXPECT_EQ(u[1], 128);
  simd<float, 2> f{1.0f, 2.0f};
  f /= 4;
  EXPECT_EQ(f[1], 0.5f);
  f -= simd<double, 2>(0.25);
  EXPECT_EQ(f[0], 0.0f);
}

TEST(EsimdSimd, MemberCopyAndIota) {
  alignas(64) float buf[24];
  for (int i = 0; i < 24; ++i) buf[i] = float(i);
  simd<float, 20> v;
  v.copy_from(buf + 1);
  EXPECT_EQ(v[0], 1.0f);
  v *= 2.0f;
  // buf + 2 is 8 bytes into the 64-byte aligned array, which just meets overaligned<8>. The store
  // fills elements 2 to 21 with 2, 4, ..., 40.
  v.copy_to(buf + 2, overaligned<8>);
  EXPECT_EQ(buf[21], 40.0f);
  EXPECT_THROW(v.copy_to(buf + 1, overaligned<16>), sycl::exception);
  simd<float, 16> w(buf, vector_aligned);
  EXPECT_EQ(w[15], 28.0f);  // buf[15] was overwritten by v[13]
}

}  // namespace
