// Score soft-capping of the soft-capped attention kernels, run on the host over a CPU tensor of
// fp32 or fp16 scores: one score at a time (the scalar form) or 32 at once (the vector form).

#include "tests/ext/registry.h"

#include "gemma2_softcap.h"

#include <c10/util/Exception.h>

namespace {

namespace esimd = sycl::ext::esimd;

template <typename T>
void softcap_all(T* data, int64_t n, float softcap, bool lanes) {
  if (!lanes) {
    for (int64_t i = 0; i < n; ++i) data[i] = attn_softcapping(data[i], softcap);
    return;
  }
  for (int64_t base = 0; base < n; base += 32) {
    esimd::simd<T, 32> block(T(0));
    for (int64_t j = 0; j < 32 && base + j < n; ++j) block[j] = data[base + j];
    block = attn_softcapping<32>(block, softcap);
    for (int64_t j = 0; j < 32 && base + j < n; ++j) data[base + j] = block[j];
  }
}

at::Tensor softcap_scores(const at::Tensor& scores, double softcap, bool lanes) {
  TORCH_CHECK(scores.device().is_cpu(), "gemma2_softcap: scores must be a CPU tensor");
  at::Tensor out = scores.contiguous().clone();
  if (out.scalar_type() == at::kFloat) {
    softcap_all(out.data_ptr<float>(), out.numel(), static_cast<float>(softcap), lanes);
  } else {
    TORCH_CHECK(out.scalar_type() == at::kHalf, "gemma2_softcap: scores must be fp32 or fp16");
    softcap_all(reinterpret_cast<sycl::half*>(out.data_ptr<at::Half>()), out.numel(), static_cast<float>(softcap),
                lanes);
  }
  return out;
}

}  // namespace

KELPRA_TESTING_FUNCTIONS(gemma2) {
  namespace py = pybind11;
  m.def("gemma2_softcap", &softcap_scores, py::arg("scores"), py::arg("softcap"), py::arg("lanes") = false);
}
