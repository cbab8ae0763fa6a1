#pragma once

#include <ATen/ATen.h>

// The activation step of a gated MLP, in place: gate <- silu(gate) * up, element by element in flat order.
void mlp_silu_mul_inplaced(at::Tensor gate, at::Tensor up);
