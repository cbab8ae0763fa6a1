// The module `kelpra`: the function table, one row per operator, registered in table order with
// its docstring and nothing else (no argument names, no defaults: every argument positional).
// Every failure reaches Python as RuntimeError with its message: std::runtime_error through
// pybind11, the tensor library's errors through the module's translator (includes/python_errors.h).

#include <ATen/record_function.h>
#include <torch/extension.h>

#include "includes/python_errors.h"

// Operator headers, one block per family: rotary, row-wise, attention, 8-bit cache, soft-capped.
#include "rope.h"
#include "rope_xpu.h"

#include "add_norm_fusion.h"
#include "mlp.h"
#include "norm.h"
#include "transformers.h"

#include "sdp/api.h"
#include "sdp/sdp.h"

#include "kv.h"
#include "sdp/sdp_fp8.h"

#include "gemma2.h"

namespace py = pybind11;

namespace {

// Profiled rotary wrappers (rows 1 to 3): each opens a profiler range around one strided rotary
// operation, with its first tensor as the range's input, and appends the flags it expects.
void apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                         const at::Tensor& position_ids, at::Tensor& query_out,
                                         at::Tensor& key_out, float rope_base) {
  RECORD_FUNCTION("zorvel_rope_forward", std::vector<c10::IValue>({query}));
  apply_rotary_embedding_q_and_k(query, key, position_ids, query_out, key_out, rope_base, true);
}

void apply_rotary_embedding_half_q_or_k(const at::Tensor& input, const at::Tensor& position_ids,
                                        at::Tensor& output, bool backward) {
  RECORD_FUNCTION(backward ? "zorvel_rope_backward" : "zorvel_rope_forward",
                  std::vector<c10::IValue>({input}));
  apply_rotary_embedding_q_or_k(input, position_ids, output, true, backward);
}

void apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                    const at::Tensor& sin_cache,
                                                    const at::Tensor& cos_cache,
                                                    at::Tensor& query_out, at::Tensor& key_out) {
  RECORD_FUNCTION("zorvel_rope_forward", std::vector<c10::IValue>({query}));
  apply_rotary_embedding_q_and_k_cache_freq(query, key, sin_cache, cos_cache, query_out, key_out,
                                            true);
}

}  // namespace

PYBIND11_MODULE(kelpra, m) {
  python_errors::register_tensor_library_errors("kelpra");

  // Rows in table order; each family adds its rows directly below their numbered comments and
  // leaves the comments in place.

  // 1 apply_rotary_embedding_half_q_and_k
  m.def("apply_rotary_embedding_half_q_and_k", &apply_rotary_embedding_half_q_and_k,
        "Apply rotary embedding to qk (XPU)");

  // 2 apply_rotary_embedding_half_q_or_k
  m.def("apply_rotary_embedding_half_q_or_k", &apply_rotary_embedding_half_q_or_k,
        "Apply rotary embedding to q/k (XPU)");

  // 3 apply_rotary_embedding_half_q_and_k_cache_freq
  m.def("apply_rotary_embedding_half_q_and_k_cache_freq",
        &apply_rotary_embedding_half_q_and_k_cache_freq,
        "Apply rotary embedding to qk (XPU) using cached sin/cos");

  // 4 fused_rms_norm
  m.def("fused_rms_norm", &fused_rms_norm, "fused rms norm");

  // 5 fused_layer_norm
  m.def("fused_layer_norm", &fused_layer_norm, "fused layer norm");

  // 6 sdp
  m.def("sdp", &sdp, "sdp");

  // 7 sdp_fp8
  m.def("sdp_fp8", &sdp_fp8, "fp8 sdp");

  // 8 sdp_causal
  m.def("sdp_causal", &sdp_causal, "sdp causal");

  // 9 sdp_fp8_causal
  m.def("sdp_fp8_causal", &sdp_fp8_causal, "sdp fp8 causal");

  // 10 sdp_non_causal
  m.def("sdp_non_causal", &sdp_non_causal, "sdp non causal");

  // 11 gemma2_sdp
  m.def("gemma2_sdp", &gemma2_sdp, "gemma2 sdp");

  // 12 gemma2_sdp_causal
  m.def("gemma2_sdp_causal", &gemma2_sdp_causal, "gemma2 sdp causal");

  // 13 rms_norm
  m.def("rms_norm", &rms_norm, "new rms norm");

  // 14 rotary_half_inplaced
  m.def("rotary_half_inplaced", &rotary_half_inplaced, "rotary half inplaced");

  // 15 rotary_two_inplaced
  m.def("rotary_two_inplaced", &rotary_two_inplaced, "rotary two inplaced");

  // 16 mlp_silu_mul_inplaced
  m.def("mlp_silu_mul_inplaced", &mlp_silu_mul_inplaced, "mlp silu_mul inplaced");

  // 17 quantize_key_value
  m.def("quantize_key_value", &quantize_key_value, "quantize key value");

  // 18 dequantize_key_value
  m.def("dequantize_key_value", &dequantize_key_value, "dequantize key value");

  // 19 repetition_penalty_logits_process_inplaced
  m.def("repetition_penalty_logits_process_inplaced", &repetition_penalty_logits_process_inplaced,
        "repetition penalty logits process");

  // 20 attn_softmax_inplaced
  m.def("attn_softmax_inplaced", &attn_softmax_inplaced, "attention softmax inplaced");
}
