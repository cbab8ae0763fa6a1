#include "sdp/sdp_vec8.h"

#include <c10/util/Exception.h>
#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "includes/utils.h"
#include "sdp/layout.h"
#include "sdp/transpose_key_cache_kernel.h"
#include "sdp/transposed_key_block.h"

using sycl::half;

namespace {

// Query, key and value rows move as block accesses that take their start as 16-byte aligned; key
// and value rows must lie head_dim apart. Tensors laid out otherwise are copied first.
constexpr std::size_t ROW_ALIGN = 16;

}  // namespace

template <typename IT, int HD, int KV_BLOCK>
void transpose_key_cache_kernel(const void* key, void* transposed_key_cache, unsigned long key_batch_stride,
                                unsigned long key_head_stride, unsigned long cache_batch_stride,
                                unsigned long cache_head_stride, int bsz, int num_kv_heads, int context_length,
                                int padded_context_length, const c10::Device& device) {
  const IT* k = static_cast<const IT*>(key);
  IT* cache = static_cast<IT*>(transposed_key_cache);
  const sycl::nd_range<3> range({static_cast<size_t>(static_cast<int64_t>(bsz)),
                                 static_cast<size_t>(static_cast<int64_t>(num_kv_heads)),
                                 static_cast<size_t>(static_cast<int64_t>(padded_context_length))},
                                {1, 1, 1});
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
      kernels::transpose_key_cache_kernel<IT, HD, KV_BLOCK>(item, k, key_batch_stride, key_head_stride, cache,
                                                            cache_batch_stride, cache_head_stride, context_length);
    });
  };
  utils::submit_kernel(cgf, device, "transpose key cache");
}

namespace {

using transpose_launcher = void (*)(const void*, void*, unsigned long, unsigned long, unsigned long, unsigned long,
                                    int, int, int, int, const c10::Device&);

struct vec8_launchers {
  int64_t head_dim;
  at::ScalarType query_type;
  transpose_launcher transpose;
};

constexpr at::ScalarType F32 = at::ScalarType::Float;
constexpr at::ScalarType F16 = at::ScalarType::Half;

// One pair of instantiations per head size and element type; both kernels of a row share IT, HD
// and the key block.
const vec8_launchers vec8_table[] = {
    {128, F32, transpose_key_cache_kernel<float, 128, 64>},
    {128, F16, transpose_key_cache_kernel<half, 128, 64>},
    {80, F32, transpose_key_cache_kernel<float, 80, 32>},
    {80, F16, transpose_key_cache_kernel<half, 80, 32>},
    {64, F32, transpose_key_cache_kernel<float, 64, 64>},
    {64, F16, transpose_key_cache_kernel<half, 64, 64>},
};

const vec8_launchers& find_vec8_launchers(int64_t head_dim, at::ScalarType query_type) {
  bool head_dim_known = false;
  for (const vec8_launchers& row : vec8_table) {
    if (row.head_dim != head_dim) continue;
    head_dim_known = true;
    if (row.query_type == query_type) return row;
  }
  if (!head_dim_known) throw std::runtime_error("unsupported head_dim, only 128, 80 and 64 are supported");
  throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
}

bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

int64_t padded_key_length(int64_t context_length) {
  constexpr int64_t P = transposed_key_block::KEY_PADDING;
  return (context_length + P - 1) / P * P;
}

// The key (rows already back to back and aligned) transposed into a fresh cache.
at::Tensor launch_key_transpose(const vec8_launchers& launchers, const at::Tensor& key) {
  const int64_t bsz = key.size(0), num_kv_heads = key.size(1), context_length = key.size(2);
  const int64_t padded_context_length = padded_key_length(context_length);
  at::Tensor cache = at::empty({bsz, num_kv_heads, padded_context_length, key.size(3)}, key.options());
  launchers.transpose(key.data_ptr(), cache.data_ptr(), key.stride(0), key.stride(1), cache.stride(0),
                      cache.stride(1), static_cast<int>(bsz), static_cast<int>(num_kv_heads),
                      static_cast<int>(context_length), static_cast<int>(padded_context_length), key.device());
  return cache;
}

}  // namespace

at::Tensor transpose_key_cache(at::Tensor key) {
  const vec8_launchers& launchers = find_vec8_launchers(key.size(3), key.scalar_type());
  TORCH_CHECK(fits_int32(key.size(0)) && fits_int32(key.size(1)) &&
                  fits_int32(padded_key_length(key.size(2)) * key.size(3)),
              "attention sizes must fit in 32-bit integers");
  return launch_key_transpose(launchers, sdp_layout::conform_packed_rows(key, ROW_ALIGN));
}
