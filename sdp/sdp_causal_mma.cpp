/*
 * Runs causal attention on the matrix engine with three launchers chosen as one set: two repack
 * key and value into fp16 tiles, and the third computes attention from those tiles and the
 * unpacked rows. Each public function first calls select_set, which judges the GPU, head size and
 * element type, and then checks the operands before any work is queued. The packed caches must be
 * filled before the attention kernel reads them; they can also be supplied by the caller, or
 * filled without running attention.
 */
#include "sdp/sdp_causal_mma.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "device.h"
#include "includes/launch_table.h"
#include "includes/utils.h"
#include "sdp/causal_mma_operator.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"
#include "sdp/mma_repack.h"
#include "sdp/mma_rows.h"
#include "sdp/mma_tile.h"
#include "sdp/sdp_causal_mma_launch.h"

using sycl::half;

// ------------------------------------------------------------------ launchers

// Whole blocks only: floor(context_length / DPAS_N) key blocks per plane; the last context_length
// mod DPAS_N rows are not written.
template <typename IT, int DPAS_K, int DPAS_N, int HD>
void reshape_key_cache_kernel(const void* key, half* packed_key_cache, uint64_t key_batch_stride,
                              uint64_t key_head_stride, uint64_t packed_key_batch_stride,
                              uint64_t packed_key_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                              uint64_t context_length, const c10::Device& device) {
  // The repack call below takes no DPAS_K, so a different value would be ignored without notice if
  // it were not refused here.
  static_assert(DPAS_K == mma_tile::DPAS_K);
  mma_repack::launch_key_repack<mma_rows::converted<IT>, DPAS_N, HD>(
      static_cast<const IT*>(key), packed_key_cache, key_batch_stride, key_head_stride, packed_key_batch_stride,
      packed_key_head_stride, bsz, num_kv_heads, context_length, device);
}

// floor(context_length / KV_BLOCK) value blocks per plane; the last context_length mod KV_BLOCK rows
// are not written.
template <typename IT, int DPAS_K, int DPAS_N, int HD, int KV_BLOCK>
void reshape_value_cache_kernel(const void* value, half* packed_value_cache, uint64_t value_batch_stride,
                                uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                                uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                                uint64_t context_length, const c10::Device& device) {
  static_assert(DPAS_K == mma_tile::DPAS_K);
  // The unwritten tail is not read, because the attention kernel takes from the caches only whole
  // chunks that lie before a query's own block. With DPAS_N 8, KV_BLOCK 32 and 108 rows, the keys
  // get 13 blocks (104 rows) and the values 3 (96 rows). The last query block starts at row 96,
  // reads chunks 0 to 2 from the caches, and takes keys 96 to 107 from the unpacked rows.
  mma_repack::launch_value_repack<mma_rows::converted<IT>, DPAS_N, HD, KV_BLOCK>(
      static_cast<const IT*>(value), packed_value_cache, value_batch_stride, value_head_stride,
      packed_value_batch_stride, packed_value_head_stride, bsz, num_kv_heads, context_length, device);
}

// The attention launchers: the causal matrix-engine kernel over fp32 or fp16 key and value rows.
template <typename IT, int HD, int KV_BLOCK, int DPAS_M, int DPAS_K, int DPAS_N>
constexpr auto sdp_causal_mma_kernel =
    &sdp_causal_mma_launch::launch<mma_rows::converted<IT>, IT, HD, KV_BLOCK, DPAS_M, DPAS_K, DPAS_N>;

namespace {

using repack_launcher = void (*)(const void*, half*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, const c10::Device&);
using attention_launcher = void (*)(const void*, const void*, const void*, const void*, const void*, const void*,
                                    void*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                    int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                    int32_t, int32_t, int32_t, int32_t, const c10::Device&);

// The three launchers of one call, chosen together: the writers and the reader of the packed caches
// always agree on DPAS_N and KV_BLOCK.
struct causal_mma_set {
  repack_launcher key_repack;
  // Has the same type as key_repack, so the compiler would not notice the two being swapped in
  // set_of.
  repack_launcher value_repack;
  attention_launcher attention;
};

// Builds one table row, using the same DPAS_N and HD for the key and for all three launchers. The
// type argument is not tied to IT by the compiler: it must name the same element type, or the
// launchers would read the untyped pointers with the wrong element size.
template <typename IT, int DPAS_N, int HD>
constexpr launch_table::row<causal_mma_set, int, int64_t, at::ScalarType> set_of(at::ScalarType type) {
  // Derived from DPAS_N rather than passed in, so a row cannot mix block sizes. The attention
  // kernel asserts KV_BLOCK == 4 * DPAS_N, which makes it 32 for 8 and 64 for 16.
  constexpr int KV_BLOCK = mma_tile::CAUSAL_KV_BLOCK<DPAS_N>;
  return {{DPAS_N, HD, type},
          {reshape_key_cache_kernel<IT, mma_tile::DPAS_K, DPAS_N, HD>,
           reshape_value_cache_kernel<IT, mma_tile::DPAS_K, DPAS_N, HD, KV_BLOCK>,
           sdp_causal_mma_kernel<IT, HD, KV_BLOCK, mma_tile::DPAS_M, mma_tile::DPAS_K, DPAS_N>}};
}

// Keyed by DPAS_N (the GPU group), head size and the query's element type.
const launch_table::row<causal_mma_set, int, int64_t, at::ScalarType> causal_mma_sets[] = {
    set_of<float, 8, 64>(at::kFloat),  set_of<half, 8, 64>(at::kHalf),   set_of<float, 8, 128>(at::kFloat),
    set_of<half, 8, 128>(at::kHalf),   set_of<float, 16, 64>(at::kFloat), set_of<half, 16, 64>(at::kHalf),
    set_of<float, 16, 128>(at::kFloat), set_of<half, 16, 128>(at::kHalf),
};

using launch_table::UNSUPPORTED_CAUSAL_MMA_HEAD_DIM;
using launch_table::UNSUPPORTED_DTYPE;
using launch_table::UNSUPPORTED_MMA_DEVICE;

// The set for the query's device, head size and element type, refused in that order.
causal_mma_set select_set(const at::Tensor& query) {
  // Zero stands for a GPU without a matching tile width and is refused before the head size is
  // looked at.
  const int dpas_n = mma_tile::dpas_n_of_gpu(get_gpu_type(query.device()));
  if (dpas_n == 0) throw std::runtime_error(UNSUPPORTED_MMA_DEVICE);
  launch_table::require_head_dim(query.size(3), {128, 64}, UNSUPPORTED_CAUSAL_MMA_HEAD_DIM);
  // The table holds all eight combinations of DPAS_N 8 or 16, head size 64 or 128, and fp32 or
  // fp16. Once the first two are settled, a miss comes from the element type, which is the text
  // passed here.
  return launch_table::find_launcher(causal_mma_sets, UNSUPPORTED_DTYPE, dpas_n, query.size(3),
                                     query.scalar_type());
}

}  // namespace

// The selected set is dropped; the call is made for its refusals.
void check_sdp_causal_mma(const at::Tensor& query, const at::Tensor& key) {
  select_set(query);
  sdp_layout::check_sizes_fit_int32(query, key);
}

// Everything is checked before the first copy, allocation or launch is queued.
at::Tensor sdp_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output) {
  // select_set is evaluated as an argument, so its refusals come before those of the operand
  // checks.
  return causal_mma_operator::checked_run<const void*>(select_set(query), query, key, value, mask, output);
}

at::Tensor sdp_causal_mma_with_caches(at::Tensor query, at::Tensor key, at::Tensor value,
                                      std::optional<at::Tensor> mask, at::Tensor output, at::Tensor packed_key_cache,
                                      at::Tensor packed_value_cache) {
  const causal_mma_set set = select_set(query);
  // The operand checks and the run are separate calls here so that the cache checks can come
  // between them, ahead of any launch. The returned mask replaces the caller's.
  mask = causal_mma_operator::checked_operands<const void*>(query, key, value, mask, output);
  // The repack launchers write through a bare half pointer and cannot see the tensor's size or
  // type, so both caches have to be judged here against the query and key.
  sdp_layout::check_packed_cache(packed_key_cache, query, key);
  sdp_layout::check_packed_cache(packed_value_cache, query, key);
  return causal_mma_operator::run<const void*>(set, query, key, value, mask, output, packed_key_cache,
                                               packed_value_cache);
}

void sdp_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                           at::Tensor packed_value_cache) {
  const causal_mma_set set = select_set(query);
  // Key and value must have the query's element type, because the set was selected by the query
  // and its repacks read both through that type.
  sdp_layout::check_cache_operands(query, key, value, sdp_layout::cache_elements::query_type);
  sdp_layout::check_packed_cache(packed_key_cache, query, key);
  sdp_layout::check_packed_cache(packed_value_cache, query, key);
  // The caches are conformed only after the last check, since that step may copy. No mask or
  // output is involved, as the attention launcher of the set is not used.
  causal_mma_operator::repack<const void*>(set, query, causal_mma_operator::conform_cache(key),
                                           causal_mma_operator::conform_cache(value), packed_key_cache,
                                           packed_value_cache);
}
