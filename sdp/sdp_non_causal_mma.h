#pragma once

#include <ATen/ATen.h>

#include <optional>

// Non-causal attention on the matrix engine (the mask in the query's element type, or empty).
// Checks its operands and `output` (the query's sizes and element type) before anything is
// allocated or queued. The key length is padded to a multiple of 128: the packed key and value
// planes get zero rows there and the mask PADDED_KEY_MASK columns. A row without a visible key is
// zeros. Writes `output` and returns it.
at::Tensor sdp_non_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output);

// Its refusals that need nothing allocated (device, head size, element type, sizes beyond 32-bit
// integers): the front end runs them before it prepares the mask or allocates the output.
void check_sdp_non_causal_mma(const at::Tensor& query, const at::Tensor& key);

// Only the two padded repacks of the launcher set that the query's device, head size and element
// type select, into caller-given packed caches (fp16, contiguous, [bsz, num_kv_heads, key length
// rounded up to 128, head_dim]).
void sdp_non_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                               at::Tensor packed_value_cache);

// The mask that the attention kernel reads for this call: [bsz, num_heads, input_size, key length
// rounded up to 128].
at::Tensor sdp_non_causal_mma_padded_mask(at::Tensor query, at::Tensor key, std::optional<at::Tensor> mask);
