// The module `kelpra`: the function table, one row per operator, registered in table order with
// its docstring and nothing else (no argument names, no defaults: every argument positional).
// Errors need no translator of the module's own: pybind11's state is shared with torch's (same
// internals id), whose translator turns c10::Error into RuntimeError with the message, and
// std::runtime_error is pybind11's own RuntimeError.

#include <torch/extension.h>

// Operator headers, one per family (add yours on its own line; keep the blank lines between).

// rotary: "rope.h"

// row-wise: "norm.h", "mlp.h", "transformers.h"

// attention: "sdp/sdp.h"

// 8-bit cache: "kv.h", "sdp/sdp_fp8.h"

// soft-capped attention: "gemma2.h"
#include "gemma2.h"

namespace py = pybind11;

namespace {

// Profiled rotary wrappers (rows 1 to 3) go here.

}  // namespace

PYBIND11_MODULE(kelpra, m) {
  // Rows in table order; each family adds its rows directly below their numbered comments and
  // leaves the comments in place.

  // 1 apply_rotary_embedding_half_q_and_k

  // 2 apply_rotary_embedding_half_q_or_k

  // 3 apply_rotary_embedding_half_q_and_k_cache_freq

  // 4 fused_rms_norm

  // 5 fused_layer_norm

  // 6 sdp

  // 7 sdp_fp8

  // 8 sdp_causal

  // 9 sdp_fp8_causal

  // 10 sdp_non_causal

  // 11 gemma2_sdp
  m.def("gemma2_sdp", &gemma2_sdp, "gemma2 sdp");

  // 12 gemma2_sdp_causal
  m.def("gemma2_sdp_causal", &gemma2_sdp_causal, "gemma2 sdp causal");

  // 13 rms_norm

  // 14 rotary_half_inplaced

  // 15 rotary_two_inplaced

  // 16 mlp_silu_mul_inplaced

  // 17 quantize_key_value

  // 18 dequantize_key_value

  // 19 repetition_penalty_logits_process_inplaced

  // 20 attn_softmax_inplaced
}
