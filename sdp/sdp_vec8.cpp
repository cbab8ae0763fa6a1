/*
 * Runs non-causal attention in two device steps: the key is first rewritten into a blocked,
 * transposed cache, then an attention kernel scores groups of 256 query rows against it. A table
 * keyed by head size and element type picks both launchers as a pair, so the cache is laid out as
 * the attention kernel reads it. Sizes are checked first, then operands are brought into row
 * layouts the kernels can load, and the output and mask are padded. The attention kernel
 * accumulates directly in the padded output, whose leading rows are returned as a view.
 */
#include "sdp/sdp_vec8.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>

#include "includes/launch_table.h"
#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/layout.h"
#include "sdp/sdp_non_causal_vec8_kernel.h"
#include "sdp/transpose_key_cache_kernel.h"
#include "sdp/transposed_key_block.h"

using sycl::half;

namespace {

// Query, key and value rows move as block accesses that take their start as 16-byte aligned; key
// and value rows must lie head_dim apart. Tensors laid out otherwise are copied first.
constexpr std::size_t ROW_ALIGN = 16;

}  // namespace

// Queues the rewrite of the key into the blocked cache. The untyped pointers give every
// instantiation one signature, so the launchers fit in a table; the element type behind them must
// be IT. Strides count elements, not bytes.
template <typename IT, int HD, int KV_BLOCK>
void transpose_key_cache_kernel(const void* key, void* transposed_key_cache, unsigned long key_batch_stride,
                                unsigned long key_head_stride, unsigned long cache_batch_stride,
                                unsigned long cache_head_stride, int bsz, int num_kv_heads, int context_length,
                                int padded_context_length, const c10::Device& device) {
  const IT* k = static_cast<const IT*>(key);
  IT* cache = static_cast<IT*>(transposed_key_cache);
  // One work-item per padded key position, in groups of one. The range runs to the padded length
  // while the kernel also gets the real context_length, which separates real keys from padding.
  const sycl::nd_range<3> range({static_cast<size_t>(static_cast<int64_t>(bsz)),
                                 static_cast<size_t>(static_cast<int64_t>(num_kv_heads)),
                                 static_cast<size_t>(static_cast<int64_t>(padded_context_length))},
                                {1, 1, 1});
  // The inner lambda copies pointers and sizes because the device may run it after this function
  // has returned. The outer one captures by reference and so is only valid during the submission.
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
      kernels::transpose_key_cache_kernel<IT, HD, KV_BLOCK>(item, k, key_batch_stride, key_head_stride, cache,
                                                            cache_batch_stride, cache_head_stride, context_length);
    });
  };
  utils::submit_kernel(cgf, device, "transpose key cache");
}

// Queues the attention kernel. The key pointer and strides must describe the transposed cache, not
// the caller's key. GS times ROWS_PER_ITEM must be 256 and KV_BLOCK a multiple of GS; the kernel
// asserts both at compile time.
template <typename IT, int HD, int GS, int ROWS_PER_ITEM, int KV_BLOCK>
void sdp_non_causal_vec8_kernel(const void* query, const void* key, const void* value, const void* mask, void* output,
                                long query_batch_stride, long query_head_stride, long query_row_stride,
                                long key_batch_stride, long key_head_stride, long value_batch_stride,
                                long value_head_stride, long mask_batch_stride, long mask_head_stride,
                                long mask_row_stride, long output_batch_stride, long output_head_stride, int bsz,
                                int num_heads, int num_kv_heads, int input_size, int context_length,
                                const c10::Device& device) {
  constexpr int32_t ROWS = kernels::VEC8_QUERY_ROWS;
  // Rounded up, so 300 rows give (300 + 255) / 256 = 2 work-groups. Rows 300 to 511 are computed
  // from the last query row and written too, which is why the output must hold whole groups.
  const int32_t query_blocks = (input_size + ROWS - 1) / ROWS;
  // The kernel finds its key/value head as h / heads_per_kv_head: with 32 heads and 8 key/value
  // heads, heads 0 to 3 share head 0. This needs num_heads to be a multiple of num_kv_heads.
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  // Counted in this kernel's own block size, not the cache padding. With 70 keys and KV_BLOCK 32
  // it is 3 blocks, or 96 positions, although the cache holds 128; the mask must therefore cover
  // the tail of the last block.
  const int32_t num_kv_blocks = (context_length + KV_BLOCK - 1) / KV_BLOCK;
  // Applied to the query rows before they are rounded to half, so the dot products come out
  // already scaled.
  const IT scale = numeric::softmax_scale_nearest<IT, HD>();
  const IT* q = static_cast<const IT*>(query);
  const IT* k = static_cast<const IT*>(key);
  const IT* v = static_cast<const IT*>(value);
  const IT* msk = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  // Work-groups extend along dimension 1, and the kernel reads its group and local ids there and
  // the head from dimension 2. For 300 rows and GS 64 the global size is 2 * 64 = 128, a multiple
  // of the local size as an nd_range requires.
  const sycl::nd_range<3> range({static_cast<size_t>(static_cast<int64_t>(bsz)),
                                 static_cast<size_t>(static_cast<int64_t>(query_blocks * GS)),
                                 static_cast<size_t>(static_cast<int64_t>(num_heads))},
                                {1, GS, 1});
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
      kernels::sdp_non_causal_vec8_kernel<IT, HD, GS, ROWS_PER_ITEM, KV_BLOCK>(
          item, heads_per_kv_head, q, query_batch_stride, query_head_stride, k, key_batch_stride, key_head_stride, v,
          value_batch_stride, value_head_stride, msk, mask_batch_stride, mask_head_stride, out, output_batch_stride,
          output_head_stride, input_size, query_row_stride, scale, num_kv_blocks, context_length, mask_row_stride);
    });
  };
  utils::submit_kernel(cgf, device, "sdp non causal vector version");
}

namespace {

using attention_launcher = void (*)(const void*, const void*, const void*, const void*, void*, long, long, long, long,
                                    long, long, long, long, long, long, long, long, int, int, int, int, int,
                                    const c10::Device&);
using transpose_launcher = void (*)(const void*, void*, unsigned long, unsigned long, unsigned long, unsigned long,
                                    int, int, int, int, const c10::Device&);

// The two kernels of one call; they always agree on IT, HD and the key block.
struct vec8_launchers {
  // Must run first: it fills the cache that the attention launcher takes as its key. A different
  // KV_BLOCK in the two would make attention read dimension rows at the wrong offsets.
  transpose_launcher transpose;
  attention_launcher attention;
};

constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// Keys: (head_dim, query type).
const launch_table::row<vec8_launchers, int64_t, at::ScalarType> vec8_table[] = {
    {{128, F32}, {transpose_key_cache_kernel<float, 128, 64>, sdp_non_causal_vec8_kernel<float, 128, 64, 4, 64>}},
    {{128, F16}, {transpose_key_cache_kernel<half, 128, 64>, sdp_non_causal_vec8_kernel<half, 128, 64, 4, 64>}},
    {{80, F32}, {transpose_key_cache_kernel<float, 80, 32>, sdp_non_causal_vec8_kernel<float, 80, 32, 8, 32>}},
    {{80, F16}, {transpose_key_cache_kernel<half, 80, 32>, sdp_non_causal_vec8_kernel<half, 80, 32, 8, 32>}},
    {{64, F32}, {transpose_key_cache_kernel<float, 64, 64>, sdp_non_causal_vec8_kernel<float, 64, 32, 8, 64>}},
    {{64, F16}, {transpose_key_cache_kernel<half, 64, 64>, sdp_non_causal_vec8_kernel<half, 64, 32, 8, 64>}},
};

constexpr const char* UNSUPPORTED_HEAD_DIM = "unsupported head_dim, only 128, 80 and 64 are supported";

// The head size is judged before the element type.
vec8_launchers find_vec8_launchers(int64_t head_dim, at::ScalarType query_type) {
  launch_table::require_head_dim(head_dim, {128, 80, 64}, UNSUPPORTED_HEAD_DIM);
  // Each accepted head size has both a float and a half row, so a lookup that fails here is down
  // to the element type.
  return launch_table::find_launcher(vec8_table, launch_table::UNSUPPORTED_DTYPE, head_dim, query_type);
}

using sdp_layout::fits_int32;

// Rounds up to a multiple of KEY_PADDING, which suits the 32-key and the 64-key blocks alike: 70
// becomes 128, and 128 stays 128.
int64_t padded_key_length(int64_t context_length) {
  constexpr int64_t P = transposed_key_block::KEY_PADDING;
  return (context_length + P - 1) / P * P;
}

// The output's rows: whole work-groups of query rows.
int64_t padded_query_length(int64_t input_size) {
  // 300 rows become 512. The kernel does not clamp the output rows it writes, so a shorter output
  // would be overrun.
  constexpr int64_t ROWS = kernels::VEC8_QUERY_ROWS;
  return (input_size + ROWS - 1) / ROWS * ROWS;
}

// The key (rows already back to back and aligned) transposed into a fresh cache.
at::Tensor launch_key_transpose(const vec8_launchers& launchers, const at::Tensor& key) {
  const int64_t bsz = key.size(0), num_kv_heads = key.size(1), context_length = key.size(2);
  const int64_t padded_context_length = padded_key_length(context_length);
  // Uninitialised memory is enough here because the transpose range covers every padded position.
  at::Tensor cache = at::empty({bsz, num_kv_heads, padded_context_length, key.size(3)}, key.options());
  // The narrowing casts rely on the callers having checked these sizes against 32 bits.
  launchers.transpose(key.data_ptr(), cache.data_ptr(), key.stride(0), key.stride(1), cache.stride(0),
                      cache.stride(1), static_cast<int>(bsz), static_cast<int>(num_kv_heads),
                      static_cast<int>(context_length), static_cast<int>(padded_context_length), key.device());
  return cache;
}

// The pad columns of the kernel mask. -infinity gives the pad keys weight 0 in every row, also in a
// row whose real keys are all masked as far down as a finite pad value or further, which would
// otherwise average the pad keys (their value rows repeat the last key's).
constexpr double PAD_MASK_VALUE = -std::numeric_limits<double>::infinity();

}  // namespace

at::Tensor transpose_key_cache(at::Tensor key) {
  const vec8_launchers launchers = find_vec8_launchers(key.size(3), key.scalar_type());
  // The product matters, not just the length, because offsets inside one head's slice are 32-bit.
  // With head size 128, a padded length of 16777152 still fits, while 16777216 gives 2^31 and is
  // refused.
  TORCH_CHECK(fits_int32(key.size(0)) && fits_int32(key.size(1)) &&
                  fits_int32(padded_key_length(key.size(2)) * key.size(3)),
              "attention sizes must fit in 32-bit integers");
  return launch_key_transpose(launchers, sdp_layout::conform_packed_rows(key, ROW_ALIGN));
}

namespace {

// The launchers for the query, once the head size, the element type and every size that the kernels
// take as a 32-bit integer (or form 32-bit offsets inside a (batch, head) slice from) have passed.
vec8_launchers checked_launchers(const at::Tensor& query, const at::Tensor& key) {
  // The query's type alone selects the kernels, which read key, value and mask as that same type,
  // so the caller must have matched them.
  const vec8_launchers launchers = find_vec8_launchers(query.size(3), query.scalar_type());
  const int64_t head_dim = query.size(3);
  // The padded lengths are tested since the kernel forms offsets such as (row0 + r) * HD for
  // padding rows as well.
  TORCH_CHECK(fits_int32(query.size(0)) && fits_int32(query.size(1)) && fits_int32(key.size(1)) &&
                  fits_int32(query.size(2)) && fits_int32(padded_key_length(key.size(2)) * head_dim) &&
                  fits_int32(padded_query_length(query.size(2)) * head_dim),
              "attention sizes must fit in 32-bit integers");
  return launchers;
}

}  // namespace

void check_sdp_non_causal_vec8(const at::Tensor& query, const at::Tensor& key) { checked_launchers(query, key); }

at::Tensor sdp_non_causal_vec8(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  // Refused before anything is copied or allocated.
  const vec8_launchers launchers = checked_launchers(query, key);
  const int64_t bsz = query.size(0), num_heads = query.size(1), input_size = query.size(2), head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1), context_length = key.size(2);
  const int64_t padded_context_length = padded_key_length(context_length);
  const int64_t padded_input_size = padded_query_length(input_size);

  // The query may keep gaps between rows because its row stride is passed on. Key and value go
  // through the packed variant, since the kernels step through their rows by the head size.
  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = sdp_layout::conform_packed_rows(key, ROW_ALIGN);
  value = sdp_layout::conform_packed_rows(value, ROW_ALIGN);
  // Zeros are required, not just convenient: the kernel loads these rows as its running sums from
  // the first key block on, and a stray NaN would survive being multiplied by a zero weight.
  at::Tensor padded_output = at::zeros({bsz, num_heads, padded_input_size, head_dim}, query.options());
  // Kernel mask rows are read at any element boundary.
  const at::Tensor mask_in_kernel =
      sdp_layout::padded_key_mask(mask, query, context_length, padded_context_length, PAD_MASK_VALUE, 1);
  const at::Tensor transposed_key_cache = launch_key_transpose(launchers, key);
  // The strides are positional and share one type, so a swapped pair would still compile. The
  // order is query (batch, head, row), key cache, value, mask (batch, head, row), output.
  launchers.attention(query.data_ptr(), transposed_key_cache.data_ptr(), value.data_ptr(), mask_in_kernel.data_ptr(),
                      padded_output.data_ptr(), query.stride(0), query.stride(1), query.stride(2),
                      transposed_key_cache.stride(0), transposed_key_cache.stride(1), value.stride(0),
                      value.stride(1), mask_in_kernel.stride(0), mask_in_kernel.stride(1), mask_in_kernel.stride(2),
                      padded_output.stride(0), padded_output.stride(1), static_cast<int>(bsz),
                      static_cast<int>(num_heads), static_cast<int>(num_kv_heads), static_cast<int>(input_size),
                      static_cast<int>(context_length), query.device());
  // Drops the padding rows without copying, so the result keeps the whole padded allocation alive:
  // 512 rows per head for an input of 300.
  return padded_output.narrow(2, 0, input_size);
}
