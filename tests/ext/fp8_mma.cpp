// The matrix-engine path over the 8-bit cache, which the module reaches only through
// sdp_fp8_causal: the operator itself, its repacks into caller-given caches, and its GPU groups.

#include "tests/ext/registry.h"

#include "sdp/sdp_fp8_causal_mma.h"

KELPRA_TESTING_FUNCTIONS(fp8_mma) {
  m.def("sdp_fp8_causal_mma", &sdp_fp8_causal_mma);
  m.def("sdp_fp8_causal_mma_repack", &sdp_fp8_causal_mma_repack);
  m.def("sdp_fp8_causal_mma_dpas_n", &sdp_fp8_causal_mma_dpas_n);
}
