#pragma once

#include <ATen/ATen.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

// The attention kernels address rows through raw pointers: the last dimension must be
// contiguous, key/value rows may be required to lie back to back (row stride == head_dim),
// and block accesses may be declared with a row alignment. These helpers return the tensor
// itself when it already has that layout, and a conforming copy when it does not, so a
// transposed cache view or an odd slice still gives the right answer.
namespace sdp_layout {

// Last dimension contiguous and every row start aligned to `row_align` bytes.
at::Tensor conform_rows(const at::Tensor& t, std::size_t row_align);

// As conform_rows, and rows of the last two dimensions back to back (stride(-2) == size(-1)).
at::Tensor conform_packed_rows(const at::Tensor& t, std::size_t row_align);

// As conform_rows for a mask [bsz, heads, rows, keys]; one broadcast over the heads (head stride 0)
// is conformed on its one head and expanded again, so the broadcast is never materialised.
at::Tensor conform_mask_rows(const at::Tensor& mask, std::size_t row_align);

// The mask of a kernel that reads padded_length key columns, [bsz, num_heads, input_size,
// padded_length]: the given mask (zeros without one; already [bsz, num_heads, input_size,
// context_length, or one head of it) in the first context_length columns and pad_value in the rest.
// A mask that needs no padding is used as it is (rows conformed as conform_mask_rows). A mask
// broadcast over the heads is padded on its one head and broadcast again; one with values per head
// is padded head by head.
at::Tensor padded_key_mask(const std::optional<at::Tensor>& mask, const at::Tensor& query, int64_t context_length,
                           int64_t padded_length, double pad_value, std::size_t row_align);

// Whether a size fits the 32-bit signed integers that kernels take: 0 to 2^31 - 1.
inline bool fits_int32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

// Refuses a tensor that is not 4-D.
void check_4d(const at::Tensor& t, const char* name);

// Refuses tensors that are not on the xpu device of `query`.
void check_same_xpu_device(const at::Tensor& query, std::initializer_list<const at::Tensor*> others);

// The same for a first tensor of another name.
void check_same_xpu_device(const at::Tensor& first, const char* name,
                           std::initializer_list<const at::Tensor*> others);

// Refuses 4-D query, key and value that disagree in batch or head size, key and value that
// disagree in heads or length, and query heads that are not a multiple of the kv heads.
void check_qkv_sizes(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);

// Refuses a mask that is not 4-D [bsz, num_heads or 1, input_size, context_length] on the xpu
// device of `query`.
void check_decode_mask(const at::Tensor& mask, const at::Tensor& query, int64_t bsz, int64_t num_heads,
                       int64_t input_size, int64_t context_length);

// The sizes of the attention operands: query [bsz, num_heads, input_size, head_dim], key and value
// [bsz, num_kv_heads, context_length, head_dim].
struct attention_sizes {
  int64_t bsz;
  int64_t num_heads;
  int64_t input_size;
  int64_t head_dim;
  int64_t num_kv_heads;
  int64_t context_length;
};

// The sizes of 4-D operands.
attention_sizes sizes_of(const at::Tensor& query, const at::Tensor& key);

// Refuses a query, key or value that is not 4-D (in that order), then reads the sizes once.
attention_sizes checked_sizes(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value);

// check_decode_mask, then a one-head mask expanded over the query heads as a view with head
// stride 0; nothing is copied.
at::Tensor per_head_decode_mask(const at::Tensor& mask, const at::Tensor& query, const attention_sizes& sizes);

// The causal matrix-engine temporaries: a fresh contiguous fp16 tensor of the key's shape
// [bsz, num_kv_heads, context_length, head_dim] on the query's device, left uninitialised.
at::Tensor new_packed_cache(const at::Tensor& query, const at::Tensor& key);

// Refuses a caller-given packed cache that is not such a tensor.
void check_packed_cache(const at::Tensor& packed, const at::Tensor& query, const at::Tensor& key);

// Refuses bsz, num_heads, num_kv_heads, input_size or context_length beyond 32-bit integers (the
// kernels take them so); needs nothing but the sizes, so it runs before any allocation.
void check_sizes_fit_int32(const at::Tensor& query, const at::Tensor& key);

// What the caches of a matrix-engine operator hold: the query's element type, or 8-bit codes.
enum class cache_elements { query_type, byte_codes };

// Refuses query, key and value that are not 4-D or whose sizes disagree (check_qkv_sizes), and
// caches that do not hold `caches` elements: what a repack needs to read its rows.
void check_cache_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                          cache_elements caches);

// What the matrix-engine kernels rely on, as the front end establishes it, checked again for a
// caller that reaches an operator directly, so that no launch reads or writes past an operand:
// check_cache_operands, equal query and key lengths where `equal_lengths`, a mask [bsz, num_heads or 1, input_size, context_length] of the query's element
// type, an output of the query's sizes and element type, one device, and check_sizes_fit_int32.
// Returns the mask expanded over the query heads.
std::optional<at::Tensor> checked_mma_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                               std::optional<at::Tensor> mask, const at::Tensor& output,
                                               bool equal_lengths, cache_elements caches);

}  // namespace sdp_layout
