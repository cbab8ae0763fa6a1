// Matrix-engine attention internals for the tests: the repacks, the causal operator with
// caller-given packed caches, the non-causal operator and its padded mask, and the kernels' score and
// value tiles run on their own.

#include "tests/ext/registry.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>

#include <cstdint>

#include "includes/utils.h"
#include "sdp/mma_steps.h"
#include "sdp/sdp_causal_mma.h"
#include "sdp/sdp_non_causal_mma.h"

namespace {

namespace esimd = sycl::ext::esimd;
using sycl::half;

// One work-item stages 8 A rows of COLS fp16 as A tiles and a packed chunk (KB x HD fp16) in
// shared local memory, then runs the kernels' helper: the score tile against key block `part`
// (A over HD) or the value tile of column slice `part` (A over KB). Returns 8 x N fp32.
template <int N, int HD, bool SCORES>
at::Tensor run_tile(const at::Tensor& rows, const at::Tensor& chunk, int part) {
  constexpr int KB = 4 * N;
  constexpr int COLS = SCORES ? HD : KB;
  TORCH_CHECK(rows.sizes() == at::IntArrayRef({8, COLS}) && chunk.numel() == KB * HD, "tile operand sizes");
  const at::Tensor a = rows.contiguous(), b = chunk.contiguous();
  at::Tensor out = at::empty({8, N}, rows.options().dtype(at::kFloat));
  const half* pa = static_cast<const half*>(a.data_ptr());
  const half* pb = static_cast<const half*>(b.data_ptr());
  float* po = out.data_ptr<float>();
  constexpr uint32_t CHUNK = 8 * COLS * 2;
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(1, 1), [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL {
          esimd::slm_init<CHUNK + KB * HD * 2>();
          for (int r = 0; r < 8; ++r) {
            mma_steps::store_a_row<COLS>(0, r, esimd::block_load<half, COLS>(pa + r * COLS));
          }
          mma_steps::stage_packed<KB * HD>(pb, CHUNK);
          const esimd::simd<half, 8 * COLS> group = mma_steps::load_a_group<COLS>(0, 0);
          esimd::simd<float, 8 * N> tile;
          if constexpr (SCORES) {
            tile = mma_steps::score_tile<N, HD>(group, CHUNK, part);
          } else {
            tile = mma_steps::value_tile<N, KB>(group, CHUNK, part);
          }
          esimd::block_store<float, 8 * N>(po, tile);
        });
      },
      rows.device(), "mma tile");
  return out;
}

template <bool SCORES>
at::Tensor tile(at::Tensor rows, at::Tensor chunk, int64_t dpas_n, int64_t head_dim, int64_t part) {
  TORCH_CHECK(rows.scalar_type() == at::kHalf && chunk.scalar_type() == at::kHalf, "fp16 operands");
  if (dpas_n == 8 && head_dim == 64) return run_tile<8, 64, SCORES>(rows, chunk, part);
  if (dpas_n == 8 && head_dim == 128) return run_tile<8, 128, SCORES>(rows, chunk, part);
  if (dpas_n == 16 && head_dim == 64) return run_tile<16, 64, SCORES>(rows, chunk, part);
  TORCH_CHECK(dpas_n == 16 && head_dim == 128, "dpas_n 8 or 16, head_dim 64 or 128");
  return run_tile<16, 128, SCORES>(rows, chunk, part);
}

}  // namespace

KELPRA_TESTING_FUNCTIONS(mma) {
  m.def("sdp_causal_mma_repack", &sdp_causal_mma_repack);
  m.def("sdp_causal_mma", &sdp_causal_mma);
  m.def("sdp_causal_mma_with_caches", &sdp_causal_mma_with_caches);
  m.def("mma_score_tile", &tile<true>);
  m.def("mma_value_tile", &tile<false>);
  m.def("sdp_non_causal_mma", &sdp_non_causal_mma);
  m.def("sdp_non_causal_mma_repack", &sdp_non_causal_mma_repack);
  m.def("sdp_non_causal_mma_padded_mask", &sdp_non_causal_mma_padded_mask);
}
