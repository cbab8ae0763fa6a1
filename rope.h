#pragma once

#include <ATen/ATen.h>

// Rotate query [bsz, num_heads, seq_len, head_dim] and key [bsz, num_kv_heads, >= seq_len,
// head_dim] in place; the angle of pair i at sequence index s of batch b is
// position_ids[b or 0][s] * inv_freq[i].
// Rotate-half form: element i pairs with element i + head_dim / 2.
void rotary_half_inplaced(at::Tensor inv_freq, at::Tensor position_ids, at::Tensor query,
                          at::Tensor key);
// Interleaved form: element 2i pairs with element 2i + 1.
void rotary_two_inplaced(at::Tensor inv_freq, at::Tensor position_ids, at::Tensor query,
                         at::Tensor key);
