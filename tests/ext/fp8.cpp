// The vector path over the 8-bit cache, which the module reaches only through sdp_fp8_causal.

#include "tests/ext/registry.h"

#include "sdp/sdp_fp8.h"

KELPRA_TESTING_FUNCTIONS(fp8) {
  m.def("sdp_fp8_causal_vec", &sdp_fp8_causal_vec);
}
