#pragma once

#include <ATen/ATen.h>

#include <optional>

// Causal attention on the matrix engine over the 8-bit key/value cache (input_size ==
// context_length). Decodes key and value codes into packed fp16 tiles, then runs the causal
// matrix-engine kernel, which takes each query block's own keys from the codes themselves; writes
// `output` (the query's shape and element type) and returns it. Every check comes before anything
// is allocated or queued.
at::Tensor sdp_fp8_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output);

// Its refusals that need nothing allocated (device, head size, element type, sizes beyond 32-bit
// integers): the front end runs them before it prepares the mask or allocates the output.
void check_sdp_fp8_causal_mma(const at::Tensor& query, const at::Tensor& key);

// The dpas execution size of the launcher sets for a GPU type: 8 for 1, 2 and 6, 16 for 5. Every
// other type, 7 included, is refused with the device text.
int sdp_fp8_causal_mma_dpas_n(int gpu_type);

// Only the two repacks of the launcher set that the query's device, head size and element type
// select, into caller-given packed caches (fp16, contiguous, of the key's shape).
void sdp_fp8_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                               at::Tensor packed_value_cache);
