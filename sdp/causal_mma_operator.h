#pragma once

// The host steps that the two causal matrix-engine operators (fp32/fp16 caches and 8-bit caches)
// share: the checks of their operands, the layout copies, the two repacks into the packed caches,
// the attention launch, and the copy into an output laid out otherwise. KV is the type of the
// caches' data as the repack launchers take it; SET holds the key_repack, value_repack and
// attention launchers.

#include <ATen/ATen.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "sdp/launch_operands.h"
#include "sdp/layout.h"

namespace causal_mma_operator {

// Every row that the kernels move as one block starts on a 16-byte boundary; key and value rows lie
// head_dim elements apart. Tensors laid out otherwise are copied first.
constexpr std::size_t ROW_ALIGN = 16;

inline at::Tensor conform_cache(const at::Tensor& t) { return sdp_layout::conform_packed_rows(t, ROW_ALIGN); }

// Key and value (conformed) into the packed caches.
template <typename KV, typename SET>
void repack(const SET& set, const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
            const at::Tensor& packed_key_cache, const at::Tensor& packed_value_cache) {
  sdp_launch::repack<KV>(set.key_repack, query, key, packed_key_cache);
  sdp_launch::repack<KV>(set.value_repack, query, value, packed_value_cache);
}

// What the caches hold, as their data type KV says.
template <typename KV>
constexpr sdp_layout::cache_elements CACHE_ELEMENTS =
    std::is_same_v<KV, const uint8_t*> ? sdp_layout::cache_elements::byte_codes
                                       : sdp_layout::cache_elements::query_type;

// The operator's checks of its operands and output; returns the mask expanded over the query heads.
template <typename KV>
std::optional<at::Tensor> checked_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                           std::optional<at::Tensor> mask, const at::Tensor& output) {
  return sdp_layout::checked_mma_operands(query, key, value, std::move(mask), output, true, CACHE_ELEMENTS<KV>);
}

template <typename KV, typename SET>
at::Tensor run(const SET& set, at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
               at::Tensor output, const at::Tensor& packed_key_cache, const at::Tensor& packed_value_cache) {
  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = conform_cache(key);
  value = conform_cache(value);
  // Mask values are gathered at any element boundary; only the last dimension must be contiguous.
  if (mask.has_value()) mask = sdp_layout::conform_mask_rows(*mask, 1);
  // The kernel writes whole aligned rows; an output laid out otherwise receives a copy.
  const at::Tensor target = sdp_layout::conform_rows(output, ROW_ALIGN);

  repack<KV>(set, query, key, value, packed_key_cache, packed_value_cache);
  sdp_launch::causal_mma(set.attention, query, key, value, packed_key_cache, packed_value_cache, mask, target);
  if (!target.is_same(output)) output.copy_(target);
  return output;
}

// The operator with fresh packed caches: every check passes before the first allocation.
template <typename KV, typename SET>
at::Tensor checked_run(const SET& set, at::Tensor query, at::Tensor key, at::Tensor value,
                       std::optional<at::Tensor> mask, at::Tensor output) {
  mask = checked_operands<KV>(query, key, value, std::move(mask), output);
  const at::Tensor packed_key_cache = sdp_layout::new_packed_cache(query, key);
  const at::Tensor packed_value_cache = sdp_layout::new_packed_cache(query, key);
  return run<KV>(set, query, key, value, mask, output, packed_key_cache, packed_value_cache);
}

}  // namespace causal_mma_operator
