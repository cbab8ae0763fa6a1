/*
 * Runs attention kernels on a SYCL device from at::Tensor operands, along two paths. sdp starts
 * one work-group per query row and takes an optional mask with an element type of its own; the
 * blocked functions start one work-group per QUERY_BLOCK rows and hand the kernel a mask in the
 * query's type, made of zeros if none came. Both paths check the operands, look up a template
 * instantiation by head size and element type, conform the rows and then launch. The launchers
 * take untyped pointers, so the table key is what ties a tensor's element type to the type the
 * kernel reads.
 */
#include "sdp/sdp.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include "includes/launch_table.h"
#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"
#include "sdp/sdp_kernel.h"
#include "sdp/sdp_vec_kernel.h"

using sycl::half;

namespace {

// Every row the kernels move as one block starts on a 16-byte boundary, and key and value rows
// lie head_dim apart; tensors that are laid out otherwise are copied before the launch.
constexpr std::size_t ROW_ALIGN = 16;

}  // namespace

// The launcher with a mask of element type TMASK; TMASK = void serves the launcher without one.
template <typename IT, typename TMASK, int GS, int HD>
void sdp_kernel(const void* query, const void* key, const void* value, const void* mask, void* output,
                uint64_t query_batch_stride, uint64_t query_head_stride, uint64_t query_row_stride,
                uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t value_batch_stride,
                uint64_t value_head_stride, uint64_t mask_batch_stride, uint64_t mask_head_stride,
                uint64_t mask_row_stride, uint64_t output_batch_stride, uint64_t output_head_stride,
                uint64_t output_row_stride, uint64_t bsz, uint64_t num_heads, uint64_t num_kv_heads,
                uint64_t input_size, uint64_t context_length, const c10::Device& device) {
  // The shift and the bit mask below divide by 32, so any other GS would split the keys wrongly.
  static_assert(GS == 32);
  // 32 query heads over 8 key heads give 4. The division truncates, so num_kv_heads must be
  // nonzero and divide num_heads.
  const uint64_t heads_per_kv_head = num_heads / num_kv_heads;
  // A context_length of 100 gives 3 here and 4 left over (32 * 3 + 4 = 100). The kernel gets both
  // numbers, so the key count need not be a multiple of GS.
  const uint64_t keys_per_item = context_length >> 5;  // / GS
  const uint64_t leftover_keys = context_length & 31;  // % GS
  const float scale = numeric::softmax_scale_quotient<HD>();
  const IT* q = static_cast<const IT*>(query);
  const IT* k = static_cast<const IT*>(key);
  const IT* v = static_cast<const IT*>(value);
  // With TMASK = void this is a cast from const void* to itself, so the same body compiles for the
  // launcher without a mask, where msk is null.
  const TMASK* msk = static_cast<const TMASK*>(mask);
  IT* out = static_cast<IT*>(output);
  // The local size must divide the global size, which multiplying by GS guarantees. With bsz 2, 8
  // heads and 10 query rows this makes 160 groups of 32 work-items.
  const sycl::nd_range<3> range({bsz, num_heads, input_size * GS}, {1, 1, GS});
  // The command group captures by reference and so must run before this function returns. The
  // kernel lambda inside copies what it uses, because the device may run it later.
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
      kernels::sdp_kernel<IT, TMASK, GS, HD>(item, heads_per_kv_head, q, query_batch_stride, query_head_stride,
                                             query_row_stride, k, key_batch_stride, key_head_stride, v,
                                             value_batch_stride, value_head_stride, msk, mask_batch_stride,
                                             mask_head_stride, mask_row_stride, out, output_batch_stride,
                                             output_head_stride, output_row_stride, scale, keys_per_item,
                                             leftover_keys);
    });
  };
  utils::submit_kernel(cgf, device, "sdp");
}

// The launcher without a mask. Leaving out the mask parameters gives it the pointer type of
// sdp_table's rows. It shares its name with the template above; the second template argument, a
// type there and an integer here, decides which one is meant.
template <typename IT, int GS, int HD>
void sdp_kernel(const void* query, const void* key, const void* value, void* output, uint64_t query_batch_stride,
                uint64_t query_head_stride, uint64_t query_row_stride, uint64_t key_batch_stride,
                uint64_t key_head_stride, uint64_t value_batch_stride, uint64_t value_head_stride,
                uint64_t output_batch_stride, uint64_t output_head_stride, uint64_t output_row_stride, uint64_t bsz,
                uint64_t num_heads, uint64_t num_kv_heads, uint64_t input_size, uint64_t context_length,
                const c10::Device& device) {
  sdp_kernel<IT, void, GS, HD>(query, key, value, nullptr, output, query_batch_stride, query_head_stride,
                               query_row_stride, key_batch_stride, key_head_stride, value_batch_stride,
                               value_head_stride, 0, 0, 0, output_batch_stride, output_head_stride,
                               output_row_stride, bsz, num_heads, num_kv_heads, input_size, context_length, device);
}

// Launches one group of GS work-items per QUERY_BLOCK query rows, causal or not as is_causal says
// at run time. The mask is read as IT like the other operands, so unlike in sdp_kernel it must
// have the query's element type.
template <typename IT, int GS, int QUERY_BLOCK, int HD>
void sdp_causal_vec_kernel(const void* query, const void* key, const void* value, const void* mask, void* output,
                           uint64_t query_batch_stride, uint64_t query_head_stride, uint64_t query_row_stride,
                           uint64_t key_batch_stride, uint64_t key_head_stride, uint64_t value_batch_stride,
                           uint64_t value_head_stride, uint64_t mask_batch_stride, uint64_t mask_head_stride,
                           uint64_t mask_row_stride, uint64_t output_batch_stride, uint64_t output_head_stride,
                           uint64_t output_row_stride, int32_t bsz, int32_t num_heads, int32_t num_kv_heads,
                           int32_t input_size, int32_t context_length, int32_t is_causal, const c10::Device& device) {
  // Rounds up so that a partial last block gets a group of its own: 33 rows in blocks of 32 give
  // (33 + 31) / 32 = 2. The sum is taken in 64 bits because it can pass the 32-bit range when
  // input_size is close to the limit.
  const int64_t blocks = (static_cast<int64_t>(input_size) + QUERY_BLOCK - 1) / QUERY_BLOCK;
  // Rounding up can leave the 32-bit range even if input_size fits: 2147483647 rows with
  // QUERY_BLOCK and GS of 32 give 67108864 blocks and a product of 2147483648, one too many.
  TORCH_CHECK(blocks * GS <= std::numeric_limits<int32_t>::max(), "query blocks * work-group size must fit in 32 bits");
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  // Held in the element type of the query, whereas sdp_kernel passes a float for fp16 queries too.
  const IT scale = numeric::softmax_scale_nearest<IT, HD>();
  const IT* q = static_cast<const IT*>(query);
  const IT* k = static_cast<const IT*>(key);
  const IT* v = static_cast<const IT*>(value);
  const IT* msk = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  // The check above keeps both the cast of blocks and its 32-bit product with GS in range.
  const sycl::nd_range<3> range({static_cast<size_t>(bsz), static_cast<size_t>(num_heads),
                                 static_cast<size_t>(static_cast<int32_t>(blocks) * GS)},
                                {1, 1, GS});
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
      // The kernel takes the three row strides late in its list, apart from the batch and head
      // strides they belong to. Strides share one integer type, so a swapped pair would still
      // compile.
      kernels::sdp_causal_vec_kernel<IT, GS, QUERY_BLOCK, HD>(
          item, heads_per_kv_head, q, query_batch_stride, query_head_stride, k, key_batch_stride, key_head_stride, v,
          value_batch_stride, value_head_stride, msk, mask_batch_stride, mask_head_stride, out, output_batch_stride,
          output_head_stride, input_size, query_row_stride, scale, is_causal, context_length, mask_row_stride,
          output_row_stride);
    });
  };
  utils::submit_kernel(cgf, device, "sdp causal");
}

namespace {

constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// The launch tables: one instantiation per supported combination, chosen here and nowhere else.
// Keys: (head_dim, query type, mask type) and (head_dim, query type).
const launch_table::row<decltype(&sdp_kernel<float, float, 32, 128>), int64_t, at::ScalarType, at::ScalarType>
    sdp_mask_table[] = {
        {{128, F32, F32}, sdp_kernel<float, float, 32, 128>}, {{128, F32, F16}, sdp_kernel<float, half, 32, 128>},
        {{128, F16, F32}, sdp_kernel<half, float, 32, 128>},  {{128, F16, F16}, sdp_kernel<half, half, 32, 128>},
        {{96, F32, F32}, sdp_kernel<float, float, 32, 96>},   {{96, F32, F16}, sdp_kernel<float, half, 32, 96>},
        {{96, F16, F32}, sdp_kernel<half, float, 32, 96>},    {{96, F16, F16}, sdp_kernel<half, half, 32, 96>},
        {{80, F32, F32}, sdp_kernel<float, float, 32, 80>},   {{80, F32, F16}, sdp_kernel<float, half, 32, 80>},
        {{80, F16, F32}, sdp_kernel<half, float, 32, 80>},    {{80, F16, F16}, sdp_kernel<half, half, 32, 80>},
        {{64, F32, F32}, sdp_kernel<float, float, 32, 64>},   {{64, F32, F16}, sdp_kernel<float, half, 32, 64>},
        {{64, F16, F32}, sdp_kernel<half, float, 32, 64>},    {{64, F16, F16}, sdp_kernel<half, half, 32, 64>},
};

// Covers the same four head sizes as sdp_mask_table, so whether a head size is accepted does not
// depend on the mask. A new size has to go into both tables and into the list that sdp checks.
const launch_table::row<decltype(&sdp_kernel<float, 32, 128>), int64_t, at::ScalarType> sdp_table[] = {
    {{128, F32}, sdp_kernel<float, 32, 128>}, {{128, F16}, sdp_kernel<half, 32, 128>},
    {{96, F32}, sdp_kernel<float, 32, 96>},   {{96, F16}, sdp_kernel<half, 32, 96>},
    {{80, F32}, sdp_kernel<float, 32, 80>},   {{80, F16}, sdp_kernel<half, 32, 80>},
    {{64, F32}, sdp_kernel<float, 32, 64>},   {{64, F16}, sdp_kernel<half, 32, 64>},
};

// GS is 32 for fp32 and 16 for fp16. QUERY_BLOCK stays 32 for fp32 but grows for fp16 as the head
// shrinks: 32 at 128, 48 at 96 and 80, 64 at 64 and 40. So 100 fp16 rows of head size 64 take (100
// + 63) / 64 = 2 groups. Neither number is part of the function's type, which lets all rows share
// one pointer type.
const launch_table::row<decltype(&sdp_causal_vec_kernel<float, 32, 32, 128>), int64_t, at::ScalarType> vec_table[] = {
    {{128, F32}, sdp_causal_vec_kernel<float, 32, 32, 128>}, {{128, F16}, sdp_causal_vec_kernel<half, 16, 32, 128>},
    {{96, F32}, sdp_causal_vec_kernel<float, 32, 32, 96>},   {{96, F16}, sdp_causal_vec_kernel<half, 16, 48, 96>},
    {{80, F32}, sdp_causal_vec_kernel<float, 32, 32, 80>},   {{80, F16}, sdp_causal_vec_kernel<half, 16, 48, 80>},
    {{64, F32}, sdp_causal_vec_kernel<float, 32, 32, 64>},   {{64, F16}, sdp_causal_vec_kernel<half, 16, 64, 64>},
    {{40, F32}, sdp_causal_vec_kernel<float, 32, 32, 40>},   {{40, F16}, sdp_causal_vec_kernel<half, 16, 64, 40>},
};

using launch_table::UNSUPPORTED_DECODE_HEAD_DIM;
using launch_table::UNSUPPORTED_DTYPE;

// The head sizes of a blocked operator and the text that refuses the others.
struct blocked_head_dims {
  // An initializer_list refers to its elements without owning them. The constants below are
  // brace-initialised at namespace scope, so their arrays last as long as they do; a list assigned
  // later from a temporary would dangle.
  std::initializer_list<int64_t> accepted;
  const char* refusal;
};

// Each set picks from the rows of vec_table: the causal one leaves out 40, the non-causal one 128
// and 96, and ANY_HEAD_DIMS takes all five. A size listed in a set needs a row there for both
// element types.
const blocked_head_dims CAUSAL_HEAD_DIMS{{128, 96, 80, 64}, UNSUPPORTED_DECODE_HEAD_DIM};
const blocked_head_dims NON_CAUSAL_HEAD_DIMS{{80, 64, 40}, "unsupported head_dim, only 80, 64 and 40 are supported"};
const blocked_head_dims ANY_HEAD_DIMS{{128, 96, 80, 64, 40},
                                      "unsupported head_dim, only 128, 96, 80, 64 and 40 are supported"};

// The refusals of a blocked launch, judged before anything is allocated or queued: the head size,
// the element type, then the sizes that the kernel takes as 32-bit integers. Returns the launcher.
auto checked_blocked_launcher(const at::Tensor& query, const at::Tensor& key, const blocked_head_dims& head_dims) {
  // Comes before the lookup, which is given only the text about element types and would otherwise
  // blame the type for a wrong head size.
  launch_table::require_head_dim(query.size(3), head_dims.accepted, head_dims.refusal);
  const auto launch = launch_table::find_launcher(vec_table, UNSUPPORTED_DTYPE, query.size(3), query.scalar_type());
  // launch_blocked narrows the sizes to int32_t on the strength of this check.
  sdp_layout::check_sizes_fit_int32(query, key);
  // The test for zero comes first so that the remainder is not taken by zero. 32 query heads over
  // 8 key heads pass; 32 over 12 leave 8 and are refused.
  TORCH_CHECK(key.size(1) > 0 && query.size(1) % key.size(1) == 0, "query.size(1) % key.size(1) == 0");
  return launch;
}

// Checks, fills the zero mask when none is given (one row of context_length zeros, read by every
// batch, head and row), picks the instantiation and launches it.
at::Tensor launch_blocked(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output, bool is_causal, const blocked_head_dims& head_dims) {
  // Repeats what the front end may already have run through the check functions, since this call
  // also yields the launcher.
  const auto launch = checked_blocked_launcher(query, key, head_dims);
  const int64_t bsz = query.size(0), num_heads = query.size(1), input_size = query.size(2);
  const int64_t num_kv_heads = key.size(1), context_length = key.size(2);
  if (mask.has_value()) {
    const at::Tensor& m = *mask;
    // The kernel reads the mask through the query's element type, so another type would be
    // misread. The second size counts query heads, not key heads.
    TORCH_CHECK(m.dim() == 4 && m.size(0) == bsz && m.size(1) == num_heads && m.size(2) == input_size &&
                    m.size(3) == context_length && m.scalar_type() == query.scalar_type(),
                "the mask must be [bsz, num_heads, input_size, context_length] of the query's element type");
  } else {
    // expand repeats the row with strides of zero and allocates nothing more: 32 heads of 1000
    // rows and 1000 keys still cost 1000 elements. The -1 keeps the last size, and query.options()
    // supplies the element type and device.
    mask = at::zeros({1, 1, 1, context_length}, query.options()).expand({bsz, num_heads, input_size, -1});
  }

  // The query has a row stride argument in the launchers, while key and value have none, so those
  // two must be packed with rows head_dim apart.
  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = sdp_layout::conform_packed_rows(key, ROW_ALIGN);
  value = sdp_layout::conform_packed_rows(value, ROW_ALIGN);
  // An alignment of 1 exempts the mask from the 16-byte rule; its row stride goes to the kernel.
  const at::Tensor m = sdp_layout::conform_rows(*mask, 1);

  sdp_launch::with_mask(launch, query, key, value, m, output, static_cast<int32_t>(bsz),
                        static_cast<int32_t>(num_heads), static_cast<int32_t>(num_kv_heads),
                        static_cast<int32_t>(input_size), static_cast<int32_t>(context_length), is_causal ? 1 : 0,
                        query.device());
  return output;
}

}  // namespace

// The tensors come in by value, so the steps below can replace them with conformed copies while
// the caller's handles stay as they were.
at::Tensor sdp(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  const sdp_layout::attention_sizes sizes = sdp_layout::checked_sizes(query, key, value);
  sdp_layout::check_qkv_sizes(query, key, value);
  // The launcher is chosen by the query's type alone and casts all three pointers to it.
  TORCH_CHECK(query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type(),
              "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()");
  sdp_layout::check_same_xpu_device(query, {&key, &value});

  if (mask.has_value()) mask = sdp_layout::per_head_decode_mask(*mask, query, sizes);

  launch_table::require_head_dim(sizes.head_dim, {128, 96, 80, 64}, UNSUPPORTED_DECODE_HEAD_DIM);
  // A mask adds its own type to the key: head size 96 with an fp16 query and an fp32 mask selects
  // sdp_kernel<half, float, 32, 96>.
  const auto launch = sdp_launch::choose_launcher(sdp_mask_table, sdp_table, UNSUPPORTED_DTYPE, mask, sizes.head_dim,
                                                  query.scalar_type());
  // Allocated once every check has passed.
  at::Tensor output = at::empty({sizes.bsz, sizes.num_heads, sizes.input_size, sizes.head_dim}, query.options());

  // Conforming may copy, so it waits until nothing can be refused any more.
  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = sdp_layout::conform_packed_rows(key, ROW_ALIGN);
  value = sdp_layout::conform_packed_rows(value, ROW_ALIGN);
  if (mask.has_value()) mask = sdp_layout::conform_rows(*mask, 1);
  // These launchers take sizes as uint64_t, so this path needs no 32-bit check.
  launch(query, key, value, mask, output, uint64_t(sizes.bsz), uint64_t(sizes.num_heads), uint64_t(sizes.num_kv_heads),
         uint64_t(sizes.input_size), uint64_t(sizes.context_length), query.device());
  return output;
}

// Runs the lookup for its refusals and drops the launcher, so it judges by the same rules that
// sdp_causal_vec applies first.
void check_sdp_causal_vec(const at::Tensor& query, const at::Tensor& key) {
  checked_blocked_launcher(query, key, CAUSAL_HEAD_DIMS);
}

void check_sdp_non_causal_vec(const at::Tensor& query, const at::Tensor& key) {
  checked_blocked_launcher(query, key, NON_CAUSAL_HEAD_DIMS);
}

at::Tensor sdp_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output) {
  return launch_blocked(query, key, value, mask, output, true, CAUSAL_HEAD_DIMS);
}

at::Tensor sdp_non_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output) {
  return launch_blocked(query, key, value, mask, output, false, NON_CAUSAL_HEAD_DIMS);
}

// Accepts pairs that the two functions above refuse, such as causal at head size 40 or non-causal
// at 128.
at::Tensor sdp_blocked_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                           at::Tensor output, bool is_causal) {
  return launch_blocked(query, key, value, mask, output, is_causal, ANY_HEAD_DIMS);
}
