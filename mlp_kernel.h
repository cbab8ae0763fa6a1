#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

#include "includes/numeric_constants.h"

namespace kernels {

// One block of BS consecutive elements per work-item: gate <- (gate * up) / (e^-gate + 1) in fp32, with
// e^-gate taken as 2^(gate * -log2(e)).
// The product is formed first and divided once; silu(gate) is never formed on its own.
template <typename IT, int BS>
inline void mlp_silu_mul_inplaced_kernel(sycl::nd_item<1> item, IT* gate, const IT* up) {
  namespace esimd = sycl::ext::esimd;
  const uint64_t offset = static_cast<uint64_t>(item.get_global_id(0)) * BS;
  const esimd::simd<float, BS> g = esimd::block_load<IT, BS>(gate + offset, esimd::overaligned<16>);
  const esimd::simd<float, BS> u = esimd::block_load<IT, BS>(up + offset, esimd::overaligned<16>);
  const esimd::simd<float, BS> a = g * numeric::neg_log2e;
  const esimd::simd<float, BS> d = esimd::exp2(a) + 1.0f;
  const esimd::simd<float, BS> n = g * u;
  const esimd::simd<IT, BS> result = n / d;
  esimd::block_store<IT, BS>(gate + offset, result, esimd::overaligned<16>);
}

}  // namespace kernels
