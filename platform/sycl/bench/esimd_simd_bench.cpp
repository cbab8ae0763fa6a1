// Throughput of simd arithmetic against the plain loop it stands for, and of
// fp16 <-> fp32 conversion.
#include <benchmark/benchmark.h>

#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <vector>

#if defined(__FMA__)
#include <immintrin.h>
#endif

namespace {

using namespace sycl::ext::esimd;
using sycl::half;

constexpr int kLanes = 128;

// a = a * b + c on N lanes of T (half lanes round after the product and after the sum).
template <class T, int N>
void simd_multiply_add(benchmark::State& state) {
  simd<T, N> a(1.0f), b(0.999f), c(0.001f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b);
    a = a * b + c;
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(simd_multiply_add<float, 16>);
BENCHMARK(simd_multiply_add<half, 16>);
BENCHMARK(simd_multiply_add<float, 32>);
BENCHMARK(simd_multiply_add<half, 32>);
BENCHMARK(simd_multiply_add<float, kLanes>);
BENCHMARK(simd_multiply_add<half, kLanes>);

// The same with compound assignment, which updates the lanes in place.
void simd_multiply_add_in_place(benchmark::State& state) {
  simd<float, kLanes> a(1.0f, 0.001f), b(0.999f), c(0.001f);
  for (auto _ : state) {
    a *= b;
    a += c;
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}
BENCHMARK(simd_multiply_add_in_place);

void plain_multiply_add(benchmark::State& state) {
  alignas(64) float a[kLanes], b[kLanes], c[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    a[i] = 1.0f + 0.001f * float(i);
    b[i] = 0.999f;
    c[i] = 0.001f;
  }
  for (auto _ : state) {
    for (int i = 0; i < kLanes; ++i) a[i] = a[i] * b[i] + c[i];
    benchmark::DoNotOptimize(a);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}
BENCHMARK(plain_multiply_add);

// A halving sum (lanes i and i + N/2, down to one lane) written with select views, as the
// attention kernels write theirs; half lanes round at every level.
template <class T, int N>
T halving_sum(const simd<T, N>& v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    const simd<T, N / 2> lo = v.template select<N / 2, 1>(0), hi = v.template select<N / 2, 1>(N / 2);
    return halving_sum<T, N / 2>(lo + hi);
  }
}
template <class T>
void simd_halving_sum(benchmark::State& state) {
  simd<T, kLanes> v(0.0f, 0.01f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T s = halving_sum(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * kLanes);
}
BENCHMARK(simd_halving_sum<float>);
BENCHMARK(simd_halving_sum<half>);

// Four independent halving sums per iteration, as a decode kernel has one per key: throughput rather
// than the latency of one tree.
template <class T>
void simd_halving_sums_independent(benchmark::State& state) {
  simd<T, kLanes> v[4] = {simd<T, kLanes>(0.0f, 0.01f), simd<T, kLanes>(1.0f, -0.01f), simd<T, kLanes>(0.5f, 0.02f),
                          simd<T, kLanes>(-1.0f, 0.01f)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T s[4];
    for (int t = 0; t < 4; ++t) s[t] = halving_sum(v[t]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * 4 * kLanes);
}
BENCHMARK(simd_halving_sums_independent<float>);
BENCHMARK(simd_halving_sums_independent<half>);

void simd_half_to_float(benchmark::State& state) {
  simd<half, 1280> h(0.0f, 0.01f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(h);
    simd<float, 1280> f = h;
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * 1280);
  state.SetBytesProcessed(state.iterations() * 1280 * 2);
}
BENCHMARK(simd_half_to_float);

void bulk_half_to_float(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  std::vector<std::uint16_t> h(n);
  std::vector<float> f(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = std::uint16_t(i * 7);
  for (auto _ : state) {
    sycl::detail::half_to_float_n(h.data(), f.data(), n);
    benchmark::DoNotOptimize(f.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(n));
  state.SetBytesProcessed(state.iterations() * std::int64_t(n) * 2);
}
BENCHMARK(bulk_half_to_float)->Arg(4096)->Arg(1 << 20);

void bulk_float_to_half(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  std::vector<float> f(n);
  std::vector<std::uint16_t> h(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = float(i) * 0.37f;
  for (auto _ : state) {
    sycl::detail::float_to_half_n(f.data(), h.data(), n);
    benchmark::DoNotOptimize(h.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(n));
}
BENCHMARK(bulk_float_to_half)->Arg(4096);

// One matrix-engine operation (8 x 16 by 16 x E, fp16 in, fp32 accumulate). The operands are
// opaque to the compiler at every call, as in a kernel that loads new tiles each time.
template <int E>
void dpas_repeat8(benchmark::State& state) {
  simd<half, 8 * 16> a(0.0f, 0.01f);
  simd<half, 16 * E> b(1.0f, -0.001f);
  simd<float, 8 * E> c(0.0f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    c = dpas<8, 8, float, float, half, half>(c, b, a);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 8 * 16 * E);  // multiply-adds
}
BENCHMARK(dpas_repeat8<8>);
BENCHMARK(dpas_repeat8<16>);

// Four accumulators over four B tiles with one A tile, as an attention kernel's score block: the
// chains are independent, so this measures throughput rather than the latency of one chain.
template <int E>
void dpas_four_tiles(benchmark::State& state) {
  simd<half, 8 * 16> a(0.0f, 0.01f);
  simd<half, 16 * E> b[4] = {simd<half, 16 * E>(1.0f, -0.001f), simd<half, 16 * E>(0.5f, 0.001f),
                             simd<half, 16 * E>(-1.0f, 0.002f), simd<half, 16 * E>(2.0f, -0.002f)};
  simd<float, 8 * E> c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    for (int t = 0; t < 4; ++t) c[t] = dpas<8, 8, float, float, half, half>(c[t], b[t], a);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * 4 * 8 * 16 * E);  // multiply-adds
}
BENCHMARK(dpas_four_tiles<8>);
BENCHMARK(dpas_four_tiles<16>);

// The core's fp32 multiply-add peak, for comparison with dpas: a plain loop of fused multiply-adds
// on independent register chains (enough of them to cover the instruction's latency).
void fma_peak(benchmark::State& state) {
#if defined(__FMA__)
  constexpr int chains = 12;
  __m256 acc[chains];
  for (int j = 0; j < chains; ++j) acc[j] = _mm256_set1_ps(float(j));
  const __m256 m = _mm256_set1_ps(0.999f), c = _mm256_set1_ps(0.001f);
  for (auto _ : state) {
    for (int r = 0; r < 64; ++r)
      for (int j = 0; j < chains; ++j) acc[j] = _mm256_fmadd_ps(acc[j], m, c);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 64 * chains * 8);  // multiply-adds
#else
  state.SkipWithError("built without fused multiply-add instructions");
#endif
}
BENCHMARK(fma_peak);

}  // namespace
