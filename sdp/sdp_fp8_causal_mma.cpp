#include "sdp/sdp_fp8_causal_mma.h"

#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "device.h"
#include "includes/launch_table.h"
#include "sdp/causal_mma_operator.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"
#include "sdp/mma_repack.h"
#include "sdp/mma_rows.h"
#include "sdp/mma_tile.h"
#include "sdp/sdp_causal_mma_launch.h"

using sycl::half;

// ------------------------------------------------------------------ launchers

// The repacks from the 8-bit cache: key codes (offset 48) and value codes (offset 24) decoded into
// the packed fp16 tiles in one pass, whole blocks only (floor(context_length / DPAS_N) key blocks,
// floor(context_length / KV_BLOCK) value blocks per plane). DPAS_K does not enter the repacks.
template <int DPAS_K, int DPAS_N, int HD>
constexpr auto reshape_fp8_key_cache_kernel = &mma_repack::launch_key_repack<mma_rows::fp8_decoded, DPAS_N, HD>;

template <int DPAS_K, int DPAS_N, int HD, int KV_BLOCK>
constexpr auto reshape_fp8_value_cache_kernel =
    &mma_repack::launch_value_repack<mma_rows::fp8_decoded, DPAS_N, HD, KV_BLOCK>;

// The attention launchers: the causal matrix-engine kernel whose diagonal block decodes the 8-bit
// key and value rows itself.
template <typename IT, int HD, int KV_BLOCK, int DPAS_M, int DPAS_K, int DPAS_N>
constexpr auto sdp_fp8_causal_mma_kernel =
    &sdp_causal_mma_launch::launch<mma_rows::fp8_decoded, IT, HD, KV_BLOCK, DPAS_M, DPAS_K, DPAS_N>;

namespace {

// One launcher set per GPU group, head size and query element type: the two repacks and the
// attention kernel always agree on DPAS_N and KV_BLOCK. The repacks do not depend on IT.
struct fp8_causal_mma_set {
  decltype(reshape_fp8_key_cache_kernel<16, 8, 64>) key_repack;
  decltype(reshape_fp8_value_cache_kernel<16, 8, 64, 32>) value_repack;
  decltype(sdp_fp8_causal_mma_kernel<float, 64, 32, 8, 16, 8>) attention;
};

template <typename IT, int DPAS_N, int HD>
constexpr fp8_causal_mma_set set_of() {
  constexpr int KV_BLOCK = mma_tile::CAUSAL_KV_BLOCK<DPAS_N>;
  constexpr int DPAS_K = mma_tile::DPAS_K;
  return {reshape_fp8_key_cache_kernel<DPAS_K, DPAS_N, HD>, reshape_fp8_value_cache_kernel<DPAS_K, DPAS_N, HD, KV_BLOCK>,
          sdp_fp8_causal_mma_kernel<IT, HD, KV_BLOCK, mma_tile::DPAS_M, DPAS_K, DPAS_N>};
}

constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// Keyed by (DPAS_N, head_dim, query element type).
const launch_table::row<fp8_causal_mma_set, int, int64_t, at::ScalarType> fp8_causal_mma_table[] = {
    {{8, 64, F32}, set_of<float, 8, 64>()},    {{8, 64, F16}, set_of<half, 8, 64>()},
    {{8, 128, F32}, set_of<float, 8, 128>()},  {{8, 128, F16}, set_of<half, 8, 128>()},
    {{16, 64, F32}, set_of<float, 16, 64>()},  {{16, 64, F16}, set_of<half, 16, 64>()},
    {{16, 128, F32}, set_of<float, 16, 128>()}, {{16, 128, F16}, set_of<half, 16, 128>()},
};

// The set for the query's device, head size and element type, refused in that order.
fp8_causal_mma_set select_set(const at::Tensor& query) {
  const int dpas_n = sdp_fp8_causal_mma_dpas_n(get_gpu_type(query.device()));
  const int64_t head_dim = query.size(3);
  launch_table::require_head_dim(head_dim, {128, 64}, launch_table::UNSUPPORTED_CAUSAL_MMA_HEAD_DIM);
  return launch_table::find_launcher(fp8_causal_mma_table, launch_table::UNSUPPORTED_DTYPE, dpas_n, head_dim,
                                     query.scalar_type());
}

}  // namespace

int sdp_fp8_causal_mma_dpas_n(int gpu_type) {
  // The groups of the packed layout, less type 7, which this operator refuses.
  const int dpas_n = gpu_type == GPU_TYPE_7 ? 0 : mma_tile::dpas_n_of_gpu(gpu_type);
  if (dpas_n == 0) throw std::runtime_error(launch_table::UNSUPPORTED_MMA_DEVICE);
  return dpas_n;
}

void check_sdp_fp8_causal_mma(const at::Tensor& query, const at::Tensor& key) {
  select_set(query);
  sdp_layout::check_sizes_fit_int32(query, key);
}

at::Tensor sdp_fp8_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output) {
  return causal_mma_operator::checked_run<const uint8_t*>(select_set(query), query, key, value, mask, output);
}

void sdp_fp8_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                               at::Tensor packed_value_cache) {
  const fp8_causal_mma_set set = select_set(query);
  sdp_layout::check_cache_operands(query, key, value, sdp_layout::cache_elements::byte_codes);
  sdp_layout::check_packed_cache(packed_key_cache, query, key);
  sdp_layout::check_packed_cache(packed_value_cache, query, key);
  causal_mma_operator::repack<const uint8_t*>(set, query, causal_mma_operator::conform_cache(key),
                                              causal_mma_operator::conform_cache(value), packed_key_cache,
                                              packed_value_cache);
}
