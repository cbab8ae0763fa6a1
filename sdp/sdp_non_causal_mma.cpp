/*
 * Computes scaled dot-product attention for whole blocks of query rows in two stages: keys and
 * values are first repacked into padded fp16 planes, then one kernel reads those planes with the
 * query and a padded mask. The GPU and the head size fix the block sizes, and one table row holds
 * both repack launchers and the attention launcher, so the stages share a layout. The main entry
 * point checks its operands, copies tensors whose rows are badly laid out, allocates the planes,
 * queues both repacks and then the attention. The other entry points expose the checks, the repack
 * and the mask padding on their own.
 */
#include "sdp/sdp_non_causal_mma.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "device.h"
#include "includes/launch_table.h"
#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/launch_operands.h"
#include "sdp/layout.h"
#include "sdp/mma_repack.h"
#include "sdp/mma_rows.h"
#include "sdp/mma_tile.h"
#include "sdp/sdp_non_causal_mma_kernel.h"

using sycl::half;

// ------------------------------------------------------------------ padded repack launchers

// Every key block of a plane of padded_context_length (a multiple of DPAS_N) tokens; the rows at or
// past context_length are zeros, not reads.
template <typename IT, int DPAS_K, int DPAS_N, int HD>
void reshape_key_cache_kernel_v2(const void* key, half* packed_key_cache, uint64_t key_batch_stride,
                                 uint64_t key_head_stride, uint64_t packed_key_batch_stride,
                                 uint64_t packed_key_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                                 uint64_t context_length, uint64_t padded_context_length, const c10::Device& device) {
  // DPAS_K is not passed on to the repack, so without this check an instantiation with another
  // value would compile and be silently ignored.
  static_assert(DPAS_K == mma_tile::DPAS_K);
  mma_repack::launch_padded_key_repack<mma_rows::converted<IT>, DPAS_N, HD>(
      static_cast<const IT*>(key), packed_key_cache, key_batch_stride, key_head_stride, packed_key_batch_stride,
      packed_key_head_stride, bsz, num_kv_heads, context_length, padded_context_length, device);
}

// Every value block of a plane of padded_context_length (a multiple of KV_BLOCK) tokens.
template <typename IT, int DPAS_K, int DPAS_N, int HD, int KV_BLOCK>
void reshape_value_cache_kernel_v2(const void* value, half* packed_value_cache, uint64_t value_batch_stride,
                                   uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                                   uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                                   uint64_t context_length, uint64_t padded_context_length,
                                   const c10::Device& device) {
  static_assert(DPAS_K == mma_tile::DPAS_K);
  // KV_BLOCK goes along here but not in the key repack: the value layout depends on the chunk
  // size, so it must equal the KV_BLOCK the attention kernel is instantiated with.
  mma_repack::launch_padded_value_repack<mma_rows::converted<IT>, DPAS_N, HD, KV_BLOCK>(
      static_cast<const IT*>(value), packed_value_cache, value_batch_stride, value_head_stride,
      packed_value_batch_stride, packed_value_head_stride, bsz, num_kv_heads, context_length, padded_context_length,
      device);
}

// ------------------------------------------------------------------ attention launcher

// What each instantiation derives from its parameters, against the table of launches.
template <int HD, int GS, int KV_BLOCK, int DPAS_N, uint32_t SLM, int SCORE_DPAS>
constexpr bool plan_is() {
  using T = kernels::sdp_non_causal_mma_traits<HD, GS, KV_BLOCK, DPAS_N>;
  // In the six rows below, SLM / 2 equals KV_BLOCK * HD * 2 bytes, the size of one chunk of fp16
  // rows: 64 * 64 * 2 = 8192 for the first. The DPAS count equals HD * KV_BLOCK / (16 * DPAS_N),
  // here 4096 / 128 = 32.
  return T::SLM_BYTES == SLM && T::VALUE_CHUNK == SLM / 2 && T::SCORE_DPAS == SCORE_DPAS &&
         T::VALUE_DPAS == SCORE_DPAS && T::PIECES == (DPAS_N == 8 ? 1 : 2);
}
// Six rows cover twelve table entries because the element type is not a parameter of the traits.
// The parameters are written out rather than taken from row_of, so a changed GS or KV_BLOCK has to
// be repeated here.
static_assert(plan_is<64, 64, 64, 8, 16384, 32>() && plan_is<80, 64, 64, 8, 20480, 40>() &&
              plan_is<128, 32, 32, 8, 16384, 32>() && plan_is<64, 64, 128, 16, 32768, 32>() &&
              plan_is<80, 64, 128, 16, 40960, 40>() && plan_is<128, 32, 64, 16, 32768, 32>());

// One work-group per 8 GS query rows of a (batch, query head), 8 rows per work-item; chunk_count
// chunks of KV_BLOCK keys cover the real keys (the padded planes may hold more).
template <typename IT, int HD, int GS, int KV_BLOCK, int DPAS_M, int DPAS_K, int DPAS_N>
void sdp_non_causal_mma_kernel(const void* query, const void* packed_key_cache, const void* packed_value_cache,
                               const void* mask, void* padded_accumulator, void* output, int64_t query_batch_stride,
                               int64_t query_head_stride, int64_t query_row_stride, int64_t packed_key_batch_stride,
                               int64_t packed_key_head_stride, int64_t packed_value_batch_stride,
                               int64_t packed_value_head_stride, int64_t mask_batch_stride, int64_t mask_head_stride,
                               int64_t mask_row_stride, int64_t accumulator_batch_stride,
                               int64_t accumulator_head_stride, int64_t output_batch_stride,
                               int64_t output_head_stride, int32_t bsz, int32_t num_heads, int32_t num_kv_heads,
                               int32_t input_size, int32_t context_length, const c10::Device& device) {
  static_assert(DPAS_M == mma_tile::DPAS_M && DPAS_K == mma_tile::DPAS_K);
  // With HD = 128 and GS = 32 a group covers 256 rows, so an input_size of 300 gives 2 groups and
  // 64 work-items in the last dimension.
  constexpr int ROWS = kernels::sdp_non_causal_mma_traits<HD, GS, KV_BLOCK, DPAS_N>::ROWS_PER_GROUP;
  // In 64 bits: the runtime refuses a range beyond its limits instead of seeing a wrapped one.
  const int64_t groups = (int64_t{input_size} + ROWS - 1) / ROWS;
  // Rounds up, so a partly filled last chunk is still visited: 100 keys with KV_BLOCK = 64 give 2
  // chunks. The sum is taken in 64 bits because a context_length near the int32 limit would
  // overflow before the division.
  const int32_t chunk_count = static_cast<int32_t>((int64_t{context_length} + KV_BLOCK - 1) / KV_BLOCK);
  // Integer division: num_kv_heads must be nonzero and divide num_heads. With 32 query heads over
  // 8 key/value heads the result is 4.
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  // The scale follows from the element type and head size alone; callers cannot pass their own.
  const IT softmax_scale = numeric::softmax_scale_nearest<IT, HD>();
  // The local size of 1 in the first two dimensions keeps a group inside one batch entry and one
  // query head. The last global size is a multiple of GS by construction, as an nd_range requires.
  const sycl::nd_range<3> range(
      {static_cast<size_t>(bsz), static_cast<size_t>(num_heads), static_cast<size_t>(groups * GS)}, {1, 1, GS});
  // The parameters are untyped so that every instantiation has the same function type and fits the
  // same table field; the element type comes back here through IT.
  const IT* q = static_cast<const IT*>(query);
  const half* pk = static_cast<const half*>(packed_key_cache);
  const half* pv = static_cast<const half*>(packed_value_cache);
  const IT* msk = static_cast<const IT*>(mask);
  IT* acc = static_cast<IT*>(padded_accumulator);
  IT* out = static_cast<IT*>(output);
  utils::submit_kernel(
      [&](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          // The order differs from this launcher's own parameters: query_row_stride follows
          // input_size and mask_row_stride comes last. These are all integers, so a swapped pair
          // would compile without complaint.
          kernels::sdp_non_causal_mma_kernel<IT, HD, GS, KV_BLOCK, DPAS_N>(
              item, heads_per_kv_head, q, query_batch_stride, query_head_stride, pk, packed_key_batch_stride,
              packed_key_head_stride, pv, packed_value_batch_stride, packed_value_head_stride, msk,
              mask_batch_stride, mask_head_stride, acc, accumulator_batch_stride, accumulator_head_stride, out,
              output_batch_stride, output_head_stride, input_size, query_row_stride, softmax_scale, chunk_count,
              mask_row_stride);
        });
      },
      device, "sdp causal");
}

namespace {

// One launcher set per GPU group, head size and element type: the writers and the reader of the
// packed planes always agree on DPAS_N and KV_BLOCK.
struct non_causal_mma_set {
  // The template arguments in these three fields only name a sample instantiation. The function
  // types do not depend on them, so each field can hold the launcher of any head size, block size
  // or element type.
  decltype(&reshape_key_cache_kernel_v2<float, 16, 8, 64>) key_repack;
  decltype(&reshape_value_cache_kernel_v2<float, 16, 8, 64, 64>) value_repack;
  decltype(&sdp_non_causal_mma_kernel<float, 64, 64, 64, 8, 16, 8>) attention;
};

using set_row = launch_table::row<non_causal_mma_set, int, int64_t, at::ScalarType>;

// IT and type are given separately and nothing here ties them together, so each table entry must
// pair float with F32 and half with F16.
template <typename IT, int DPAS_N, int HD>
constexpr set_row row_of(at::ScalarType type) {
  // This one constant feeds both the value repack and the attention kernel, which keeps the writer
  // and the reader of the value plane on the same chunk size.
  constexpr int KV_BLOCK = mma_tile::PADDED_KV_BLOCK<DPAS_N, HD>;
  constexpr int GS = kernels::NON_CAUSAL_MMA_GS<HD>;
  constexpr int K = mma_tile::DPAS_K;
  return {{DPAS_N, HD, type},
          {reshape_key_cache_kernel_v2<IT, K, DPAS_N, HD>, reshape_value_cache_kernel_v2<IT, K, DPAS_N, HD, KV_BLOCK>,
           sdp_non_causal_mma_kernel<IT, HD, GS, KV_BLOCK, mma_tile::DPAS_M, K, DPAS_N>}};
}

constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// Two DPAS_N values, three head sizes and two element types make twelve entries. A new head size
// also needs a place in the list and message that select_set uses, and in the plan_is assertions
// above.
const set_row non_causal_mma_sets[] = {
    row_of<float, 8, 128>(F32),  row_of<half, 8, 128>(F16),  row_of<float, 8, 80>(F32),
    row_of<half, 8, 80>(F16),    row_of<float, 8, 64>(F32),  row_of<half, 8, 64>(F16),
    row_of<float, 16, 128>(F32), row_of<half, 16, 128>(F16), row_of<float, 16, 80>(F32),
    row_of<half, 16, 80>(F16),   row_of<float, 16, 64>(F32), row_of<half, 16, 64>(F16),
};

const char* const DEVICE_ERROR = "unsupported device, only CORVO, FLEX, KSL, LMP and BRV are supported";
const char* const HEAD_DIM_ERROR = "unsupported head_dim, only 128, 80 and 64 are supported";

// The set for the query's device, head size and element type, refused in that order.
non_causal_mma_set select_set(const at::Tensor& query) {
  // A result of 0 marks a GPU without a launcher set; other results become the first part of the
  // lookup key.
  const int dpas_n = mma_tile::dpas_n_of_gpu(get_gpu_type(query.device()));
  if (dpas_n == 0) throw std::runtime_error(DEVICE_ERROR);
  launch_table::require_head_dim(query.size(3), {128, 80, 64}, HEAD_DIM_ERROR);
  // For a DPAS_N of 8 or 16 and an accepted head size the table holds both element types, so a
  // miss here can only come from the dtype, which is what the message reports.
  return launch_table::find_launcher(non_causal_mma_sets, launch_table::UNSUPPORTED_DTYPE, dpas_n, query.size(3),
                                     query.scalar_type());
}

// Every row and mask run that the kernels move as one block starts on a 16-byte boundary; key,
// value and output rows lie head_dim apart. Tensors laid out otherwise are copied first.
constexpr std::size_t ROW_ALIGN = 16;

// The accumulator's rows per plane are rounded up to a multiple of every work-group's 8 GS rows.
constexpr int64_t ACCUMULATOR_ROW_MULTIPLE = 512;

// The memory is uninitialised, so the repack has to write the entire plane, including the rows
// past context_length. The query supplies the device, while the dtype is fp16 even for float
// input.
at::Tensor new_packed_cache(const sdp_layout::attention_sizes& s, int64_t padded, const at::Tensor& query) {
  return at::empty({s.bsz, s.num_kv_heads, padded, s.head_dim}, query.options().dtype(at::kHalf));
}

// padded_context_length columns per row, PADDED_KEY_MASK from context_length on.
at::Tensor padded_mask(const std::optional<at::Tensor>& mask, const at::Tensor& query,
                       const sdp_layout::attention_sizes& s, int64_t padded) {
  // The mask is optional but the result is always a tensor, so the attention kernel gets a mask
  // even when the caller gave none, and the padding columns stay masked.
  return sdp_layout::padded_key_mask(mask, query, s.context_length, padded, mma_tile::PADDED_KEY_MASK, ROW_ALIGN);
}

// Expects key and value with rows already head_dim apart and aligned, since only batch and head
// strides are passed on. padded must equal the third dimension of both packed planes.
void repack(const non_causal_mma_set& set, const sdp_layout::attention_sizes& s, uint64_t padded,
            const at::Tensor& key, const at::Tensor& value, const at::Tensor& packed_key_cache,
            const at::Tensor& packed_value_cache, const c10::Device& device) {
  using sdp_launch::u64;
  set.key_repack(key.data_ptr(), static_cast<half*>(packed_key_cache.data_ptr()), u64(key.stride(0)),
                 u64(key.stride(1)), u64(packed_key_cache.stride(0)), u64(packed_key_cache.stride(1)), u64(s.bsz),
                 u64(s.num_kv_heads), u64(s.context_length), padded, device);
  set.value_repack(value.data_ptr(), static_cast<half*>(packed_value_cache.data_ptr()), u64(value.stride(0)),
                   u64(value.stride(1)), u64(packed_value_cache.stride(0)), u64(packed_value_cache.stride(1)),
                   u64(s.bsz), u64(s.num_kv_heads), u64(s.context_length), padded, device);
}

}  // namespace

// select_set is called only for its exceptions and its result is dropped. The size check matters
// because the attention launcher takes its sizes as int32_t.
void check_sdp_non_causal_mma(const at::Tensor& query, const at::Tensor& key) {
  select_set(query);
  sdp_layout::check_sizes_fit_int32(query, key);
}

// Everything is checked before the first copy, allocation or launch is queued.
at::Tensor sdp_non_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output) {
  const non_causal_mma_set set = select_set(query);
  // The returned mask replaces the caller's, and the later steps must use this one.
  mask = sdp_layout::checked_mma_operands(query, key, value, mask, output, false,
                                          sdp_layout::cache_elements::query_type);
  const sdp_layout::attention_sizes s = sdp_layout::sizes_of(query, key);
  const int64_t padded = static_cast<int64_t>(mma_tile::padded_length(s.context_length));

  // The query keeps its own row stride, which the kernel receives, so aligned rows are enough. Key
  // and value have no row stride parameter and must therefore be packed as well.
  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = sdp_layout::conform_packed_rows(key, ROW_ALIGN);
  value = sdp_layout::conform_packed_rows(value, ROW_ALIGN);
  const at::Tensor packed_key_cache = new_packed_cache(s, padded, query);
  const at::Tensor packed_value_cache = new_packed_cache(s, padded, query);
  // 600 rows become 1024. The groups cover 512 rows at GS = 64 and 256 at GS = 32, and 512 is a
  // multiple of both, so a partly filled last group still has accumulator rows of its own.
  const int64_t accumulator_rows =
      (s.input_size + ACCUMULATOR_ROW_MULTIPLE - 1) / ACCUMULATOR_ROW_MULTIPLE * ACCUMULATOR_ROW_MULTIPLE;
  // Unlike the packed planes, this buffer starts at zero and has the query's element type, as the
  // launcher casts it to IT.
  const at::Tensor padded_accumulator = at::zeros({s.bsz, s.num_heads, accumulator_rows, s.head_dim}, query.options());
  const at::Tensor m = padded_mask(mask, query, s, padded);
  // The kernel writes rows head_dim apart; an output laid out otherwise receives a copy.
  const at::Tensor target = sdp_layout::conform_packed_rows(output, ROW_ALIGN);

  // Must be queued before the attention, which reads the planes written here.
  repack(set, s, static_cast<uint64_t>(padded), key, value, packed_key_cache, packed_value_cache, query.device());
  // Passes the real context_length, not the padded one, so the chunk count follows the real keys.
  set.attention(query.data_ptr(), packed_key_cache.data_ptr(), packed_value_cache.data_ptr(), m.data_ptr(),
                padded_accumulator.data_ptr(), target.data_ptr(), query.stride(0), query.stride(1), query.stride(2),
                packed_key_cache.stride(0), packed_key_cache.stride(1), packed_value_cache.stride(0),
                packed_value_cache.stride(1), m.stride(0), m.stride(1), m.stride(2), padded_accumulator.stride(0),
                padded_accumulator.stride(1), target.stride(0), target.stride(1), static_cast<int32_t>(s.bsz),
                static_cast<int32_t>(s.num_heads), static_cast<int32_t>(s.num_kv_heads),
                static_cast<int32_t>(s.input_size), static_cast<int32_t>(s.context_length), query.device());
  // When the output already had a fitting layout, target is the same tensor and the kernel has
  // written into it directly.
  if (!target.is_same(output)) output.copy_(target);
  return output;
}

// Runs only the first stage, into planes owned by the caller. The query's data is not read by the
// repack; it serves to select the launcher set and to give the sizes and the device.
void sdp_non_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                               at::Tensor packed_value_cache) {
  const non_causal_mma_set set = select_set(query);
  sdp_layout::check_cache_operands(query, key, value, sdp_layout::cache_elements::query_type);
  const sdp_layout::attention_sizes s = sdp_layout::sizes_of(query, key);
  const int64_t padded = static_cast<int64_t>(mma_tile::padded_length(s.context_length));
  for (const at::Tensor* packed : {&packed_key_cache, &packed_value_cache}) {
    // Key and value may be copied into a fitting layout, but these tensors receive the result, and
    // writes to a copy would not reach the caller. A different shape or layout is therefore
    // refused.
    TORCH_CHECK(packed->scalar_type() == at::kHalf && packed->is_contiguous() &&
                    packed->sizes() == at::IntArrayRef({s.bsz, s.num_kv_heads, padded, s.head_dim}) &&
                    packed->device() == query.device(),
                "a padded packed cache must be a contiguous fp16 tensor [bsz, num_kv_heads, padded length, "
                "head_dim] on the query's device");
  }
  repack(set, s, static_cast<uint64_t>(padded), sdp_layout::conform_packed_rows(key, ROW_ALIGN),
         sdp_layout::conform_packed_rows(value, ROW_ALIGN), packed_key_cache, packed_value_cache, query.device());
}

// Builds the mask through the same helper and padded length as the full attention, but without
// select_set or the operand checks, so the caller's mask is used as given.
at::Tensor sdp_non_causal_mma_padded_mask(at::Tensor query, at::Tensor key, std::optional<at::Tensor> mask) {
  const sdp_layout::attention_sizes s = sdp_layout::sizes_of(query, key);
  return padded_mask(mask, query, s, static_cast<int64_t>(mma_tile::padded_length(s.context_length)));
}
