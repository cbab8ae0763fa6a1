#pragma once

#include <ATen/ATen.h>

// Rotate-half rotary embeddings over tensors of any strides, written into caller-given outputs
// (which may be the inputs themselves). Rows are runs of head_dim elements in row-major order of
// [bsz, heads, seq_len, head_dim]; `flag` is accepted and not read.

// Angle of pair d at position p: p * rope_base^(-2d / head_dim).
void apply_rotary_embedding_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                    const at::Tensor& position_ids, at::Tensor& query_out,
                                    at::Tensor& key_out, float rope_base, bool flag);

// Base 10000; `backward` rotates by the negated angles (the inverse rotation).
void apply_rotary_embedding_q_or_k(const at::Tensor& input, const at::Tensor& position_ids,
                                   at::Tensor& output, bool flag, bool backward);

// Sines and cosines given per element (broadcast to each rotated tensor); only the first half of
// each table row is read.
void apply_rotary_embedding_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                               const at::Tensor& sin_cache,
                                               const at::Tensor& cos_cache, at::Tensor& query_out,
                                               at::Tensor& key_out, bool flag);
