#include "sdp/sdp_causal_mma.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <stdexcept>

#include "device.h"
#include "includes/utils.h"
#include "sdp/layout.h"
#include "sdp/mma_tile.h"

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

namespace {

using repack_launcher = void (*)(const void*, half*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, const c10::Device&);

// One launcher set per GPU group, head size and element type: the writers and the reader of the
// packed caches always agree on DPAS_N and KV_BLOCK.
struct causal_mma_set {
  int dpas_n;
  int64_t head_dim;
  at::ScalarType type;
  repack_launcher key_repack;
  repack_launcher value_repack;
};

template <typename IT, int DPAS_N, int HD>
constexpr causal_mma_set set_of(at::ScalarType type) {
  constexpr int KV_BLOCK = mma_tile::CAUSAL_KV_BLOCK<DPAS_N>;
  return {DPAS_N, HD, type, reshape_key_cache_kernel<IT, mma_tile::DPAS_K, DPAS_N, HD>,
          reshape_value_cache_kernel<IT, mma_tile::DPAS_K, DPAS_N, HD, KV_BLOCK>};
}

const causal_mma_set causal_mma_sets[] = {
    set_of<float, 8, 64>(at::kFloat),  set_of<half, 8, 64>(at::kHalf),   set_of<float, 8, 128>(at::kFloat),
    set_of<half, 8, 128>(at::kHalf),   set_of<float, 16, 64>(at::kFloat), set_of<half, 16, 64>(at::kHalf),
    set_of<float, 16, 128>(at::kFloat), set_of<half, 16, 128>(at::kHalf),
};

const char* const DEVICE_ERROR = "unsupported device, only CORVO, FLEX, KSL and LMP are supported";
const char* const HEAD_DIM_ERROR = "unsupported head_dim, only 128 and 64 are supported";
const char* const DTYPE_ERROR = "unsupported dtype, only fp32 and fp16 are supported";

// The set for the query's device, head size and element type, refused in that order.
const causal_mma_set& select_set(const at::Tensor& query) {
  const int dpas_n = mma_tile::dpas_n_of_gpu(get_gpu_type(query.device()));
  if (dpas_n == 0) throw std::runtime_error(DEVICE_ERROR);
  const int64_t head_dim = query.size(3);
  if (head_dim != 128 && head_dim != 64) throw std::runtime_error(HEAD_DIM_ERROR);
  for (const causal_mma_set& s : causal_mma_sets) {
    if (s.dpas_n == dpas_n && s.head_dim == head_dim && s.type == query.scalar_type()) return s;
  }
  throw std::runtime_error(DTYPE_ERROR);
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

// Key and value rows back to back (head_dim apart) and 16-byte aligned, as the repacks read them.
at::Tensor conform_cache(const at::Tensor& t) { return sdp_layout::conform_packed_rows(t, 16); }

}  // namespace

void sdp_causal_mma_repack(at::Tensor query, at::Tensor key, at::Tensor value, at::Tensor packed_key_cache,
                           at::Tensor packed_value_cache) {
  const causal_mma_set& set = select_set(query);
  check_packed_cache(packed_key_cache, query, key);
  check_packed_cache(packed_value_cache, query, key);
  repack(set, query, conform_cache(key), conform_cache(value), packed_key_cache, packed_value_cache);
}
