// Internal attention functions for the tests: the path predicates, the mask preparation and the
// blocked vector operators, which the module reaches only through its dispatchers.

#include "tests/ext/registry.h"

#include "sdp/api.h"
#include "sdp/sdp.h"
#include "sdp/sdp_vec8.h"

#include <optional>

namespace {

// The mask as the dispatchers hand it to a path (None when dropped or absent).
std::optional<at::Tensor> prepared_mask(std::optional<at::Tensor> mask, at::Tensor query, at::Tensor key,
                                        bool drop_allowed) {
  check_mask(mask, query, key, drop_allowed);
  prepare_mask(mask, query);
  return mask;
}

}  // namespace

KELPRA_TESTING_FUNCTIONS(sdp) {
  m.def("use_sdp_causal_mma", &use_sdp_causal_mma);
  m.def("use_sdp_non_causal_mma", &use_sdp_non_causal_mma);
  m.def("use_sdp_non_causal_vec8", &use_sdp_non_causal_vec8);
  m.def("check_qkv", &check_qkv);
  m.def("check_mask", &prepared_mask);
  m.def("sdp_causal_vec", &sdp_causal_vec);
  m.def("sdp_non_causal_vec", &sdp_non_causal_vec);
  m.def("sdp_blocked_vec", &sdp_blocked_vec);
  m.def("sdp_non_causal_vec8", &sdp_non_causal_vec8);
  m.def("transpose_key_cache", &transpose_key_cache);
}
