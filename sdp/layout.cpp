/*
 * Brings attention operands into a layout that kernels can address through raw pointers and
 * strides, and refuses operands whose sizes, types or devices disagree. A conform function hands
 * back the given tensor when its layout already fits and otherwise a copy, so the result may or
 * may not share storage with the argument. The matrix-engine check runs in dependency order: rank
 * first, then sizes, then the mask, the output and the devices. It allocates no tensor data, since
 * expanding a mask only makes a view. Layout is not part of these operand checks; conforming is a
 * separate step for the caller.
 */
#include "sdp/layout.h"

#include <c10/util/Exception.h>

#include <cstdint>
#include <vector>

namespace sdp_layout {
namespace {

// Tests the base address and the outer strides; the last dimension's stride is left to
// last_dim_contiguous. For fp16 rows 20 elements apart the step is 40 bytes, and 40 % 16 = 8, so a
// 16-byte alignment is refused.
bool rows_aligned(const at::Tensor& t, std::size_t row_align) {
  if (row_align <= 1 || t.numel() == 0) return true;
  const auto addr = reinterpret_cast<std::uintptr_t>(t.data_ptr());
  if (addr % row_align != 0) return false;
  const auto elem = static_cast<std::int64_t>(t.element_size());
  // Every row start is the base plus a combination of the outer strides.
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    // A dimension of size 1 is only indexed at 0, so its stride never moves a row start and may
    // hold any value.
    if (t.size(d) > 1 && (t.stride(d) * elem) % static_cast<std::int64_t>(row_align) != 0) return false;
  }
  return true;
}

bool last_dim_contiguous(const at::Tensor& t) {
  return t.dim() == 0 || t.size(-1) <= 1 || t.stride(-1) == 1;
}

// A fresh allocation starts on the allocator's alignment; `contiguous()` could hand back a
// contiguous tensor whose own start is misaligned.
at::Tensor fresh_contiguous(const at::Tensor& t) {
  // The copy also materialises expanded dimensions, because the new tensor has full sizes and
  // ordinary strides.
  return at::empty(t.sizes(), t.options().memory_format(at::MemoryFormat::Contiguous)).copy_(t);
}

// A fresh contiguous tensor: its rows are element-size multiples apart, so alignment beyond
// that needs a padded row; the padding is never read by the kernels.
at::Tensor aligned_copy(const at::Tensor& t, std::size_t row_align) {
  const auto elem = static_cast<std::int64_t>(t.element_size());
  const int64_t cols = t.dim() == 0 ? 1 : t.size(-1);
  // Elements per alignment unit: 16 / 2 = 8 for fp16 and 16 / 4 = 4 for fp32. An element at least
  // as large as the alignment gives 1, which means no padding.
  const int64_t per_align = row_align > static_cast<std::size_t>(elem) ? static_cast<int64_t>(row_align) / elem : 1;
  // Rounds the row length up to a whole number of units: 77 fp16 columns become (77 + 7) / 8 * 8 =
  // 80, so rows start 160 bytes apart.
  const int64_t padded = (cols + per_align - 1) / per_align * per_align;
  if (padded == cols || t.dim() == 0) return fresh_contiguous(t);
  auto sizes = t.sizes().vec();
  sizes.back() = padded;
  auto buffer = at::empty(sizes, t.options());
  // The view has the original sizes but keeps the buffer's strides, so stride(-2) is the padded
  // length. It also keeps the buffer's storage alive after this function returns.
  auto view = buffer.narrow(-1, 0, cols);
  view.copy_(t);
  return view;
}

}  // namespace

// When a copy is returned, writes to it do not reach the original. A caller that conforms an
// output must compare the two tensors and copy the result back, as causal_mma_operator::run does.
at::Tensor conform_rows(const at::Tensor& t, std::size_t row_align) {
  if (last_dim_contiguous(t) && rows_aligned(t, row_align)) return t;
  return aligned_copy(t, row_align);
}

at::Tensor conform_packed_rows(const at::Tensor& t, std::size_t row_align) {
  // Only the step between neighbouring rows is tested; the batch and head strides may be anything
  // aligned, since launchers receive them separately.
  const bool packed = t.dim() < 2 || t.size(-2) <= 1 || t.stride(-2) == t.size(-1);
  if (packed && last_dim_contiguous(t) && rows_aligned(t, row_align)) return t;
  // The padded copy of aligned_copy would separate the rows, so only an unpadded one will do. Rows
  // of 40 fp16 elements are 80 bytes and pass a 16-byte alignment; rows of 20 are 40 bytes and are
  // refused below.
  auto copy = fresh_contiguous(t);
  if (rows_aligned(copy, row_align)) return copy;
  // Rows back to back and aligned cannot both hold for this row length; callers that need
  // both use row lengths whose byte size is a multiple of the alignment.
  TORCH_CHECK(false, "attention rows of ", t.size(-1), " elements cannot be both packed and ", row_align,
              "-byte aligned");
}

at::Tensor conform_mask_rows(const at::Tensor& mask, std::size_t row_align) {
  if (mask.size(1) > 1 && mask.stride(1) == 0) {
    // Narrowing first means that a needed copy holds one head instead of all of them; expanding it
    // restores head stride 0.
    return conform_rows(mask.narrow(1, 0, 1), row_align).expand({-1, mask.size(1), -1, -1});
  }
  return conform_rows(mask, row_align);
}

// padded_length must not be below context_length. With 77 and 80, columns 0 to 76 hold the mask
// and columns 77 to 79 hold pad_value.
at::Tensor padded_key_mask(const std::optional<at::Tensor>& mask, const at::Tensor& query, int64_t context_length,
                           int64_t padded_length, double pad_value, std::size_t row_align) {
  const std::vector<int64_t> shape = {query.size(0), query.size(1), query.size(2), padded_length};
  const int64_t pad = padded_length - context_length;
  if (!mask.has_value()) {
    // One row serves every batch, head and query row: the expanded view has stride 0 in those
    // three dimensions, so it must not be written to.
    at::Tensor row = at::zeros({1, 1, 1, padded_length}, query.options());
    row.narrow(3, context_length, pad).fill_(pad_value);
    return row.expand(shape);
  }
  if (pad == 0) return conform_mask_rows(*mask, row_align).expand(shape);
  const bool one_head = mask->size(1) == 1 || mask->stride(1) == 0;
  const int64_t heads = one_head ? 1 : mask->size(1);
  // The buffer takes the query's element type, and the copy below converts the mask to it. The two
  // column ranges filled next cover the whole uninitialised buffer.
  at::Tensor m = at::empty({shape[0], heads, shape[2], padded_length}, query.options());
  m.narrow(3, 0, context_length).copy_(mask->narrow(1, 0, heads));
  m.narrow(3, context_length, pad).fill_(pad_value);
  return m.expand(shape);
}

void check_4d(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.dim() == 4, name, " must be a 4-D tensor, got ", t.dim(), " dimensions");
}

void check_same_xpu_device(const at::Tensor& query, std::initializer_list<const at::Tensor*> others) {
  check_same_xpu_device(query, "query", others);
}

void check_same_xpu_device(const at::Tensor& first, const char* name,
                           std::initializer_list<const at::Tensor*> others) {
  TORCH_CHECK(first.device().is_xpu(), name, " must be on an xpu device, got ", first.device());
  for (const at::Tensor* t : others) {
    // Device equality includes the index, so tensors on two different xpu devices are refused too.
    TORCH_CHECK(t->device() == first.device(), "all tensors must be on the ", name, "'s device ", first.device(),
                ", got ", t->device());
  }
}

// The operands must already be known to be 4-D, since dimension 3 is read here. Query heads may
// share kv heads: 32 query heads over 8 kv heads pass, 32 over 12 do not.
void check_qkv_sizes(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  TORCH_CHECK(query.size(0) == key.size(0) && key.size(0) == value.size(0),
              "query.size(0) == key.size(0) && key.size(0) == value.size(0)");
  TORCH_CHECK(query.size(3) == key.size(3) && key.size(3) == value.size(3),
              "query.size(3) == key.size(3) && key.size(3) == value.size(3)");
  // A key without heads fails here, before the remainder could divide by zero.
  TORCH_CHECK(key.size(1) != 0 && query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1),
              "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)");
  TORCH_CHECK(key.size(2) == value.size(2), "key.size(2) == value.size(2)");
}

// The mask's element type is not examined here; checked_mma_operands compares it with the query's.
void check_decode_mask(const at::Tensor& mask, const at::Tensor& query, int64_t bsz, int64_t num_heads,
                       int64_t input_size, int64_t context_length) {
  check_4d(mask, "mask");
  TORCH_CHECK(mask.size(0) == bsz, "mask->size(0) == bsz");
  TORCH_CHECK(mask.size(1) == num_heads || mask.size(1) == 1, "mask->size(1) == num_heads || mask->size(1) == 1");
  TORCH_CHECK(mask.size(2) == input_size, "mask->size(2) == input_size");
  TORCH_CHECK(mask.size(3) == context_length, "mask->size(3) == context_length");
  check_same_xpu_device(query, {&mask});
}

attention_sizes sizes_of(const at::Tensor& query, const at::Tensor& key) {
  return {query.size(0), query.size(1), query.size(2), query.size(3), key.size(1), key.size(2)};
}

// Establishes rank only. Sizes that come from the key are not compared with the query's or the
// value's until check_qkv_sizes.
attention_sizes checked_sizes(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  check_4d(query, "query");
  check_4d(key, "key");
  check_4d(value, "value");
  return sizes_of(query, key);
}

at::Tensor per_head_decode_mask(const at::Tensor& mask, const at::Tensor& query, const attention_sizes& sizes) {
  check_decode_mask(mask, query, sizes.bsz, sizes.num_heads, sizes.input_size, sizes.context_length);
  if (mask.size(1) == 1) return mask.expand({-1, sizes.num_heads, -1, -1});
  return mask;
}

at::Tensor new_packed_cache(const at::Tensor& query, const at::Tensor& key) {
  // The element type is fp16 whatever the query holds; the query's options supply the device.
  return at::empty({query.size(0), key.size(1), key.size(2), query.size(3)}, query.options().dtype(at::kHalf));
}

void check_packed_cache(const at::Tensor& packed, const at::Tensor& query, const at::Tensor& key) {
  TORCH_CHECK(packed.scalar_type() == at::kHalf && packed.is_contiguous() &&
                  packed.sizes() == at::IntArrayRef({query.size(0), key.size(1), key.size(2), query.size(3)}) &&
                  packed.device() == query.device(),
              "a packed cache must be a contiguous fp16 tensor of the key's shape on the query's device");
}

void check_sizes_fit_int32(const at::Tensor& query, const at::Tensor& key) {
  TORCH_CHECK(fits_int32(query.size(0)) && fits_int32(query.size(1)) && fits_int32(key.size(1)) &&
                  fits_int32(query.size(2)) && fits_int32(key.size(2)),
              "attention sizes must fit in 32-bit integers");
}

void check_cache_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                          cache_elements caches) {
  checked_sizes(query, key, value);
  check_qkv_sizes(query, key, value);
  // Byte caches differ in type from the query, so each is tested against uint8_t instead. The
  // returned pointers are dropped, as only the type check matters.
  if (caches == cache_elements::byte_codes) {
    // The typed access refuses caches that are not bytes.
    key.data_ptr<uint8_t>();
    value.data_ptr<uint8_t>();
  } else {
    TORCH_CHECK(key.scalar_type() == query.scalar_type() && value.scalar_type() == query.scalar_type(),
                "query.scalar_type() == key.scalar_type() && key.scalar_type() == value.scalar_type()");
  }
}

std::optional<at::Tensor> checked_mma_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                               std::optional<at::Tensor> mask, const at::Tensor& output,
                                               bool equal_lengths, cache_elements caches) {
  check_cache_operands(query, key, value, caches);
  const attention_sizes sizes = sizes_of(query, key);
  if (equal_lengths) TORCH_CHECK(sizes.input_size == sizes.context_length, "query.size(2) == key.size(2)");
  if (mask.has_value()) {
    // Replaces the by-value mask with its per-head view, which shares the caller's storage;
    // without a mask the empty optional is returned unchanged.
    mask = per_head_decode_mask(*mask, query, sizes);
    TORCH_CHECK(mask->scalar_type() == query.scalar_type(), "mask->scalar_type() == query.scalar_type()");
  }
  TORCH_CHECK(output.sizes() == query.sizes() && output.scalar_type() == query.scalar_type(),
              "output.sizes() == query.sizes() && output.scalar_type() == query.scalar_type()");
  // The mask is absent from this list because check_decode_mask has already compared its device.
  check_same_xpu_device(query, {&key, &value, &output});
  check_sizes_fit_int32(query, key);
  return mask;
}

}  // namespace sdp_layout
