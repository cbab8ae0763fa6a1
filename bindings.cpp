// The module `kelpra`: the function table, one row per operator, registered in table order with
// its docstring and nothing else (no argument names, no defaults: every argument positional).

#include <torch/extension.h>

#include <c10/util/Exception.h>

#include <string>

// Operator headers, one per family (add yours on its own line; keep the blank lines between).

// rotary: "rope.h"

// row-wise: "norm.h", "mlp.h", "transformers.h"

// attention: "sdp/sdp.h"
#include "sdp/api.h"
#include "sdp/sdp.h"

// 8-bit cache: "kv.h", "sdp/sdp_fp8.h"
#include "kv.h"
#include "sdp/sdp_fp8.h"

// soft-capped attention: "gemma2.h"

namespace py = pybind11;

namespace {

// The tensor library's errors reach Python as RuntimeError with their message and the source
// location of the failed check (the first line of the backtrace), without the stack frames.
void translate_tensor_library_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const c10::Error& e) {
    std::string text = e.what_without_backtrace();
    const std::string& backtrace = e.backtrace();
    const auto end = backtrace.find(" (most recent call first)");
    if (!backtrace.empty()) text += "\n" + backtrace.substr(0, std::min(end, backtrace.find('\n')));
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
  }
}

// Profiled rotary wrappers (rows 1 to 3) go here.

}  // namespace

PYBIND11_MODULE(kelpra, m) {
  py::register_local_exception_translator(&translate_tensor_library_errors);

  // Rows in table order; each family adds its rows directly below their numbered comments and
  // leaves the comments in place.

  // 1 apply_rotary_embedding_half_q_and_k

  // 2 apply_rotary_embedding_half_q_or_k

  // 3 apply_rotary_embedding_half_q_and_k_cache_freq

  // 4 fused_rms_norm

  // 5 fused_layer_norm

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

  // 12 gemma2_sdp_causal

  // 13 rms_norm

  // 14 rotary_half_inplaced

  // 15 rotary_two_inplaced

  // 16 mlp_silu_mul_inplaced

  // 17 quantize_key_value
  m.def("quantize_key_value", &quantize_key_value, "quantize key value");

  // 18 dequantize_key_value
  m.def("dequantize_key_value", &dequantize_key_value, "dequantize key value");

  // 19 repetition_penalty_logits_process_inplaced

  // 20 attn_softmax_inplaced
}
