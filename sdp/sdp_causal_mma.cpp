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
#include "includes/numeric_constants.h"
#include "includes/utils.h"
#include "sdp/layout.h"
#include "sdp/mma_tile.h"
#include "sdp/sdp_causal_mma_kernel.h"

using sycl::half;

namespace {

namespace esimd = sycl::ext::esimd;

// ------------------------------------------------------------------ repack kernels

// Work-item (b, h, j) packs key block j of plane (b, h): DPAS_N rows of HD elements, read from the
// rows' own footprint, assembled in registers and stored as one block.
template <typename IT, int DPAS_N, int HD>
void reshape_key_block(sycl::nd_item<3> item, const IT* key, uint64_t key_batch_stride, uint64_t key_head_stride,
                       half* packed_key_cache, uint64_t packed_key_batch_stride, uint64_t packed_key_head_stride) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), j = item.get_global_id(2);
  const uint64_t block = mma_tile::key_block_start<DPAS_N, HD>(j);
  const IT* rows = key + b * key_batch_stride + h * key_head_stride + block;
  half* packed = packed_key_cache + b * packed_key_batch_stride + h * packed_key_head_stride + block;
  const esimd::simd<half, DPAS_N * HD> tile =
      mma_tile::packed_key_block<DPAS_N, HD>([&](int n) { return mma_tile::load_half_row<IT, HD>(rows + n * HD); });
  esimd::block_store<half, DPAS_N * HD>(packed, tile, esimd::overaligned<16>);
}

// Work-item (b, h, m) packs value block m of plane (b, h), one token pair at a time.
template <typename IT, int DPAS_N, int HD, int KV_BLOCK>
void reshape_value_block(sycl::nd_item<3> item, const IT* value, uint64_t value_batch_stride,
                         uint64_t value_head_stride, half* packed_value_cache, uint64_t packed_value_batch_stride,
                         uint64_t packed_value_head_stride) {
  const uint64_t b = item.get_global_id(0), h = item.get_global_id(1), m = item.get_global_id(2);
  const uint64_t block = mma_tile::chunk_start<KV_BLOCK, HD>(m);
  const IT* rows = value + b * value_batch_stride + h * value_head_stride + block;
  half* packed = packed_value_cache + b * packed_value_batch_stride + h * packed_value_head_stride + block;
  mma_tile::store_packed_value_block<DPAS_N, KV_BLOCK, HD>(
      packed, [&](int t) { return mma_tile::load_half_row<IT, HD>(rows + t * HD); });
}

}  // namespace

// ------------------------------------------------------------------ repack launchers

// Whole blocks only: floor(context_length / DPAS_N) key blocks per plane; the last context_length
// mod DPAS_N rows are not written.
template <typename IT, int DPAS_K, int DPAS_N, int HD>
void reshape_key_cache_kernel(const void* key, half* packed_key_cache, uint64_t key_batch_stride,
                              uint64_t key_head_stride, uint64_t packed_key_batch_stride,
                              uint64_t packed_key_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                              uint64_t context_length, const c10::Device& device) {
  static_assert(DPAS_K == mma_tile::DPAS_K);
  const sycl::nd_range<3> range({bsz, num_kv_heads, mma_tile::causal_key_blocks(DPAS_N, context_length)}, {1, 1, 1});
  const IT* src = static_cast<const IT*>(key);
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          reshape_key_block<IT, DPAS_N, HD>(item, src, key_batch_stride, key_head_stride, packed_key_cache,
                                            packed_key_batch_stride, packed_key_head_stride);
        });
      },
      device, "reshape key cache");
}

// floor(context_length / KV_BLOCK) value blocks per plane; the last context_length mod KV_BLOCK rows
// are not written.
template <typename IT, int DPAS_K, int DPAS_N, int HD, int KV_BLOCK>
void reshape_value_cache_kernel(const void* value, half* packed_value_cache, uint64_t value_batch_stride,
                                uint64_t value_head_stride, uint64_t packed_value_batch_stride,
                                uint64_t packed_value_head_stride, uint64_t bsz, uint64_t num_kv_heads,
                                uint64_t context_length, const c10::Device& device) {
  static_assert(DPAS_K == mma_tile::DPAS_K);
  const sycl::nd_range<3> range({bsz, num_kv_heads, mma_tile::causal_value_blocks(KV_BLOCK, context_length)},
                                {1, 1, 1});
  const IT* src = static_cast<const IT*>(value);
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
          reshape_value_block<IT, DPAS_N, HD, KV_BLOCK>(item, src, value_batch_stride, value_head_stride,
                                                        packed_value_cache, packed_value_batch_stride,
                                                        packed_value_head_stride);
        });
      },
      device, "reshape value cache");
}

// ------------------------------------------------------------------ attention launcher

static_assert(kernels::sdp_causal_mma_traits<64, 32, 8>::SLM_BYTES == 14464);
static_assert(kernels::sdp_causal_mma_traits<128, 32, 8>::SLM_BYTES == 22656);
static_assert(kernels::sdp_causal_mma_traits<64, 64, 16>::SLM_BYTES == 41216);
static_assert(kernels::sdp_causal_mma_traits<128, 64, 16>::SLM_BYTES == 57600);

// One work-group per block of KV_BLOCK query rows of a (batch, query head), KV_BLOCK / 2 work-items
// of two rows each. A null mask runs the kernel without the mask term.
template <typename IT, int HD, int KV_BLOCK, int DPAS_M, int DPAS_K, int DPAS_N>
void sdp_causal_mma_kernel(const void* query, const void* key, const void* value, const void* packed_key_cache,
                           const void* packed_value_cache, const void* mask, void* output,
                           int64_t query_batch_stride, int64_t query_head_stride, int64_t query_row_stride,
                           int64_t key_batch_stride, int64_t key_head_stride, int64_t value_batch_stride,
                           int64_t value_head_stride, int64_t packed_key_batch_stride,
                           int64_t packed_key_head_stride, int64_t packed_value_batch_stride,
                           int64_t packed_value_head_stride, int64_t mask_batch_stride, int64_t mask_head_stride,
                           int64_t mask_row_stride, int64_t output_batch_stride, int64_t output_head_stride,
                           int64_t output_row_stride, int32_t bsz, int32_t num_heads, int32_t num_kv_heads,
                           int32_t input_size, const c10::Device& device) {
  static_assert(DPAS_M == mma_tile::DPAS_M && DPAS_K == mma_tile::DPAS_K);
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  const IT softmax_scale = numeric::softmax_scale_nearest<IT, HD>();
  // In 64 bits: the runtime refuses a range beyond its limits instead of seeing a wrapped one.
  const int64_t blocks = (int64_t{input_size} + KV_BLOCK - 1) / KV_BLOCK;
  const sycl::nd_range<3> range({static_cast<size_t>(bsz), static_cast<size_t>(num_heads),
                                 static_cast<size_t>(blocks * (KV_BLOCK / 2))},
                                {1, 1, KV_BLOCK / 2});
  const IT* q = static_cast<const IT*>(query);
  const IT* k = static_cast<const IT*>(key);
  const IT* v = static_cast<const IT*>(value);
  const half* pk = static_cast<const half*>(packed_key_cache);
  const half* pv = static_cast<const half*>(packed_value_cache);
  const IT* msk = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  auto submit = [&](auto has_mask) {
    constexpr bool HAS_MASK = decltype(has_mask)::value;
    utils::submit_kernel(
        [&](sycl::handler& h) {
          h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
            kernels::sdp_causal_mma_kernel<IT, HD, KV_BLOCK, DPAS_N, HAS_MASK>(
                item, heads_per_kv_head, q, query_batch_stride, query_head_stride, k, key_batch_stride,
                key_head_stride, v, value_batch_stride, value_head_stride, pk, packed_key_batch_stride,
                packed_key_head_stride, pv, packed_value_batch_stride, packed_value_head_stride, msk,
                mask_batch_stride, mask_head_stride, out, output_batch_stride, output_head_stride, input_size,
                query_row_stride, softmax_scale, mask_row_stride, output_row_stride);
          });
        },
        device, "sdp causal");
  };
  if (mask == nullptr) {
    submit(std::false_type{});
  } else {
    submit(std::true_type{});
  }
}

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
  repack_launcher value_repack;
  attention_launcher attention;
};

template <typename IT, int DPAS_N, int HD>
constexpr launch_table::row<causal_mma_set, int, int64_t, at::ScalarType> set_of(at::ScalarType type) {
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

const char* const UNSUPPORTED_DEVICE = "unsupported device, only CORVO, FLEX, KSL and LMP are supported";
const char* const UNSUPPORTED_HEAD_DIM = "unsupported head_dim, only 128 and 64 are supported";

// The set for the query's device, head size and element type, refused in that order.
causal_mma_set select_set(const at::Tensor& query) {
  const int dpas_n = mma_tile::dpas_n_of_gpu(get_gpu_type(query.device()));
  if (dpas_n == 0) throw std::runtime_error(UNSUPPORTED_DEVICE);
  launch_table::require_head_dim(query.size(3), {128, 64}, UNSUPPORTED_HEAD_DIM);
  return launch_table::find_launcher(causal_mma_sets, launch_table::UNSUPPORTED_DTYPE, dpas_n, query.size(3),
                                     query.scalar_type());
}

uint64_t u64(int64_t v) { return static_cast<uint64_t>(v); }

void check_packed_cache(const at::Tensor& packed, const at::Tensor& query, const at::Tensor& key) {
  TORCH_CHECK(packed.scalar_type() == at::kHalf && packed.is_contiguous() &&
                  packed.sizes() == at::IntArrayRef({query.size(0), key.size(1), key.size(2), query.size(3)}) &&
                  packed.device() == query.device(),
              "a packed cache must be a contiguous fp16 tensor of the key's shape on the query's device");
}

void repack(const causal_mma_set& set, const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
            const at::Tensor& packed_key_cache, const at::Tensor& packed_value_cache) {
  set.key_repack(key.data_ptr(), static_cast<half*>(packed_key_cache.data_ptr()), u64(key.stride(0)),
                 u64(key.stride(1)), u64(packed_key_cache.stride(0)), u64(packed_key_cache.stride(1)),
                 u64(query.size(0)), u64(key.size(1)), u64(packed_key_cache.size(2)), query.device());
  set.value_repack(value.data_ptr(), static_cast<half*>(packed_value_cache.data_ptr()), u64(value.stride(0)),
                   u64(value.stride(1)), u64(packed_value_cache.stride(0)), u64(packed_value_cache.stride(1)),
                   u64(query.size(0)), u64(key.size(1)), u64(packed_value_cache.size(2)), query.device());
}

// Every row and mask run that the kernels move as one block starts on a 16-byte boundary; key and
// value rows lie head_dim apart. Tensors laid out otherwise are copied first.
constexpr std::size_t ROW_ALIGN = 16;

at::Tensor conform_cache(const at::Tensor& t) { return sdp_layout::conform_packed_rows(t, ROW_ALIGN); }

// The attention kernel takes bsz, num_heads, num_kv_heads and input_size as 32-bit integers; they
// are refused before the packed caches of such a call are allocated.
void check_sizes(const at::Tensor& query, const at::Tensor& key) {
  using sdp_layout::fits_int32;
  TORCH_CHECK(fits_int32(query.size(0)) && fits_int32(query.size(1)) && fits_int32(key.size(1)) &&
                  fits_int32(query.size(2)),
              "attention sizes must fit in 32-bit integers");
}

// Everything is checked before the first copy or launch is queued.
at::Tensor run_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output, const at::Tensor& packed_key_cache, const at::Tensor& packed_value_cache) {
  const causal_mma_set set = select_set(query);

  query = sdp_layout::conform_rows(query, ROW_ALIGN);
  key = conform_cache(key);
  value = conform_cache(value);
  // A mask run of DPAS_N values is one aligned block at any key length: the row stride is padded.
  if (mask.has_value()) mask = sdp_layout::conform_mask_rows(*mask, ROW_ALIGN);
  // The kernel writes whole aligned rows; an output laid out otherwise receives a copy.
  const at::Tensor target = sdp_layout::conform_rows(output, ROW_ALIGN);

  repack(set, query, key, value, packed_key_cache, packed_value_cache);
  const at::Tensor& m = mask.has_value() ? *mask : query;  // strides only read with a mask
  set.attention(query.data_ptr(), key.data_ptr(), value.data_ptr(), packed_key_cache.data_ptr(),
                packed_value_cache.data_ptr(), mask.has_value() ? m.data_ptr() : nullptr, target.data_ptr(),
                query.stride(0), query.stride(1), query.stride(2), key.stride(0), key.stride(1), value.stride(0),
                value.stride(1), packed_key_cache.stride(0), packed_key_cache.stride(1), packed_value_cache.stride(0),
                packed_value_cache.stride(1), mask.has_value() ? m.stride(0) : 0, mask.has_value() ? m.stride(1) : 0,
                mask.has_value() ? m.stride(2) : 0, target.stride(0), target.stride(1), target.stride(2),
                static_cast<int32_t>(query.size(0)), static_cast<int32_t>(query.size(1)),
                static_cast<int32_t>(key.size(1)), static_cast<int32_t>(query.size(2)), query.device());
  if (!target.is_same(output)) output.copy_(target);
  return output;
}

at::Tensor new_packed_cache(const at::Tensor& query, const at::Tensor& key) {
  return at::empty({query.size(0), key.size(1), key.size(2), query.size(3)}, query.options().dtype(at::kHalf));
}

}  // namespace

at::Tensor sdp_causal_mma(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                          at::Tensor output) {
  check_sizes(query, key);
  const at::Tensor packed_key_cache = new_packed_cache(query, key);
  const at::Tensor packed_value_cache = new_packed_cache(query, key);
  return run_causal_mma(query, key, value, mask, output, packed_key_cache, packed_value_cache);
}

at::Tensor sdp_causal_mma_with_caches(at::Tensor query, at::Tensor key, at::Tensor value,
                                      std::optional<at::Tensor> mask, at::Tensor output, at::Tensor packed_key_cache,
                                      at::Tensor packed_value_cache) {
  check_sizes(query, key);
  check_packed_cache(packed_key_cache, query, key);
  check_packed_cache(packed_value_cache, query, key);
  return run_causal_mma(query, key, value, mask, output, packed_key_cache, packed_value_cache);
}

void sdp_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                           at::Tensor packed_value_cache) {
  const causal_mma_set set = select_set(query);
  check_packed_cache(packed_key_cache, query, key);
  check_packed_cache(packed_value_cache, query, key);
  repack(set, query, conform_cache(key), conform_cache(value), packed_key_cache, packed_value_cache);
}
