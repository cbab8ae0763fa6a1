#include "sdp/api.h"

#include <c10/util/Exception.h>

#include <cstdlib>
#include <cstring>

#include "device.h"
#include "sdp/layout.h"
#include "sdp/sdp.h"
#include "sdp/sdp_causal_mma.h"
#include "sdp/sdp_fp8.h"
#include "sdp/sdp_fp8_causal_mma.h"
#include "sdp/sdp_non_causal_mma.h"
#include "sdp/sdp_vec8.h"

void check_qkv(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  sdp_layout::check_4d(query, "query");
  sdp_layout::check_4d(key, "key");
  sdp_layout::check_4d(value, "value");
  TORCH_CHECK(query.size(0) == key.size(0) && key.size(0) == value.size(0),
              "query.size(0) == key.size(0) && key.size(0) == value.size(0)");
  // A key without heads fails here, before the remainder could divide by zero.
  TORCH_CHECK(key.size(1) != 0 && query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1),
              "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)");
  TORCH_CHECK(key.size(2) == value.size(2), "key.size(2) == value.size(2)");
  TORCH_CHECK(query.size(3) == key.size(3) && key.size(3) == value.size(3),
              "query.size(3) == key.size(3) && key.size(3) == value.size(3)");
  TORCH_CHECK(key.scalar_type() == value.scalar_type(), "key.scalar_type() == value.scalar_type()");
  sdp_layout::check_same_xpu_device(query, {&key, &value});
}

namespace {

// The mask may be dropped only when the setting is absent or exactly "1"; any other value,
// the empty string included, keeps it. Read on every call, never cached.
bool ignore_mask_setting() {
  const char* setting = std::getenv("ZORVEL_LLM_SDP_IGNORE_MASK");
  return setting == nullptr || std::strcmp(setting, "1") == 0;
}

// An fp16 mask needs an even row stride. The copy keeps every head of the mask, so a mask with
// num_heads heads still gives each head its own rows. Column w - 1 of an odd-length row is padding.
at::Tensor even_row_stride_copy(const at::Tensor& mask) {
  const int64_t context_length = mask.size(3);
  const int64_t w = (context_length + 1) / 2 * 2;
  at::Tensor aligned_mask = at::empty({mask.size(0), mask.size(1), mask.size(2), w}, mask.options());
  at::Tensor view = aligned_mask.narrow(3, 0, context_length);
  view.copy_(mask);
  return view;
}

}  // namespace

void check_mask(std::optional<at::Tensor>& mask, const at::Tensor& query, const at::Tensor& key, bool drop_allowed) {
  const bool drop_setting = ignore_mask_setting();
  if (!mask.has_value()) return;
  if (drop_allowed && query.size(0) <= 1 && drop_setting) {
    mask.reset();
    return;
  }
  sdp_layout::check_4d(*mask, "mask");
  TORCH_CHECK(mask->size(0) == query.size(0), "mask->size(0) == query.size(0)");
  TORCH_CHECK(mask->size(1) == query.size(1) || mask->size(1) == 1, "mask->size(1) == query.size(1) || mask->size(1) == 1");
  TORCH_CHECK(mask->size(2) == query.size(2), "mask->size(2) == query.size(2)");
  TORCH_CHECK(mask->size(3) == key.size(2), "mask->size(3) == key.size(2)");
  TORCH_CHECK(mask->scalar_type() == query.scalar_type(), "mask->scalar_type() == query.scalar_type()");
  sdp_layout::check_same_xpu_device(query, {&*mask});
}

void prepare_mask(std::optional<at::Tensor>& mask, const at::Tensor& query) {
  if (!mask.has_value()) return;
  // The kernels read mask rows as contiguous runs.
  mask = sdp_layout::conform_rows(*mask, 1);
  // A mask without elements has no rows to align (its strides are whatever its sizes made them).
  if (mask->scalar_type() == at::kHalf && mask->numel() > 0 && mask->stride(2) % 2 != 0) {
    mask = even_row_stride_copy(*mask);
    TORCH_CHECK(mask->stride(2) % 2 == 0, "mask->stride(2) % 2 == 0");
  }
  if (mask->size(1) == 1) mask = mask->expand({-1, query.size(1), -1, -1});
}

namespace {

bool gpu_in(int gpu_type, std::initializer_list<int> accepted) {
  for (int t : accepted) {
    if (gpu_type == t) return true;
  }
  return false;
}

bool head_dim_in(int64_t head_dim, std::initializer_list<int64_t> accepted) {
  for (int64_t d : accepted) {
    if (head_dim == d) return true;
  }
  return false;
}

at::Tensor new_output(const at::Tensor& query) {
  return at::empty({query.size(0), query.size(1), query.size(2), query.size(3)}, query.options());
}

}  // namespace

bool use_sdp_causal_mma(at::Tensor query) {
  const int gpu_type = get_gpu_type(query.device());
  if (!gpu_in(gpu_type, {GPU_FLEX, GPU_CORVO, GPU_CORVO_OTHER, GPU_BY_ID, GPU_TYPE_7})) return false;
  return head_dim_in(query.size(3), {64, 128});
}

bool use_sdp_non_causal_mma(at::Tensor query) {
  const int gpu_type = get_gpu_type(query.device());
  if (!gpu_in(gpu_type, {GPU_FLEX, GPU_CORVO, GPU_CORVO_OTHER, GPU_BY_ID, GPU_TYPE_7})) return false;
  return head_dim_in(query.size(3), {64, 80, 128});
}

bool use_sdp_non_causal_vec8(at::Tensor query) {
  const int gpu_type = get_gpu_type(query.device());
  if (!gpu_in(gpu_type, {GPU_FLEX, GPU_CORVO, GPU_SIMD8, GPU_BY_ID})) return false;
  return head_dim_in(query.size(3), {64, 80, 128});
}

namespace {

// A path behind a dispatcher: its own refusals, which allocate nothing, and the operator that writes
// a fresh output.
struct attention_path {
  void (*check)(const at::Tensor& query, const at::Tensor& key);
  at::Tensor (*run)(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask,
                    at::Tensor output);
};

// The path's refusals (sizes beyond 32-bit integers among them) come before the mask is prepared
// (which may copy it) and before the output is allocated, so that no refusal follows an allocation
// of the operands' size.
at::Tensor run_path(const attention_path& path, const at::Tensor& query, const at::Tensor& key,
                    const at::Tensor& value, std::optional<at::Tensor> mask) {
  path.check(query, key);
  prepare_mask(mask, query);
  return path.run(query, key, value, mask, new_output(query));
}

}  // namespace

at::Tensor sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  check_qkv(query, key, value);
  check_mask(mask, query, key, true);
  TORCH_CHECK(query.size(2) == key.size(2), "query.size(2) == key.size(2)");
  TORCH_CHECK(query.scalar_type() == key.scalar_type(), "query.scalar_type() == key.scalar_type()");
  if (use_sdp_causal_mma(query)) return run_path({check_sdp_causal_mma, sdp_causal_mma}, query, key, value, mask);
  return run_path({check_sdp_causal_vec, sdp_causal_vec}, query, key, value, mask);
}

at::Tensor sdp_non_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  check_qkv(query, key, value);
  check_mask(mask, query, key, false);
  TORCH_CHECK(query.scalar_type() == key.scalar_type(), "query.scalar_type() == key.scalar_type()");
  if (use_sdp_non_causal_mma(query)) {
    return run_path({check_sdp_non_causal_mma, sdp_non_causal_mma}, query, key, value, mask);
  }
  if (use_sdp_non_causal_vec8(query)) {
    // This path allocates its own output, after its checks.
    check_sdp_non_causal_vec8(query, key);
    prepare_mask(mask, query);
    return sdp_non_causal_vec8(query, key, value, mask);
  }
  return run_path({check_sdp_non_causal_vec, sdp_non_causal_vec}, query, key, value, mask);
}

at::Tensor sdp_fp8_causal(at::Tensor query, at::Tensor key, at::Tensor value, std::optional<at::Tensor> mask) {
  check_qkv(query, key, value);
  // Caches that are not byte codes are refused before the mask preparation can queue a copy.
  TORCH_CHECK(key.scalar_type() == at::kByte, "key.scalar_type() == at::kByte");
  check_mask(mask, query, key, true);
  TORCH_CHECK(query.size(2) == key.size(2), "query.size(2) == key.size(2)");
  if (use_sdp_causal_mma(query)) {
    return run_path({check_sdp_fp8_causal_mma, sdp_fp8_causal_mma}, query, key, value, mask);
  }
  return run_path({check_sdp_fp8_causal_vec, sdp_fp8_causal_vec}, query, key, value, mask);
}
