#pragma once

#include <ATen/ATen.h>

#include <optional>

// Causal attention on the matrix engine (input_size == context_length; the mask in the query's
// element type, or empty). Checks its operands and `output` (the query's sizes and element type)
// before anything is allocated or queued, then repacks key and value into fp16 tiles and runs the
// attention kernel; writes `output` and returns it.
at::Tensor sdp_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output);

// Its refusals that need nothing allocated (device, head size, element type, sizes beyond 32-bit
// integers): the front end runs them before it prepares the mask or allocates the output.
void check_sdp_causal_mma(const at::Tensor& query, const at::Tensor& key);

// The same with caller-given packed caches (fp16, contiguous, of the key's shape), so that a test
// can see what the repacks write and show that rows they leave unwritten are never read.
at::Tensor sdp_causal_mma_with_caches(at::Tensor query, at::Tensor key, at::Tensor value,
                                      std::optional<at::Tensor> mask, at::Tensor output, at::Tensor packed_key_cache,
                                      at::Tensor packed_value_cache);

// Only the two repacks of the launcher set that the query's device, head size and element type
// select, into caller-given packed caches.
void sdp_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                           at::Tensor packed_value_cache);
