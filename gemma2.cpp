#include "gemma2.h"

#include <c10/util/Exception.h>

#include <sycl/sycl.hpp>
#include <sycl/ext/esimd.hpp>

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "gemma2_causal_kernel.h"
#include "gemma2_kernel.h"
#include "includes/utils.h"
#include "sdp/layout.h"

namespace {

using half = sycl::half;

// ---------------------------------------------------------------------------------------------
// Launchers. The operators hand over (softcap, scale); the kernels take scale before softcap.

template <typename TMASK>
gemma2_mask_rows<TMASK> mask_rows_of(const void* mask, uint64_t batch_stride, uint64_t head_stride,
                                     uint64_t row_stride) {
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
  const uint64_t keys_per_item = context_length / GS;
  const uint64_t extra_keys = context_length % GS;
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
  const uint64_t row_extent = (input_size + 31) & ~uint64_t{31};
  const sycl::range<3> global(bsz, num_heads, row_extent);
  const sycl::range<3> local(1, 1, GS);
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
// Launcher tables, indexed by the element types of query and mask.

using sdp_masked_launcher = void (*)(const void*, const void*, const void*, const void*, void*, uint64_t, uint64_t,
                                     uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     float, float, const c10::Device&);
using sdp_launcher = void (*)(const void*, const void*, const void*, void*, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t, uint64_t, float, float, const c10::Device&);
using sdp_causal_masked_launcher = void (*)(const void*, const void*, const void*, const void*, void*, uint64_t,
                                            uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t, float, float, const c10::Device&);
using sdp_causal_launcher = void (*)(const void*, const void*, const void*, void*, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t, uint64_t, float, float, const c10::Device&);

constexpr int GS = 32;
constexpr int HD = 256;

const sdp_masked_launcher sdp_masked_launchers[2][2] = {
    {gemma2_sdp_kernel<float, float, GS, HD>, gemma2_sdp_kernel<float, half, GS, HD>},
    {gemma2_sdp_kernel<half, float, GS, HD>, gemma2_sdp_kernel<half, half, GS, HD>}};
const sdp_launcher sdp_launchers[2] = {gemma2_sdp_kernel<float, GS, HD>, gemma2_sdp_kernel<half, GS, HD>};
const sdp_causal_masked_launcher sdp_causal_masked_launchers[2][2] = {
    {gemma2_sdp_causal_kernel<float, float, GS, HD>, gemma2_sdp_causal_kernel<float, half, GS, HD>},
    {gemma2_sdp_causal_kernel<half, float, GS, HD>, gemma2_sdp_causal_kernel<half, half, GS, HD>}};
const sdp_causal_launcher sdp_causal_launchers[2] = {gemma2_sdp_causal_kernel<float, GS, HD>,
                                                     gemma2_sdp_causal_kernel<half, GS, HD>};

// Table index of an element type: 0 fp32, 1 fp16; anything else is refused.
int type_slot(c10::ScalarType type) {
  switch (type) {
    case c10::ScalarType::Float:
      return 0;
    case c10::ScalarType::Half:
      return 1;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

// ---------------------------------------------------------------------------------------------
// Checks shared by both operators.

void check_qkv_layout_types(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  sdp_layout::check_qkv_sizes(query, key, value);
  TORCH_CHECK(query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type(),
              "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()");
  sdp_layout::check_same_xpu_device(query, {&key, &value});
  // The kernels move exactly 256 elements per row.
  if (query.size(3) != HD) throw std::runtime_error("unsupported head_dim, only 256 is supported");
}

// The mask in per-head form: checked against the query and key sizes, columns contiguous
// (its values are read at any element alignment), and a one-head mask expanded over the heads
// as a view with head stride 0.
at::Tensor per_head_mask(const at::Tensor& mask, const at::Tensor& query, int64_t bsz, int64_t num_heads,
                         int64_t input_size, int64_t context_length) {
  sdp_layout::check_decode_mask(mask, query, bsz, num_heads, input_size, context_length);
  at::Tensor rows = sdp_layout::conform_rows(mask, mask.element_size());
  if (rows.size(1) == 1) rows = rows.expand({bsz, num_heads, input_size, context_length});
  return rows;
}

}  // namespace

at::Tensor gemma2_sdp(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                      float softcap, float scale) {
  sdp_layout::check_4d(query, "query");
  sdp_layout::check_4d(key, "key");
  sdp_layout::check_4d(value, "value");
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t input_size = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  const int64_t context_length = key.size(2);
  check_qkv_layout_types(query, key, value);

  std::optional<at::Tensor> rows_mask;
  if (mask.has_value()) rows_mask = per_head_mask(*mask, query, bsz, num_heads, input_size, context_length);

  const int q_slot = type_slot(query.scalar_type());
  const int mask_slot = rows_mask.has_value() ? type_slot(rows_mask->scalar_type()) : 0;
  // Allocated once every check has passed.
  at::Tensor output = at::empty({bsz, num_heads, input_size, head_dim}, query.options());
  // Kernel layout: rows contiguous and 16-byte aligned; key and value rows back to back.
  query = sdp_layout::conform_rows(query, 16);
  key = sdp_layout::conform_packed_rows(key, 16);
  value = sdp_layout::conform_packed_rows(value, 16);

  if (rows_mask.has_value()) {
    const at::Tensor& m = *rows_mask;
    sdp_masked_launchers[q_slot][mask_slot](
        query.data_ptr(), key.data_ptr(), value.data_ptr(), m.data_ptr(), output.data_ptr(), u64(query.stride(0)),
        u64(query.stride(1)), u64(query.stride(2)), u64(key.stride(0)), u64(key.stride(1)), u64(value.stride(0)),
        u64(value.stride(1)), u64(m.stride(0)), u64(m.stride(1)), u64(m.stride(2)), u64(output.stride(0)),
        u64(output.stride(1)), u64(output.stride(2)), u64(bsz), u64(num_heads), u64(num_kv_heads),
        u64(input_size), u64(context_length), softcap, scale, query.device());
  } else {
    sdp_launchers[q_slot](query.data_ptr(), key.data_ptr(), value.data_ptr(), output.data_ptr(),
                          u64(query.stride(0)), u64(query.stride(1)), u64(query.stride(2)), u64(key.stride(0)),
                          u64(key.stride(1)), u64(value.stride(0)), u64(value.stride(1)), u64(output.stride(0)),
                          u64(output.stride(1)), u64(output.stride(2)), u64(bsz), u64(num_heads),
                          u64(num_kv_heads), u64(input_size), u64(context_length), softcap, scale,
                          query.device());
  }
  return output;
}

at::Tensor gemma2_sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                             float softcap, float scale) {
  sdp_layout::check_4d(query, "query");
  sdp_layout::check_4d(key, "key");
  sdp_layout::check_4d(value, "value");
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t input_size = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  const int64_t context_length = key.size(2);
  TORCH_CHECK(input_size == context_length, "input_size == context_length");
  check_qkv_layout_types(query, key, value);

  // Below a batch of two a given mask is ignored altogether: not checked, not read.
  std::optional<at::Tensor> rows_mask;
  if (mask.has_value() && bsz >= 2) rows_mask = per_head_mask(*mask, query, bsz, num_heads, input_size, input_size);

  const int q_slot = type_slot(query.scalar_type());
  const int mask_slot = rows_mask.has_value() ? type_slot(rows_mask->scalar_type()) : 0;
  // Allocated once every check has passed.
  at::Tensor output = at::empty({bsz, num_heads, input_size, head_dim}, query.options());
  query = sdp_layout::conform_rows(query, 16);
  key = sdp_layout::conform_packed_rows(key, 16);
  value = sdp_layout::conform_packed_rows(value, 16);

  if (rows_mask.has_value()) {
    const at::Tensor& m = *rows_mask;
    sdp_causal_masked_launchers[q_slot][mask_slot](
        query.data_ptr(), key.data_ptr(), value.data_ptr(), m.data_ptr(), output.data_ptr(), u64(query.stride(0)),
        u64(query.stride(1)), u64(query.stride(2)), u64(key.stride(0)), u64(key.stride(1)), u64(value.stride(0)),
        u64(value.stride(1)), u64(m.stride(0)), u64(m.stride(1)), u64(m.stride(2)), u64(output.stride(0)),
        u64(output.stride(1)), u64(output.stride(2)), u64(bsz), u64(num_heads), u64(num_kv_heads),
        u64(input_size), softcap, scale, query.device());
  } else {
    sdp_causal_launchers[q_slot](query.data_ptr(), key.data_ptr(), value.data_ptr(), output.data_ptr(),
                                 u64(query.stride(0)), u64(query.stride(1)), u64(query.stride(2)),
                                 u64(key.stride(0)), u64(key.stride(1)), u64(value.stride(0)), u64(value.stride(1)),
                                 u64(output.stride(0)), u64(output.stride(1)), u64(output.stride(2)), u64(bsz),
                                 u64(num_heads), u64(num_kv_heads), u64(input_size), softcap, scale,
                                 query.device());
  }
  return output;
}
