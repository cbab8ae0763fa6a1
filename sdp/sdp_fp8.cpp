#include "sdp/sdp_fp8.h"

#include <c10/util/Exception.h>

#include <cstdint>
#include <limits>

#include "includes/fp8_dispatch.h"
#include "includes/numeric_constants.h"
#include "includes/utils.h"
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

// A mask broadcast over the heads (head stride 0) is conformed on its one head and expanded
// again, so the broadcast is never materialised.
at::Tensor conform_mask_rows(const at::Tensor& mask, std::size_t align) {
  if (mask.size(1) > 1 && mask.stride(1) == 0) {
    const at::Tensor one_head = mask.narrow(1, 0, 1);
    return sdp_layout::conform_rows(one_head, align).expand({-1, mask.size(1), -1, -1});
  }
  return sdp_layout::conform_rows(mask, align);
}

}  // namespace

// Launchers of the decode kernel, with a mask of element type TMASK (void: none) and without one.
template <typename IT, typename TMASK, int GS, int HD>
void sdp_fp8_kernel(const void* query, const uint8_t* key, const uint8_t* value, const void* mask, void* output,
                    uint64_t query_s0, uint64_t query_s1, uint64_t query_s2, uint64_t key_s0, uint64_t key_s1,
                    uint64_t value_s0, uint64_t value_s1, uint64_t mask_s0, uint64_t mask_s1, uint64_t mask_s2,
                    uint64_t output_s0, uint64_t output_s1, uint64_t output_s2, uint64_t bsz, uint64_t num_heads,
                    uint64_t num_kv_heads, uint64_t input_size, uint64_t context_length, const c10::Device& device) {
  const uint64_t heads_per_kv_head = num_heads / num_kv_heads;
  const uint64_t keys_per_item = context_length / GS;
  const uint64_t extra_keys = context_length % GS;
  const float scale = numeric::softmax_scale_quotient<HD>();
  const IT* q = static_cast<const IT*>(query);
  const TMASK* m = static_cast<const TMASK*>(mask);
  IT* out = static_cast<IT*>(output);
  sycl::range<3> global{bsz, num_heads, input_size * GS};
  sycl::range<3> local{1, 1, GS};
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      fp8_kernels::sdp_fp8_kernel<IT, TMASK, GS, HD>(heads_per_kv_head, q, query_s0, query_s1, query_s2, key,
                                                     key_s0, key_s1, value, value_s0, value_s1, m, mask_s0,
                                                     mask_s1, mask_s2, out, output_s0, output_s1, output_s2, scale,
                                                     keys_per_item, extra_keys, it);
    });
  };
  utils::submit_kernel(cgf, device, "sdp fp8");
}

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
  const int32_t heads_per_kv_head = num_heads / num_kv_heads;
  const IT scale = numeric::softmax_scale_nearest<IT, HD>();
  const IT* q = static_cast<const IT*>(query);
  const IT* m = static_cast<const IT*>(mask);
  IT* out = static_cast<IT*>(output);
  // In 64 bits: the runtime refuses a range beyond its 32-bit limits instead of seeing a wrapped one.
  const std::size_t blocks = (static_cast<std::size_t>(input_size) + QUERY_BLOCK - 1) / QUERY_BLOCK;
  sycl::range<3> global{static_cast<std::size_t>(bsz), static_cast<std::size_t>(num_heads), blocks * GS};
  sycl::range<3> local{1, 1, GS};
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      fp8_kernels::sdp_fp8_causal_vec_kernel<IT, GS, QUERY_BLOCK, HD>(
          heads_per_kv_head, q, query_s0, query_s1, key, key_s0, key_s1, value, value_s0, value_s1, m, mask_s0,
          mask_s1, out, output_s0, output_s1, input_size, query_s2, scale, mask_s2, output_s2, it);
    });
  };
  utils::submit_kernel(cgf, device, "sdp fp8 causal");
}

at::Tensor sdp_fp8(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  sdp_layout::check_4d(query, "query");
  sdp_layout::check_4d(key, "key");
  sdp_layout::check_4d(value, "value");
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t input_size = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  const int64_t context_length = key.size(2);
  sdp_layout::check_qkv_sizes(query, key, value);
  sdp_layout::check_same_xpu_device(query, {&key, &value});

  if (mask.has_value()) {
    sdp_layout::check_decode_mask(*mask, query, bsz, num_heads, input_size, context_length);
    if (mask->size(1) == 1) mask = mask->expand({-1, num_heads, -1, -1});
  }

  at::Tensor output;
  fp8_dispatch::with_head_dim(head_dim, [&](auto hd) {
    constexpr int HD = decltype(hd)::value;
    fp8_dispatch::with_float_type(query.scalar_type(), [&](auto query_tag) {
      using IT = typename decltype(query_tag)::type;
      auto launch = [&](auto mask_tag) {
        using TMASK = typename decltype(mask_tag)::type;
        // The typed access refuses caches that are not bytes, before any copy below is queued.
        key.data_ptr<uint8_t>();
        value.data_ptr<uint8_t>();
        // Allocated once every check has passed.
        output = at::empty({bsz, num_heads, input_size, head_dim}, query.options());
        const at::Tensor q = conform_query(query);
        const at::Tensor k = conform_cache(key);
        const at::Tensor v = conform_cache(value);
        if constexpr (std::is_void_v<TMASK>) {
          sdp_fp8_kernel<IT, 32, HD>(q.data_ptr(), k.data_ptr<uint8_t>(), v.data_ptr<uint8_t>(), output.data_ptr(),
                                     q.stride(0), q.stride(1), q.stride(2), k.stride(0), k.stride(1), v.stride(0),
                                     v.stride(1), output.stride(0), output.stride(1), output.stride(2), bsz,
                                     num_heads, num_kv_heads, input_size, context_length, query.device());
        } else {
          // Mask elements are read one at a time; only the last dimension must be contiguous.
          const at::Tensor m = conform_mask_rows(*mask, 1);
          sdp_fp8_kernel<IT, TMASK, 32, HD>(q.data_ptr(), k.data_ptr<uint8_t>(), v.data_ptr<uint8_t>(),
                                            m.data_ptr(), output.data_ptr(), q.stride(0), q.stride(1), q.stride(2),
                                            k.stride(0), k.stride(1), v.stride(0), v.stride(1), m.stride(0),
                                            m.stride(1), m.stride(2), output.stride(0), output.stride(1),
                                            output.stride(2), bsz, num_heads, num_kv_heads, input_size,
                                            context_length, query.device());
        }
      };
      if (mask.has_value()) {
        fp8_dispatch::with_float_type(mask->scalar_type(), launch);
      } else {
        launch(fp8_dispatch::type_tag<void>{});
      }
    });
  });
  return output;
}

at::Tensor sdp_fp8_causal_vec(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                              at::Tensor output) {
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t input_size = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  const int64_t context_length = key.size(2);

  fp8_dispatch::with_head_dim(head_dim, [&](auto hd) {
    constexpr int HD = decltype(hd)::value;
    fp8_dispatch::with_float_type(query.scalar_type(), [&](auto query_tag) {
      using IT = typename decltype(query_tag)::type;
      constexpr int GS = std::is_same_v<IT, float> ? 32 : 16;
      constexpr int QUERY_BLOCK = 32;
      // The kernel takes these four sizes as 32-bit integers.
      constexpr int64_t int_max = std::numeric_limits<int32_t>::max();
      TORCH_CHECK(bsz <= int_max && num_heads <= int_max && num_kv_heads <= int_max && input_size <= int_max,
                  "bsz <= INT_MAX && num_heads <= INT_MAX && num_kv_heads <= INT_MAX && input_size <= INT_MAX");
      key.data_ptr<uint8_t>();
      value.data_ptr<uint8_t>();
      if (!mask.has_value()) {
        mask = at::zeros({1, 1, 1, context_length}, query.options()).expand({bsz, num_heads, input_size, -1});
      }
      const at::Tensor q = conform_query(query);
      const at::Tensor k = conform_cache(key);
      const at::Tensor v = conform_cache(value);
      // Blocks of 32 mask values are read as aligned blocks at any row stride.
      const at::Tensor m = conform_mask_rows(*mask, row_alignment);
      sdp_fp8_causal_vec_kernel<IT, GS, QUERY_BLOCK, HD>(
          q.data_ptr(), k.data_ptr<uint8_t>(), v.data_ptr<uint8_t>(), m.data_ptr(), output.data_ptr(), q.stride(0),
          q.stride(1), q.stride(2), k.stride(0), k.stride(1), v.stride(0), v.stride(1), m.stride(0), m.stride(1),
          m.stride(2), output.stride(0), output.stride(1), output.stride(2), static_cast<int>(bsz),
          static_cast<int>(num_heads), static_cast<int>(num_kv_heads), static_cast<int>(input_size),
          query.device());
    });
  });
  return output;
}
