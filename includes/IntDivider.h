#pragma once

#include <cstdint>

#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

// Division by a divisor fixed on the host, through a magic multiplier and a shift, so that
// kernels need no hardware division. Exact for every dividend below 2^31 and every divisor
// from 1 to 2^31 - 1.
template <typename INDEX_T>
struct IntDivider;

template <>
struct IntDivider<unsigned int> {
  unsigned int divisor;
  unsigned int multiplier;
  unsigned int shift;

  IntDivider() = default;

  explicit IntDivider(unsigned int d) : divisor(d) {
    // A size-0 dimension has no divider; callers route empty iteration spaces elsewhere.
    TORCH_INTERNAL_ASSERT(d >= 1 && d <= 0x7fffffffu);
    for (shift = 0; shift < 32; ++shift) {
      if ((uint64_t(1) << shift) >= d) break;
    }
    // (2^shift - d) is taken modulo 2^32 before the multiplication; the result fits in 32 bits.
    const uint64_t one = 1;
    const uint64_t numerator = uint64_t(uint32_t((one << shift) - d)) << 32;
    multiplier = static_cast<unsigned int>(numerator / d + 1);
  }

  struct DivMod {
    unsigned int div;
    unsigned int mod;
  };

  unsigned int div(unsigned int n) const {
    // n < 2^31 keeps t + n inside 32 bits, since t < n.
    const unsigned int t = sycl::mul_hi(n, multiplier);
    return (t + n) >> shift;
  }

  unsigned int mod(unsigned int n) const { return n - div(n) * divisor; }

  DivMod divmod(unsigned int n) const {
    const unsigned int q = div(n);
    return DivMod{q, n - q * divisor};
  }
};
