// The strided rotary operations called directly, with the flag that the module's wrappers fix.

#include "tests/ext/registry.h"

#include "rope_xpu.h"

KELPRA_TESTING_FUNCTIONS(rope) {
  // The lambda returns nothing, so Python reads the results from the query_out and key_out tensors
  // it passed in.
  m.def("apply_rotary_embedding_q_and_k",
        [](const at::Tensor& query, const at::Tensor& key, const at::Tensor& position_ids,
           at::Tensor query_out, at::Tensor key_out, float rope_base, bool flag) {
          apply_rotary_embedding_q_and_k(query, key, position_ids, query_out, key_out, rope_base,
                                         flag);
        });
  // The single-tensor form likewise takes its output from the caller and also exposes the backward
  // switch.
  m.def("apply_rotary_embedding_q_or_k",
        [](const at::Tensor& input, const at::Tensor& position_ids, at::Tensor output, bool flag,
           bool backward) {
          apply_rotary_embedding_q_or_k(input, position_ids, output, flag, backward);
        });
}
