// Matrix-engine attention internals for the tests: the repacks into caller-given packed caches.

#include "tests/ext/registry.h"

#include "sdp/sdp_causal_mma.h"

KELPRA_TESTING_FUNCTIONS(mma) {
  m.def("sdp_causal_mma_repack", &sdp_causal_mma_repack);
}
