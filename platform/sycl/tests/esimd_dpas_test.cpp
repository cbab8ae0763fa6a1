// dpas against a plain matrix product, for every repeat count and both
// execution sizes, with B in pair form.
#include <gtest/gtest.h>

#include <sycl/ext/esimd.hpp>

#include <cmath>
#include <cstdint>
#include <random>

namespace {

using namespace sycl::ext::esimd;
using sycl::half;

// Plain product: C(i, n) + sum over k ascending of A(i, k) B(k, n), in fp32.
template <int RC, int E>
void reference(const float (&a)[RC][16], const float (&b)[16][E], const float (&c)[RC][E], float (&r)[RC][E]) {
  for (int i = 0; i < RC; ++i)
    for (int n = 0; n < E; ++n) {
      float acc = c[i][n];
      for (int k = 0; k < 16; ++k) {
        volatile float p = a[i][k] * b[k][n];  // exact for fp16 inputs
        acc = acc + p;
      }
      r[i][n] = acc;
    }
}

template <int RC, int E>
void check_dpas(std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
  float a[RC][16], b[16][E], c[RC][E], ref[RC][E];
  simd<half, RC * 16> A;
  simd<half, 16 * E> B;
  simd<float, RC * E> C;
  for (int i = 0; i < RC; ++i)
    for (int k = 0; k < 16; ++k) {
      A[16 * i + k] = half(dist(rng));
      a[i][k] = float(A[16 * i + k]);
    }
  for (int k = 0; k < 16; ++k)
    for (int n = 0; n < E; ++n) {
      const half v = half(dist(rng));
      B[(k / 2) * 2 * E + 2 * n + k % 2] = v;  // pair form
      b[k][n] = float(v);
    }
  for (int i = 0; i < RC; ++i)
    for (int n = 0; n < E; ++n) {
      c[i][n] = dist(rng) * 100.0f;
      C[i * E + n] = c[i][n];
    }
  reference<RC, E>(a, b, c, ref);
  const simd<float, RC * E> r = dpas<8, RC, float, float, half, half>(C, B, A);
  for (int i = 0; i < RC; ++i)
    for (int n = 0; n < E; ++n) ASSERT_EQ(r[i * E + n], ref[i][n]) << "RC " << RC << " E " << E << " (" << i << ", " << n << ")";

  // Without C: the sum starts from zero.
  float zero[RC][E] = {};
  reference<RC, E>(a, b, zero, ref);
  const simd<float, RC * E> z = dpas<8, RC, float, half, half>(B, A);
  for (int i = 0; i < RC; ++i)
    for (int n = 0; n < E; ++n) ASSERT_EQ(z[i * E + n], ref[i][n]) << "RC " << RC << " E " << E;
}

template <int E, int... RC>
void check_all(std::mt19937& rng, std::integer_sequence<int, RC...>) {
  (check_dpas<RC + 1, E>(rng), ...);
}

TEST(EsimdDpas, MatchesPlainProductForEveryShape) {
  std::mt19937 rng(7);
  for (int rep = 0; rep < 20; ++rep) {
    check_all<8>(rng, std::make_integer_sequence<int, 8>());
    check_all<16>(rng, std::make_integer_sequence<int, 8>());
  }
}

TEST(EsimdDpas, PairLayoutOfB) {
  // B(k, n) = 1 only at (k, n) = (3, 5): result(i, 5) = A(i, 3), all else 0.
  simd<half, 8 * 16> A;
  for (int i = 0; i < 8 * 16; ++i) A[i] = half(float(i));
  simd<half, 16 * 8> B(0.0f);
  B.bit_cast_view<std::uint32_t>()[1 * 8 + 5] = 0x3c000000u;  // lane (p = 1, n = 5), high half = row 3
  const simd<float, 64> r = dpas<8, 8, float, float, half, half>(simd<float, 64>(0.0f), B, A);
  for (int i = 0; i < 8; ++i)
    for (int n = 0; n < 8; ++n) EXPECT_EQ(r[i * 8 + n], n == 5 ? float(16 * i + 3) : 0.0f) << i << "," << n;
}

TEST(EsimdDpas, ChainedOperationsSumInOrderAndAcceptViews) {
  // Large then small terms: the fp32 order is visible. 2^24 + 1 + 1 ... stays 2^24
  // when added one at a time.
  simd<half, 32> A2(0.0f);
  simd<half, 16 * 8> B2(0.0f);
  for (int k = 0; k < 16; ++k) A2[k] = half(1.0f);
  for (int p = 0; p < 8; ++p)
    for (int n = 0; n < 8; ++n) {
      B2[p * 16 + 2 * n] = half(1.0f);
      B2[p * 16 + 2 * n + 1] = half(1.0f);
    }
  const simd<float, 16> c(16777216.0f);
  auto r = dpas<8, 2, float, float, half, half>(c, B2.select<128, 1>(0), A2);
  EXPECT_EQ(r[0], 16777216.0f);  // each +1 is lost against 2^24
  EXPECT_EQ(r[8], 16777216.0f);  // row 1 of A is zero
  const simd<float, 16> small(0.0f);
  r = dpas<8, 2, float, float, half, half>(small, B2, A2);
  EXPECT_EQ(r[0], 16.0f);
  EXPECT_EQ(r[15], 0.0f);
}

}  // namespace
