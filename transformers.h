#pragma once

#include <ATen/ATen.h>
#include <c10/core/ScalarType.h>

#include <cstdint>

// In place: every score of row b whose token id occurs in row b of input_ids is divided by `penalty` when
// positive and multiplied by it otherwise, once per distinct id.
void repetition_penalty_logits_process_inplaced(at::Tensor scores, at::Tensor input_ids, float penalty);

// In place: every row of the last dimension of a contiguous 3-D or 4-D tensor replaced by its softmax.
void attn_softmax_inplaced(at::Tensor attn);

using repetition_penalty_launcher = void (*)(void* scores, void* penalised, const int64_t* input_ids,
                                             int64_t scores_row_stride, int64_t penalised_row_stride,
                                             int64_t ids_row_stride, int64_t vocab_size, float penalty, int bsz,
                                             int num_ids, const c10::Device& device);
using attn_softmax_launcher = void (*)(void* data, int64_t groups, int64_t rows, int64_t row_length,
                                       const c10::Device& device);

// The launcher of each operator for an element type; refuses types other than fp32 and fp16.
repetition_penalty_launcher dispatch_repetition_penalty_logits_process_inplaced(c10::ScalarType type);
attn_softmax_launcher dispatch_attn_softmax_inplaced(c10::ScalarType type);
