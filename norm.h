#pragma once

#include <ATen/ATen.h>

// Each row of the two-dimensional `input` divided by its root mean square and multiplied element-wise by
// `weight`, into a new tensor. Rows hold a multiple of 32 and at most 8192 elements.
at::Tensor rms_norm(at::Tensor weight, at::Tensor input, float eps);
