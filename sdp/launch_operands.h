#pragma once

// The attention operands as every attention launcher takes them, written once: the data pointers
// of query, key, value, mask and output, then the strides of query (batch, head, row), key and
// value (batch, head), mask (batch, head, row) and output (batch, head, row), then the rest of the
// launcher's arguments (sizes, scalars, the device) as given. The launchers without a mask take
// neither its pointer nor its strides.

#include <ATen/ATen.h>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "includes/launch_table.h"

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

// The launcher with a mask or the one without, as an operator chose it.
template <typename KV, typename MASKED, typename UNMASKED>
struct launcher_pair {
  MASKED masked;
  UNMASKED unmasked;

  // `mask` holds the mask (conformed for the kernel) when the launcher with a mask was chosen.
  template <typename... REST>
  void operator()(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                  const std::optional<at::Tensor>& mask, const at::Tensor& output, const REST&... rest) const {
    if (masked != nullptr) {
      with_mask<KV>(masked, query, key, value, *mask, output, rest...);
    } else {
      without_mask<KV>(unmasked, query, key, value, output, rest...);
    }
  }
};

// With a mask, the launcher of mask_table keyed by (key..., the mask's element type); without one,
// the launcher of table keyed by (key...). Chosen, or refused with `refusal`, before anything is
// queued.
template <typename KV = const void*, typename MASK_ROW, std::size_t M, typename ROW, std::size_t N, typename... KEY>
auto choose_launcher(const MASK_ROW (&mask_table)[M], const ROW (&table)[N], const char* refusal,
                     const std::optional<at::Tensor>& mask, const KEY&... key) {
  using pair = launcher_pair<KV, decltype(MASK_ROW::launch), decltype(ROW::launch)>;
  if (mask.has_value()) return pair{launch_table::find_launcher(mask_table, refusal, key..., mask->scalar_type()), nullptr};
  return pair{nullptr, launch_table::find_launcher(table, refusal, key...)};
}

// The operands of a causal matrix-engine attention launcher: the data of query, key, value, the
// packed key and value caches, the mask (null without one) and the output; the strides of query
// (batch, head, row), key, value and both packed caches (batch, head), mask (batch, head, row; zeros
// without one) and output (batch, head, row); bsz, num_heads, num_kv_heads and input_size as 32-bit
// integers; the query's device.
template <typename LAUNCHER>
void causal_mma(LAUNCHER launch, const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                const at::Tensor& packed_key_cache, const at::Tensor& packed_value_cache,
                const std::optional<at::Tensor>& mask, const at::Tensor& output) {
  const bool m = mask.has_value();
  launch(query.data_ptr(), key.data_ptr(), value.data_ptr(), packed_key_cache.data_ptr(),
         packed_value_cache.data_ptr(), m ? mask->data_ptr() : nullptr, output.data_ptr(), query.stride(0),
         query.stride(1), query.stride(2), key.stride(0), key.stride(1), value.stride(0), value.stride(1),
         packed_key_cache.stride(0), packed_key_cache.stride(1), packed_value_cache.stride(0),
         packed_value_cache.stride(1), m ? mask->stride(0) : 0, m ? mask->stride(1) : 0, m ? mask->stride(2) : 0,
         output.stride(0), output.stride(1), output.stride(2), static_cast<int32_t>(query.size(0)),
         static_cast<int32_t>(query.size(1)), static_cast<int32_t>(key.size(1)), static_cast<int32_t>(query.size(2)),
         query.device());
}

// The operands of a repack launcher: the source cache's data (as KV), the packed cache's data, the
// batch and head strides of both, bsz (the query's), the source's kv heads, the packed length and
// the query's device.
template <typename KV, typename LAUNCHER>
void repack(LAUNCHER launch, const at::Tensor& query, const at::Tensor& source, const at::Tensor& packed) {
  launch(static_cast<KV>(source.data_ptr()), static_cast<sycl::half*>(packed.data_ptr()), u64(source.stride(0)),
         u64(source.stride(1)), u64(packed.stride(0)), u64(packed.stride(1)), u64(query.size(0)),
         u64(source.size(1)), u64(packed.size(2)), query.device());
}

}  // namespace sdp_launch
