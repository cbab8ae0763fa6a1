/*
 * Runs scaled dot-product attention of float or half queries over key and value caches of 8-bit
 * codes, by submitting ESIMD kernels to the query's device. Each entry point checks its operands,
 * looks up a launcher by head size and element types, brings the tensors into the layout the
 * kernels read, and passes pointers, strides and sizes to that launcher. The launcher casts the
 * untyped pointers, works out the softmax scale and the ND-range, and submits. The decode path
 * allocates its own output; the causal path writes into the caller's and relies on shape checks
 * made before the call. Refusals come before anything is allocated or queued.
 */
#include "sdp/sdp_fp8.h"

#include <c10/util/Exception.h>

#include <cstdint>
#include <limits>

#include "includes/launch_table.h"
#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"
#include "sdp/sdp_fp8_causal_vec_kernel.h"
#include "sdp/sdp_fp8_kernel.h"

namespace {

// Query, output and code rows move as block accesses that take their start as 16-byte aligned.
constexpr std::size_t row_alignment = 16;

// Last dimension contiguous, rows 16-byte aligned.
at::Tensor conform_query(const at::Tensor& t) { return sdp_layout::conform_rows(t, row_alignment); }

// Code rows back to back (head_dim apart) and 16-byte aligned.
at::Tensor conform_cache(const at::Tensor& t) { return sdp_layout::conform_packed_rows(t, row_alignment); }

}  // namespace

// Launchers of the decode kernel, with a mask of element type TMASK (void: none) and without one.
template <typename IT, typename TMASK, int GS, int HD>
void sdp_fp8_kernel(const void* query, const uint8_t* key, const uint8_t* value, const void* mask, void* output,
                    uint64_t query_s0, uint64_t query_s1, uint64_t query_s2, uint64_t key_s0, uint64_t key_s1,
                    uint64_t value_s0, uint64_t value_s1, uint64_t mask_s0, uint64_t mask_s1, uint64_t mask_s2,
                    uint64_t output_s0, uint64_t output_s1, uint64_t output_s2, uint64_t bsz, uint64_t num_heads,
                    uint64_t num_kv_heads, uint64_t input_size, uint64_t context_length, const c10::Device& device) {
  // Query heads per key/value head; num_kv_heads must be nonzero and should divide num_heads,
  // since the division drops a remainder.
  const uint64_t heads_per_kv_head = num_heads / num_kv_heads;
  // Splits the keys over the GS work-items of a group: 100 keys with GS 32 give 3 per item and 4
  // extra. With fewer than GS keys the quotient is 0 and they are all extra.
  const uint64_t keys_per_item = context_length / GS;
  const uint64_t extra_keys = context_length % GS;
  // The scale stays fp32 here even for a half query, unlike the causal launcher, which takes it in
  // IT.
  const float scale = numeric::softmax_scale_quotient<HD>();
  const IT* q = static_cast<const IT*>(query);
  // With TMASK void this is an untyped pointer, which the unmasked overload passes as null.
  const TMASK* m = static_cast<const TMASK*>(mask);
  IT* out = static_cast<IT*>(output);
  // One work-group of GS items per query row of each (batch, head): 1 batch, 32 heads and 1 row
  // with GS 32 make 32 groups, 1024 items in all.
  sycl::range<3> global{bsz, num_heads, input_size * GS};
  sycl::range<3> local{1, 1, GS};
  auto cgf = [&](sycl::handler& h) {
    // Captured by value, because the device may run the kernel after this function's locals are
    // gone.
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      fp8_kernels::sdp_fp8_kernel<IT, TMASK, GS, HD>(heads_per_kv_head, q, query_s0, query_s1, query_s2, key,
                                                     key_s0, key_s1, value, value_s0, value_s1, m, mask_s0,
                                                     mask_s1, mask_s2, out, output_s0, output_s1, output_s2, scale,
                                                     keys_per_item, extra_keys, it);
    });
  };
  utils::submit_kernel(cgf, device, "sdp fp8");
}

// The overload without a mask. The second template argument selects it: an integer there means
// this one, a type means the one above. Its shorter signature is what the rows of decode_table
// share.
template <typename IT, int GS, int HD>
void sdp_fp8_kernel(const void* query, const uint8_t* key, const uint8_t* value, void* output, uint64_t query_s0,
                    uint64_t query_s1, uint64_t query_s2, uint64_t key_s0, uint64_t key_s1, uint64_t value_s0,
                    uint64_t value_s1, uint64_t output_s0, uint64_t output_s1, uint64_t output_s2, uint64_t bsz,
                    uint64_t num_heads, uint64_t num_kv_heads, uint64_t input_size, uint64_t context_length,
                    const c10::Device& device) {
  sdp_fp8_kernel<IT, void, GS, HD>(query, key, value, nullptr, output, query_s0, query_s1, query_s2, key_s0, key_s1,
                                   value_s0, value_s1, 0, 0, 0, output_s0, output_s1, output_s2, bsz, num_heads,
                                   num_kv_heads, input_size, context_length, device);
}

// Launcher of the causal kernel: a work-group of GS work-items per 32 query rows.
template <typename IT, int GS, int QUERY_BLOCK, int HD>
void sdp_fp8_causal_vec_kernel(const void* query, const uint8_t* key, const uint8_t* value, const void* mask,
                               void* output, uint64_t query_s0, uint64_t query_s1, uint64_t query_s2,
                               uint64_t key_s0, uint64_t key_s1, uint64_t value_s0, uint64_t value_s1,
                               uint64_t mask_s0, uint64_t mask_s1, uint64_t mask_s2, uint64_t output_s0,
                               uint64_t output_s1, uint64_t output_s2, int bsz, int num_heads, int num_kv_heads,
                               int input_size, const c10::Device& device) {
  // The kernel finds the key/value head as h / heads_per_kv_head: 32 query heads over 8 give 4, so
  // query heads 0 to 3 read head 0 and 4 to 7 read head 1.
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  const IT scale = numeric::softmax_scale_nearest<IT, HD>();
  const IT* q = static_cast<const IT*>(query);
  // Read as the query's element type, with no conversion, so the mask must already have it. It
  // must not be null either: the kernel adds mask values in every block.
  const IT* m = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  // In 64 bits: the runtime refuses a range beyond its 32-bit limits instead of seeing a wrapped one.
  const std::size_t blocks = (static_cast<std::size_t>(input_size) + QUERY_BLOCK - 1) / QUERY_BLOCK;
  // For 100 rows, blocks is (100 + 31) / 32 = 4, so a (batch, head) gets 128 items at GS 32 or 64
  // at GS 16. The last group covers rows 96 to 127; its items beyond row 99 still run, because the
  // whole group must reach the barriers, but they write no output.
  sycl::range<3> global{static_cast<std::size_t>(bsz), static_cast<std::size_t>(num_heads), blocks * GS};
  sycl::range<3> local{1, 1, GS};
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      // The row strides (query_s2, mask_s2, output_s2) come late, after input_size and around the
      // scale, not beside their batch and head strides as in the decode kernel. The strides share
      // one type, so swapping two would still compile.
      fp8_kernels::sdp_fp8_causal_vec_kernel<IT, GS, QUERY_BLOCK, HD>(
          heads_per_kv_head, q, query_s0, query_s1, key, key_s0, key_s1, value, value_s0, value_s1, m, mask_s0,
          mask_s1, out, output_s0, output_s1, input_size, query_s2, scale, mask_s2, output_s2, it);
    });
  };
  utils::submit_kernel(cgf, device, "sdp fp8 causal");
}

namespace {

using half = sycl::half;
using launch_table::UNSUPPORTED_DECODE_HEAD_DIM;
using launch_table::UNSUPPORTED_DTYPE;
constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// The launch tables, keyed by (head_dim, query type, mask type) and (head_dim, query type).
const launch_table::row<decltype(&sdp_fp8_kernel<float, float, 32, 128>), int64_t, at::ScalarType, at::ScalarType>
    decode_mask_table[] = {
        {{128, F32, F32}, sdp_fp8_kernel<float, float, 32, 128>}, {{128, F32, F16}, sdp_fp8_kernel<float, half, 32, 128>},
        {{128, F16, F32}, sdp_fp8_kernel<half, float, 32, 128>},  {{128, F16, F16}, sdp_fp8_kernel<half, half, 32, 128>},
        {{96, F32, F32}, sdp_fp8_kernel<float, float, 32, 96>},   {{96, F32, F16}, sdp_fp8_kernel<float, half, 32, 96>},
        {{96, F16, F32}, sdp_fp8_kernel<half, float, 32, 96>},    {{96, F16, F16}, sdp_fp8_kernel<half, half, 32, 96>},
        {{80, F32, F32}, sdp_fp8_kernel<float, float, 32, 80>},   {{80, F32, F16}, sdp_fp8_kernel<float, half, 32, 80>},
        {{80, F16, F32}, sdp_fp8_kernel<half, float, 32, 80>},    {{80, F16, F16}, sdp_fp8_kernel<half, half, 32, 80>},
        {{64, F32, F32}, sdp_fp8_kernel<float, float, 32, 64>},   {{64, F32, F16}, sdp_fp8_kernel<float, half, 32, 64>},
        {{64, F16, F32}, sdp_fp8_kernel<half, float, 32, 64>},    {{64, F16, F16}, sdp_fp8_kernel<half, half, 32, 64>},
};

// One function pointer type serves the whole table: IT, GS and HD are template arguments only, and
// query and output travel as void pointers. A launcher with a typed query parameter would not fit.
const launch_table::row<decltype(&sdp_fp8_kernel<float, 32, 128>), int64_t, at::ScalarType> decode_table[] = {
    {{128, F32}, sdp_fp8_kernel<float, 32, 128>}, {{128, F16}, sdp_fp8_kernel<half, 32, 128>},
    {{96, F32}, sdp_fp8_kernel<float, 32, 96>},   {{96, F16}, sdp_fp8_kernel<half, 32, 96>},
    {{80, F32}, sdp_fp8_kernel<float, 32, 80>},   {{80, F16}, sdp_fp8_kernel<half, 32, 80>},
    {{64, F32}, sdp_fp8_kernel<float, 32, 64>},   {{64, F16}, sdp_fp8_kernel<half, 32, 64>},
};

// fp32: a work-item per query row (GS 32); fp16: two rows per work-item (GS 16); 32 rows a group.
const launch_table::row<decltype(&sdp_fp8_causal_vec_kernel<float, 32, 32, 128>), int64_t, at::ScalarType>
    causal_table[] = {
        {{128, F32}, sdp_fp8_causal_vec_kernel<float, 32, 32, 128>},
        {{128, F16}, sdp_fp8_causal_vec_kernel<half, 16, 32, 128>},
        {{96, F32}, sdp_fp8_causal_vec_kernel<float, 32, 32, 96>},
        {{96, F16}, sdp_fp8_causal_vec_kernel<half, 16, 32, 96>},
        {{80, F32}, sdp_fp8_causal_vec_kernel<float, 32, 32, 80>},
        {{80, F16}, sdp_fp8_causal_vec_kernel<half, 16, 32, 80>},
        {{64, F32}, sdp_fp8_causal_vec_kernel<float, 32, 32, 64>},
        {{64, F16}, sdp_fp8_causal_vec_kernel<half, 16, 32, 64>},
};

}  // namespace

// Checks run first, then the launcher is chosen, and only then is the output allocated and the
// operands conformed, so a refused call leaves no work behind.
at::Tensor sdp_fp8(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  const sdp_layout::attention_sizes sizes = sdp_layout::checked_sizes(query, key, value);
  sdp_layout::check_qkv_sizes(query, key, value);
  // The kernel is submitted to the query's device and dereferences raw key and value pointers
  // there, so the three must share it.
  sdp_layout::check_same_xpu_device(query, {&key, &value});

  // Must precede the launcher choice and the conforming of mask rows below, which both work on
  // this result.
  if (mask.has_value()) mask = sdp_layout::per_head_decode_mask(*mask, query, sizes);

  // Checked apart from the table lookup so that a bad head size gets its own message; the lookup
  // after it can then only fail on an element type. This list and the tables must name the same
  // sizes.
  launch_table::require_head_dim(sizes.head_dim, {128, 96, 80, 64}, UNSUPPORTED_DECODE_HEAD_DIM);
  // A mask adds its element type to the lookup key and selects decode_mask_table; without one,
  // decode_table is searched by head size and query type.
  const auto launch = sdp_launch::choose_launcher<const uint8_t*>(decode_mask_table, decode_table, UNSUPPORTED_DTYPE,
                                                                  mask, sizes.head_dim, query.scalar_type());

  // The typed access refuses caches that are not bytes, before any copy below is queued.
  key.data_ptr<uint8_t>();
  value.data_ptr<uint8_t>();
  // Allocated once every check has passed.
  at::Tensor output = at::empty({sizes.bsz, sizes.num_heads, sizes.input_size, sizes.head_dim}, query.options());
  const at::Tensor q = conform_query(query);
  // The launchers take no row stride for the caches, so rows must lie exactly head_dim bytes
  // apart. The supported sizes 64, 80, 96 and 128 are multiples of 16, so an aligned first row
  // keeps every later row aligned.
  const at::Tensor k = conform_cache(key);
  const at::Tensor v = conform_cache(value);
  // Mask elements are read one at a time; only the last dimension must be contiguous.
  if (mask.has_value()) mask = sdp_layout::conform_mask_rows(*mask, 1);
  // Sizes travel as 64-bit integers here, which is why this path has no INT_MAX check like the
  // causal one.
  launch(q, k, v, mask, output, uint64_t(sizes.bsz), uint64_t(sizes.num_heads), uint64_t(sizes.num_kv_heads),
         uint64_t(sizes.input_size), uint64_t(sizes.context_length), query.device());
  return output;
}

namespace {

// The causal launcher for the query, once the head size, the element type and the four sizes that
// the kernel takes as 32-bit integers have passed.
auto checked_causal_launcher(const at::Tensor& query, const at::Tensor& key) {
  const sdp_layout::attention_sizes sizes = sdp_layout::sizes_of(query, key);
  launch_table::require_head_dim(sizes.head_dim, {128, 96, 80, 64}, UNSUPPORTED_DECODE_HEAD_DIM);
  // The mask type is not part of the key, because the causal kernel reads the mask in the query's
  // own type.
  const auto launch = launch_table::find_launcher(causal_table, UNSUPPORTED_DTYPE, sizes.head_dim, query.scalar_type());
  constexpr int64_t int_max = std::numeric_limits<int32_t>::max();
  // Tested while still 64-bit, since the later casts to int would turn 2147483648 into a negative
  // count. context_length is left out: the causal launcher does not take it, and it equals
  // input_size on this path.
  TORCH_CHECK(sizes.bsz <= int_max && sizes.num_heads <= int_max && sizes.num_kv_heads <= int_max &&
                  sizes.input_size <= int_max,
              "bsz <= INT_MAX && num_heads <= INT_MAX && num_kv_heads <= INT_MAX && input_size <= INT_MAX");
  return launch;
}

}  // namespace

// Runs the same checks as the real call and drops the launcher; a refusal surfaces as an
// exception.
void check_sdp_fp8_causal_vec(const at::Tensor& query, const at::Tensor& key) { checked_causal_launcher(query, key); }

// Repeats the refusals through checked_causal_launcher, which also yields the launcher, so a
// direct call is covered too. The output is not conformed: its rows must be contiguous and start
// on 16-byte boundaries, because the kernel stores them as aligned blocks.
at::Tensor sdp_fp8_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output) {
  const sdp_layout::attention_sizes sizes = sdp_layout::sizes_of(query, key);
  const auto launch = checked_causal_launcher(query, key);
  // As in sdp_fp8, the typed access is made for its refusal of other element types; the pointer is
  // not used.
  key.data_ptr<uint8_t>();
  value.data_ptr<uint8_t>();
  if (!mask.has_value()) {
    // The causal kernel has no unmasked form, so a missing mask becomes zeros, which leave the
    // scores unchanged. Only one row is stored and expand repeats it with stride 0: for 32 heads
    // and 4096 rows of 4096 keys, that is 4096 elements instead of about 537 million.
    // query.options() gives it the element type and device the kernel expects.
    mask = at::zeros({1, 1, 1, sizes.context_length}, query.options())
               .expand({sizes.bsz, sizes.num_heads, sizes.input_size, -1});
  }
  const at::Tensor q = conform_query(query);
  const at::Tensor k = conform_cache(key);
  const at::Tensor v = conform_cache(value);
  // Blocks of 32 mask values are read as aligned blocks at any row stride.
  const at::Tensor m = sdp_layout::conform_mask_rows(*mask, row_alignment);
  // The narrowing casts lose nothing, as checked_causal_launcher has bounded these four sizes.
  sdp_launch::with_mask<const uint8_t*>(launch, q, k, v, m, output, static_cast<int>(sizes.bsz),
                                        static_cast<int>(sizes.num_heads), static_cast<int>(sizes.num_kv_heads),
                                        static_cast<int>(sizes.input_size), query.device());
  return output;
}
