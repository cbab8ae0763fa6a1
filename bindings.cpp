// The module `kelpra`: the function table, one row per operator, registered in table order with
// its docstring and nothing else (no argument names, no defaults: every argument positional).
// Every failure reaches Python as RuntimeError with its message: std::runtime_error through
// pybind11, the tensor library's errors through the translator below.

#include <torch/extension.h>

#include <c10/util/Exception.h>

// Operator headers, one per family (add yours on its own line; keep the blank lines between).

#include <ATen/record_function.h>

// rotary: "rope.h", "rope_xpu.h"
#include "rope.h"
#include "rope_xpu.h"

// row-wise: "norm.h", "mlp.h", "transformers.h"
#include "add_norm_fusion.h"
#include "mlp.h"
#include "norm.h"
#include "transformers.h"

// attention: "sdp/sdp.h"
#include "sdp/api.h"
#include "sdp/sdp.h"

// 8-bit cache: "kv.h", "sdp/sdp_fp8.h"
#include "kv.h"
#include "sdp/sdp_fp8.h"

// soft-capped attention: "gemma2.h"
#include "gemma2.h"

namespace py = pybind11;

namespace {

// Every error of the tensor library becomes a RuntimeError carrying its message. Those that torch
// itself raises as IndexError, ValueError or TypeError are also instances of that class, so code
// written against either convention catches them.
PyObject* runtime_error_also(PyObject* base, const char* name) {
  PyObject* bases = PyTuple_Pack(2, PyExc_RuntimeError, base);
  PyObject* type = PyErr_NewException(name, bases, nullptr);
  Py_DECREF(bases);
  return type;
}

void translate_tensor_library_errors(std::exception_ptr p) {
  static PyObject* index_error = runtime_error_also(PyExc_IndexError, "kelpra.IndexError");
  static PyObject* value_error = runtime_error_also(PyExc_ValueError, "kelpra.ValueError");
  static PyObject* type_error = runtime_error_also(PyExc_TypeError, "kelpra.TypeError");
  try {
    if (p) std::rethrow_exception(p);
  } catch (const c10::IndexError& e) {
    PyErr_SetString(index_error, e.what_without_backtrace());
  } catch (const c10::ValueError& e) {
    PyErr_SetString(value_error, e.what_without_backtrace());
  } catch (const c10::TypeError& e) {
    PyErr_SetString(type_error, e.what_without_backtrace());
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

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
  py::register_local_exception_translator(&translate_tensor_library_errors);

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
