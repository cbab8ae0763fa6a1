#pragma once

#include <ATen/ATen.h>

#include <optional>

// Non-causal attention of 256 query rows per work-group over a key cache rewritten into
// dimension-by-dimension blocks.

// For tensors and a mask that the front end has checked and prepared (empty, or [bsz, num_heads,
// input_size, context_length] in the query's element type). Allocates its own output with the
// query length padded to a multiple of 256 and returns the view of its first input_size rows: it
// is not contiguous when input_size is not a multiple of 256 and bsz * num_heads > 1.
at::Tensor sdp_non_causal_vec8(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);

// Its refusals (head size, element type, sizes beyond 32-bit integers), with nothing allocated or
// queued: the front end runs them before it prepares the mask.
void check_sdp_non_causal_vec8(const at::Tensor& query, const at::Tensor& key);

// The key cache [bsz, num_kv_heads, context_length, head_dim] in the blocked layout that the
// attention kernel reads (sdp/transposed_key_block.h), its length padded with zero keys to a multiple
// of 64: a tensor [bsz, num_kv_heads, padded length, head_dim] whose last two dimensions are only a
// container.
at::Tensor transpose_key_cache(at::Tensor key);
