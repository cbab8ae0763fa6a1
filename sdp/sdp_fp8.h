#pragma once

#include <ATen/ATen.h>

#include <optional>

// Attention of a float or half query over a key cache and a value cache of 8-bit codes.

// Every query row attends to every key row, with an optional additive mask (float or half,
// [bsz, num_heads or 1, input_size, context_length]); returns a new output tensor.
at::Tensor sdp_fp8(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);

// The vector path of sdp_fp8_causal: query row r sees keys 0 to r (input_size == context_length).
// The caller has checked the shapes, prepared the mask (the query's element type, expanded over
// the heads) and allocated `output`, which is written and returned.
at::Tensor sdp_fp8_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output);

// Its refusals (head size, element type, sizes beyond 32-bit integers), with nothing allocated or
// queued: the front end runs them before it prepares the mask or allocates the output.
void check_sdp_fp8_causal_vec(const at::Tensor& query, const at::Tensor& key);
