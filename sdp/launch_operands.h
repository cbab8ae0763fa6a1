#pragma once

// The attention operands as every attention launcher takes them, written once: the data pointers
// of query, key, value, mask and output, then the strides of query (batch, head, row), key and
// value (batch, head), mask (batch, head, row) and output (batch, head, row), then the rest of the
// launcher's arguments (sizes, scalars, the device) as given. The launchers without a mask take
// neither its pointer nor its strides.

#include <ATen/ATen.h>

#include <cstdint>

namespace sdp_launch {

inline uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// KV is the launcher's pointer type of key and value data: const void*, or const uint8_t* for
// the 8-bit cache.
template <typename KV = const void*, typename LAUNCHER, typename... REST>
void with_mask(LAUNCHER launch, const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
               const at::Tensor& mask, const at::Tensor& output, const REST&... rest) {
  launch(query.data_ptr(), static_cast<KV>(key.data_ptr()), static_cast<KV>(value.data_ptr()), mask.data_ptr(),
         output.data_ptr(), u64(query.stride(0)), u64(query.stride(1)), u64(query.stride(2)), u64(key.stride(0)),
         u64(key.stride(1)), u64(value.stride(0)), u64(value.stride(1)), u64(mask.stride(0)), u64(mask.stride(1)),
         u64(mask.stride(2)), u64(output.stride(0)), u64(output.stride(1)), u64(output.stride(2)), rest...);
}

template <typename KV = const void*, typename LAUNCHER, typename... REST>
void without_mask(LAUNCHER launch, const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                  const at::Tensor& output, const REST&... rest) {
  launch(query.data_ptr(), static_cast<KV>(key.data_ptr()), static_cast<KV>(value.data_ptr()), output.data_ptr(),
         u64(query.stride(0)), u64(query.stride(1)), u64(query.stride(2)), u64(key.stride(0)), u64(key.stride(1)),
         u64(value.stride(0)), u64(value.stride(1)), u64(output.stride(0)), u64(output.stride(1)),
         u64(output.stride(2)), rest...);
}

}  // namespace sdp_launch
