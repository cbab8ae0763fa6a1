#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <cstring>

namespace kernels {

// -log2(e) as the fp32 value with bits 0xBFB8AA3B: e^-g is formed as 2^(g * c).
inline float neg_log2e() {
  const uint32_t bits = 0xBFB8AA3Bu;
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// One block of BS consecutive elements per work-item: gate <- (gate * up) / (2^(gate * c) + 1), in fp32.
// The product is formed first and divided once; silu(gate) is never formed on its own.
template <typename IT, int BS>
inline void mlp_silu_mul_inplaced_kernel(sycl::nd_item<1> item, IT* gate, const IT* up) {
  namespace esimd = sycl::ext::esimd;
  const uint64_t offset = static_cast<uint64_t>(item.get_global_id(0)) * BS;
  const esimd::simd<float, BS> g = esimd::block_load<IT, BS>(gate + offset, esimd::overaligned<16>);
  const esimd::simd<float, BS> u = esimd::block_load<IT, BS>(up + offset, esimd::overaligned<16>);
  const esimd::simd<float, BS> a = g * neg_log2e();
  const esimd::simd<float, BS> d = esimd::exp2(a) + 1.0f;
  const esimd::simd<float, BS> n = g * u;
  const esimd::simd<IT, BS> result = n / d;
  esimd::block_store<IT, BS>(gate + offset, result, esimd::overaligned<16>);
}

}  // namespace kernels
