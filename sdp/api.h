#pragma once

#include <ATen/ATen.h>

#include <optional>

// Attention front end: the shared argument checks, the mask preparation and the dispatchers
// that choose among the attention implementations by GPU type and head size.

// Shapes and element types of query [bsz, num_heads, input_size, head_dim] against key and
// value [bsz, num_kv_heads, context_length, head_dim]; also refuses tensors that are not 4-D
// or not on the query's xpu device.
void check_qkv(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);

// Validates the optional mask [bsz, num_heads or 1, input_size, context_length] of the query's
// element type on the query's device; drops it for bsz <= 1 when `drop_allowed` and
// ZORVEL_LLM_SDP_IGNORE_MASK is unset or "1". Allocates and queues nothing.
void check_mask(std::optional<at::Tensor>& mask, const at::Tensor& query, const at::Tensor& key, bool drop_allowed);

// Prepares a checked mask for the kernels: last dimension made contiguous, an fp16 mask with
// elements given an even row stride, a one-head mask expanded over the query heads. The caller's
// tensor is never written.
void prepare_mask(std::optional<at::Tensor>& mask, const at::Tensor& query);

// Whether the GPU of the query's device and the head size suit the faster paths.
bool use_sdp_causal_mma(at::Tensor query);
bool use_sdp_non_causal_mma(at::Tensor query);
bool use_sdp_non_causal_vec8(at::Tensor query);

// Module functions: causal attention (input_size == context_length) and full attention.
at::Tensor sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);
at::Tensor sdp_non_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);

// Causal attention over a key cache and a value cache of 8-bit codes (uint8).
at::Tensor sdp_fp8_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);
