/*
 * Runs attention with softcap and scale parameters as ESIMD kernels on an xpu device, for rows of
 * 256 elements in float or half. Both operators check sizes, types and mask, choose a launcher by
 * element types, allocate the output, bring the tensors into the kernel layout and launch.
 * gemma2_sdp gives a whole work-group to each query row and shares the keys among its work-items,
 * while gemma2_sdp_causal gives each row one work-item. Launchers of one table share a function
 * type, so a single call serves the table.
 */
#include "gemma2.h"

#include <c10/util/Exception.h>

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "gemma2_causal_kernel.h"
#include "gemma2_kernel.h"
#include "includes/launch_table.h"
#include "includes/utils.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"

namespace {

using half = sycl::half;

// ---------------------------------------------------------------------------------------------
// Launchers. The operators hand over (softcap, scale); the kernels take scale before softcap.

template <typename TMASK>
gemma2_mask_rows<TMASK> mask_rows_of(const void* mask, uint64_t batch_stride, uint64_t head_stride,
                                     uint64_t row_stride) {
  // TMASK void means no mask at compile time: pointer and strides are dropped, which is why the
  // unmasked launchers can pass null and zeros.
  if constexpr (std::is_void_v<TMASK>) {
    return {};
  } else {
    return {static_cast<const TMASK*>(mask), batch_stride, head_stride, row_stride};
  }
}

// One work-group of GS work-items per (batch, head, query row); the row's keys are split into
// GS contiguous runs, the first extra_keys runs one key longer.
template <typename IT, typename TMASK, int GS, int HD>
void gemma2_sdp_kernel(const void* query, const void* key, const void* value, const void* mask, void* output,
                       uint64_t query_batch_stride, uint64_t query_head_stride, uint64_t query_row_stride,
                       uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t value_batch_stride,
                       uint64_t value_head_stride, uint64_t mask_batch_stride, uint64_t mask_head_stride,
                       uint64_t mask_row_stride, uint64_t output_batch_stride, uint64_t output_head_stride,
                       uint64_t output_row_stride, uint64_t bsz, uint64_t num_heads, uint64_t num_kv_heads,
                       uint64_t input_size, uint64_t context_length, float softcap, float scale,
                       const c10::Device& device) {
  const uint64_t heads_per_kv_head = num_heads / num_kv_heads;
  // With 100 keys and 32 work-items this is 3 with 4 left over: the first 4 work-items take 4 keys
  // each and the other 28 take 3, 16 + 84 = 100. With 10 keys the base run is 0 and the first 10
  // work-items take one key each.
  const uint64_t keys_per_item = context_length / GS;
  const uint64_t extra_keys = context_length % GS;
  // The factor GS makes the last group index equal to the query row: 7 rows give 7 groups of 32
  // work-items.
  const sycl::range<3> global(bsz, num_heads, input_size * GS);
  const sycl::range<3> local(1, 1, GS);
  const gemma2_sdp_esimd_kernel<IT, TMASK, GS, HD> kernel{
      heads_per_kv_head,
      static_cast<const IT*>(query), query_batch_stride, query_head_stride, query_row_stride,
      static_cast<const IT*>(key), key_batch_stride, key_head_stride,
      static_cast<const IT*>(value), value_batch_stride, value_head_stride,
      mask_rows_of<TMASK>(mask, mask_batch_stride, mask_head_stride, mask_row_stride),
      static_cast<IT*>(output), output_batch_stride, output_head_stride, output_row_stride,
      scale, keys_per_item, extra_keys, softcap};
  auto cgf = [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<3>(global, local), kernel); };
  utils::submit_kernel(cgf, device, "gemma2 sdp");
}

// One work-item per query row, GS rows per work-group; the row count is raised to a multiple
// of GS and the surplus work-items write nothing.
template <typename IT, typename TMASK, int GS, int HD>
void gemma2_sdp_causal_kernel(const void* query, const void* key, const void* value, const void* mask,
                              void* output, uint64_t query_batch_stride, uint64_t query_head_stride,
                              uint64_t query_row_stride, uint64_t key_batch_stride, uint64_t key_head_stride,
                              uint64_t value_batch_stride, uint64_t value_head_stride, uint64_t mask_batch_stride,
                              uint64_t mask_head_stride, uint64_t mask_row_stride, uint64_t output_batch_stride,
                              uint64_t output_head_stride, uint64_t output_row_stride, uint64_t bsz,
                              uint64_t num_heads, uint64_t num_kv_heads, uint64_t input_size, float softcap,
                              float scale, const c10::Device& device) {
  static_assert(GS == 32, "rows are rounded up to a multiple of 32");
  const uint64_t heads_per_kv_head = num_heads / num_kv_heads;
  // SYCL requires the global range to be divisible by the local one. 33 rows become 64, and 64
  // stay 64. The kernel is also given the unrounded input_size, against which surplus work-items
  // can be told from real rows.
  const uint64_t row_extent = (input_size + 31) & ~uint64_t{31};
  const sycl::range<3> global(bsz, num_heads, row_extent);
  const sycl::range<3> local(1, 1, GS);
  // Filled in field order. input_size sits between query strides of the same type, and scale and
  // softcap are both float, so swapping neighbours would compile and give wrong results.
  const gemma2_sdp_causal_esimd_kernel<IT, TMASK, GS, HD> kernel{
      heads_per_kv_head,
      static_cast<const IT*>(query), query_batch_stride, query_head_stride, input_size, query_row_stride,
      static_cast<const IT*>(key), key_batch_stride, key_head_stride,
      static_cast<const IT*>(value), value_batch_stride, value_head_stride,
      mask_rows_of<TMASK>(mask, mask_batch_stride, mask_head_stride, mask_row_stride),
      static_cast<IT*>(output), output_batch_stride, output_head_stride, output_row_stride,
      scale, softcap};
  auto cgf = [&](sycl::handler& h) { h.parallel_for(sycl::nd_range<3>(global, local), kernel); };
  utils::submit_kernel(cgf, device, "gemma2 sdp causal");
}

// Overload without mask arguments, selected when the second template argument is an integer
// instead of a type. It gives the unmasked launchers a function type of their own for
// sdp_launchers.
template <typename IT, int GS, int HD>
void gemma2_sdp_kernel(const void* query, const void* key, const void* value, void* output,
                       uint64_t query_batch_stride, uint64_t query_head_stride, uint64_t query_row_stride,
                       uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t value_batch_stride,
                       uint64_t value_head_stride, uint64_t output_batch_stride, uint64_t output_head_stride,
                       uint64_t output_row_stride, uint64_t bsz, uint64_t num_heads, uint64_t num_kv_heads,
                       uint64_t input_size, uint64_t context_length, float softcap, float scale,
                       const c10::Device& device) {
  gemma2_sdp_kernel<IT, void, GS, HD>(query, key, value, nullptr, output, query_batch_stride, query_head_stride,
                                      query_row_stride, key_batch_stride, key_head_stride, value_batch_stride,
                                      value_head_stride, 0, 0, 0, output_batch_stride, output_head_stride,
                                      output_row_stride, bsz, num_heads, num_kv_heads, input_size, context_length,
                                      softcap, scale, device);
}

// Has no context_length because gemma2_sdp_causal requires it to equal input_size.
template <typename IT, int GS, int HD>
void gemma2_sdp_causal_kernel(const void* query, const void* key, const void* value, void* output,
                              uint64_t query_batch_stride, uint64_t query_head_stride, uint64_t query_row_stride,
                              uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t value_batch_stride,
                              uint64_t value_head_stride, uint64_t output_batch_stride,
                              uint64_t output_head_stride, uint64_t output_row_stride, uint64_t bsz,
                              uint64_t num_heads, uint64_t num_kv_heads, uint64_t input_size, float softcap,
                              float scale, const c10::Device& device) {
  gemma2_sdp_causal_kernel<IT, void, GS, HD>(query, key, value, nullptr, output, query_batch_stride,
                                             query_head_stride, query_row_stride, key_batch_stride, key_head_stride,
                                             value_batch_stride, value_head_stride, 0, 0, 0, output_batch_stride,
                                             output_head_stride, output_row_stride, bsz, num_heads, num_kv_heads,
                                             input_size, softcap, scale, device);
}

// ---------------------------------------------------------------------------------------------
// Launch tables, keyed by the element types of query and mask.

constexpr int GS = 32;
// Elements per row, compiled into the kernels; check_qkv_layout_types rejects tensors with another
// last dimension before a launch.
constexpr int HD = 256;
constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;
using launch_table::UNSUPPORTED_DTYPE;

// Keys are (query type, mask type), in the order of the IT and TMASK template arguments. The
// launchers take void pointers, so their function type does not depend on the element types and
// one decltype serves the four rows.
const launch_table::row<decltype(&gemma2_sdp_kernel<float, float, GS, HD>), at::ScalarType, at::ScalarType>
    sdp_masked_launchers[] = {
        {{F32, F32}, gemma2_sdp_kernel<float, float, GS, HD>}, {{F32, F16}, gemma2_sdp_kernel<float, half, GS, HD>},
        {{F16, F32}, gemma2_sdp_kernel<half, float, GS, HD>},  {{F16, F16}, gemma2_sdp_kernel<half, half, GS, HD>},
};
// Without a mask the query type alone is the key; key and value share it, as
// check_qkv_layout_types enforces.
const launch_table::row<decltype(&gemma2_sdp_kernel<float, GS, HD>), at::ScalarType> sdp_launchers[] = {
    {{F32}, gemma2_sdp_kernel<float, GS, HD>}, {{F16}, gemma2_sdp_kernel<half, GS, HD>}};
// Kept apart from sdp_masked_launchers because the causal launchers lack the context_length
// parameter and so have a different function type.
const launch_table::row<decltype(&gemma2_sdp_causal_kernel<float, float, GS, HD>), at::ScalarType, at::ScalarType>
    sdp_causal_masked_launchers[] = {
        {{F32, F32}, gemma2_sdp_causal_kernel<float, float, GS, HD>},
        {{F32, F16}, gemma2_sdp_causal_kernel<float, half, GS, HD>},
        {{F16, F32}, gemma2_sdp_causal_kernel<half, float, GS, HD>},
        {{F16, F16}, gemma2_sdp_causal_kernel<half, half, GS, HD>},
};
const launch_table::row<decltype(&gemma2_sdp_causal_kernel<float, GS, HD>), at::ScalarType> sdp_causal_launchers[] = {
    {{F32}, gemma2_sdp_causal_kernel<float, GS, HD>}, {{F16}, gemma2_sdp_causal_kernel<half, GS, HD>}};

// ---------------------------------------------------------------------------------------------
// Checks shared by both operators.

void check_qkv_layout_types(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  sdp_layout::check_qkv_sizes(query, key, value);
  // A launcher casts query, key and value to one element type, chosen from the query, so a
  // differing key or value would be read as the wrong type.
  TORCH_CHECK(query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type(),
              "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()");
  sdp_layout::check_same_xpu_device(query, {&key, &value});
  // The kernels move exactly 256 elements per row.
  if (query.size(3) != HD) throw std::runtime_error("unsupported head_dim, only 256 is supported");
}

// The mask in per-head form: checked against the query and key sizes, columns contiguous
// (its values are read at any element alignment), and a one-head mask expanded over the heads
// as a view with head stride 0.
at::Tensor per_head_mask(const at::Tensor& mask, const at::Tensor& query, const sdp_layout::attention_sizes& sizes,
                         int64_t key_length) {
  sdp_layout::check_decode_mask(mask, query, sizes.bsz, sizes.num_heads, sizes.input_size, key_length);
  at::Tensor rows = sdp_layout::conform_rows(mask, mask.element_size());
  // A mask of 2x1x10x50 with 8 heads becomes 2x8x10x50 without copying, the heads sharing the same
  // rows. With num_heads 1 the expand changes nothing.
  if (rows.size(1) == 1) rows = rows.expand({sizes.bsz, sizes.num_heads, sizes.input_size, key_length});
  return rows;
}

}  // namespace

at::Tensor gemma2_sdp(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                      float softcap, float scale) {
  const sdp_layout::attention_sizes sizes = sdp_layout::checked_sizes(query, key, value);
  check_qkv_layout_types(query, key, value);

  std::optional<at::Tensor> rows_mask;
  // An absent mask leaves rows_mask empty, which leads to the unmasked table. The mask's last
  // dimension is matched against context_length, the number of keys.
  if (mask.has_value()) rows_mask = per_head_mask(*mask, query, sizes, sizes.context_length);

  const auto launch = sdp_launch::choose_launcher(sdp_masked_launchers, sdp_launchers, UNSUPPORTED_DTYPE, rows_mask,
                                                  query.scalar_type());
  // Allocated once every check has passed.
  at::Tensor output = at::empty({sizes.bsz, sizes.num_heads, sizes.input_size, sizes.head_dim}, query.options());
  // Kernel layout: rows contiguous and 16-byte aligned; key and value rows back to back.
  query = sdp_layout::conform_rows(query, 16);
  // The launchers have batch and head strides for key and value but no row stride, so gaps between
  // rows must be removed here. Query rows do have a stride, hence conform_rows above. The tensors
  // are by-value parameters, so reassigning them leaves the caller's handles alone.
  key = sdp_layout::conform_packed_rows(key, 16);
  value = sdp_layout::conform_packed_rows(value, 16);
  // Order is softcap, then scale; both are floats, so the compiler would not notice an exchange.
  // The call must follow the conform steps, since the strides have to describe the converted
  // tensors.
  launch(query, key, value, rows_mask, output, uint64_t(sizes.bsz), uint64_t(sizes.num_heads),
         uint64_t(sizes.num_kv_heads), uint64_t(sizes.input_size), uint64_t(sizes.context_length), softcap, scale,
         query.device());
  return output;
}

at::Tensor gemma2_sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                             float softcap, float scale) {
  const sdp_layout::attention_sizes sizes = sdp_layout::checked_sizes(query, key, value);
  // The causal launchers have no parameter for a separate key count, so a call with, say, 1 query
  // row against 50 keys is rejected.
  TORCH_CHECK(sizes.input_size == sizes.context_length, "input_size == context_length");
  check_qkv_layout_types(query, key, value);

  // Below a batch of two a given mask is ignored altogether: not checked, not read.
  std::optional<at::Tensor> rows_mask;
  // A batch of one with a mask therefore runs the unmasked launcher. The key length passed is
  // input_size, equal to context_length by the check above.
  if (mask.has_value() && sizes.bsz >= 2) rows_mask = per_head_mask(*mask, query, sizes, sizes.input_size);

  const auto launch = sdp_launch::choose_launcher(sdp_causal_masked_launchers, sdp_causal_launchers, UNSUPPORTED_DTYPE,
                                                  rows_mask, query.scalar_type());
  // Allocated once every check has passed.
  at::Tensor output = at::empty({sizes.bsz, sizes.num_heads, sizes.input_size, sizes.head_dim}, query.options());
  query = sdp_layout::conform_rows(query, 16);
  // As in gemma2_sdp, no row stride for key or value reaches the launcher, so their rows must be
  // packed.
  key = sdp_layout::conform_packed_rows(key, 16);
  value = sdp_layout::conform_packed_rows(value, 16);
  // context_length is left out to match the causal launchers' signature; softcap still precedes
  // scale.
  launch(query, key, value, rows_mask, output, uint64_t(sizes.bsz), uint64_t(sizes.num_heads),
         uint64_t(sizes.num_kv_heads), uint64_t(sizes.input_size), softcap, scale, query.device());
  return output;
}
