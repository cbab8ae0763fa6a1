#pragma once

#include <ATen/ATen.h>

// Converts key and value tensors of float or half into the 8-bit cache code (keys and values
// have codes of their own) and back, writing into the output tensors the caller gives.
void quantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output);
void dequantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output);
