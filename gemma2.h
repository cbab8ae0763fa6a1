#pragma once

#include <ATen/ATen.h>

#include <optional>

// Attention with soft-capped scores: every score (scale * query) . key becomes
// softcap * tanh(score / softcap) before the softmax. Head size 256 only.

// All keys for every query row; a given mask is added to the capped scores.
at::Tensor gemma2_sdp(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                      float softcap, float scale);

// Query row i sees keys 0 to i (query and key lengths equal). For a batch of two or more a
// given mask drops every key whose mask value is not zero; below that the mask is ignored.
at::Tensor gemma2_sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                             float softcap, float scale);
