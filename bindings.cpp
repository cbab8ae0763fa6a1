// The module `kelpra`: its function table, one row per operator.

#include <torch/extension.h>

#include "kv.h"
#include "sdp/sdp_fp8.h"

namespace py = pybind11;

PYBIND11_MODULE(kelpra, m) {
  m.def("sdp_fp8", &sdp_fp8, "fp8 sdp");
  m.def("quantize_key_value", &quantize_key_value, "quantize key value");
  m.def("dequantize_key_value", &dequantize_key_value, "dequantize key value");
}
