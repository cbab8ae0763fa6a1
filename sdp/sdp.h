#pragma once

#include <ATen/ATen.h>

#include <optional>

// Vector attention operators.

// Module function: attention of every query row over all keys with an optional additive mask
// (fp32 or fp16, independent of the query's type); one work-group of 32 per query row.
at::Tensor sdp(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask);

// Blocked attention into `output`, for tensors and a mask that the front end has checked and
// prepared (the mask in the query's element type, already expanded over the heads, or empty).
// Causal attention needs input_size == context_length. Each returns `output`.
at::Tensor sdp_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output);
at::Tensor sdp_non_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output);

// Their refusals (head size, element type, sizes beyond 32-bit integers), with nothing allocated or
// queued: the front end runs them before it prepares the mask or allocates the output.
void check_sdp_causal_vec(const at::Tensor& query, const at::Tensor& key);
void check_sdp_non_causal_vec(const at::Tensor& query, const at::Tensor& key);

// The blocked kernel at any of its head sizes (128, 96, 80, 64, 40), causal or not; the front end
// runs the paths that have no kernels of their own yet through it.
at::Tensor sdp_blocked_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                           at::Tensor output, bool is_causal);
