#pragma once

// How a key or value row of a cache reaches fp16 in the causal matrix-engine kernels: in the
// repacks into the packed tiles, and in the attention kernel's diagonal block, which reads the
// cache itself. A policy names the element type of the cache (`element`) and reads one key row
// and one value row of HD elements, each as one block load from a 16-byte boundary.
//
// Device code only.

#include <sycl/ext/esimd.hpp>

#include <cstdint>

#include "includes/fp8_code.h"
#include "sdp/mma_tile.h"

namespace mma_rows {

namespace esimd = sycl::ext::esimd;

// fp32 and fp16 caches: fp32 rounded to the nearest fp16 (ties to even), fp16 moved bit for bit.
template <typename IT>
struct converted {
  using element = IT;
  template <int HD>
  static esimd::simd<sycl::half, HD> key(const IT* row) {
    return mma_tile::load_half_row<IT, HD>(row);
  }
  template <int HD>
  static esimd::simd<sycl::half, HD> value(const IT* row) {
    return mma_tile::load_half_row<IT, HD>(row);
  }
};

// The 8-bit cache: key codes and value codes, each decoded by its own offset (integer lane work,
// every byte gives a finite non-zero fp16).
struct fp8_decoded {
  using element = uint8_t;
  template <int HD>
  static esimd::simd<sycl::half, HD> key(const uint8_t* row) {
    return key_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(row, esimd::overaligned<16>));
  }
  template <int HD>
  static esimd::simd<sycl::half, HD> value(const uint8_t* row) {
    return value_fp8_to_half<HD>(esimd::block_load<uint8_t, HD>(row, esimd::overaligned<16>));
  }
};

}  // namespace mma_rows
