#pragma once

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>

namespace kernels {

// Sums the lanes of a vector by halves: lanes [0, N/2) plus [N/2, N), then the same on the half.
template <int N>
inline float fold_by_halves(sycl::ext::esimd::simd<float, N> v) {
  if constexpr (N == 1) {
    return v[0];
  } else {
    sycl::ext::esimd::simd<float, N / 2> half = v.template select<N / 2, 1>(0) + v.template select<N / 2, 1>(N / 2);
    return fold_by_halves<N / 2>(half);
  }
}

// Bytes of shared local memory: the longest row (8192 fp32 products) and one partial sum per work-item.
template <int GS>
constexpr uint32_t rms_norm_slm_bytes = 32 * 1024 + GS * sizeof(float);

// One row per work-group of GS work-items. The products weight * input are staged in shared local memory
// as fp32, so the row is read from global memory once; the scale is applied last.
template <typename IT, int GS, int BS>
inline void rms_norm_kernel(sycl::nd_item<2> item, const IT* weight, const IT* input, uint64_t hidden_size,
                            IT* output, uint64_t blocks_per_item, uint64_t extra_blocks, uint32_t sums_offset,
                            float eps) {
  namespace esimd = sycl::ext::esimd;
  esimd::slm_init<rms_norm_slm_bytes<GS>>();

  const uint64_t row = item.get_global_id(0);
  const uint64_t k = item.get_local_id(1);
  const IT* x = input + row * hidden_size;
  IT* o = output + row * hidden_size;

  // Work-item k owns a contiguous run of blocks; the first `extra_blocks` work-items own one more.
  const uint64_t first = k * blocks_per_item + (k < extra_blocks ? k : extra_blocks);
  const uint64_t count = blocks_per_item + (k < extra_blocks ? 1 : 0);

  esimd::simd<float, BS> acc = 0.0f;
  for (uint64_t b = first; b < first + count; ++b) {
    const esimd::simd<float, BS> w = esimd::block_load<IT, BS>(weight + BS * b, esimd::overaligned<16>);
    const esimd::simd<float, BS> v = esimd::block_load<IT, BS>(x + BS * b, esimd::overaligned<16>);
    esimd::slm_block_store<float, BS>(static_cast<uint32_t>(b * BS * sizeof(float)), w * v);
    acc += v * v;
  }
  esimd::slm_scalar_store<float>(sums_offset + static_cast<uint32_t>(k * sizeof(float)), fold_by_halves<BS>(acc));
  esimd::barrier();

  const float sum_sq = fold_by_halves<GS>(esimd::slm_block_load<float, GS>(sums_offset));
  const float mean = sum_sq / static_cast<float>(hidden_size);
  const float r = esimd::inv(esimd::sqrt(mean + eps));

  for (uint64_t b = first; b < first + count; ++b) {
    const esimd::simd<float, BS> staged = esimd::slm_block_load<float, BS>(static_cast<uint32_t>(b * BS * sizeof(float)));
    const esimd::simd<IT, BS> result = staged * r;
    esimd::block_store<IT, BS>(o + BS * b, result, esimd::overaligned<16>);
  }
}

}  // namespace kernels
