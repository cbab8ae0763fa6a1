/*
 * Checks and launches the in-place rotary embedding of query and key on an xpu device. Both public
 * functions go through rotary_inplaced with their own selector, which maps the run-time head size
 * and element type to a launcher compiled for that pair. The checks have to come before the
 * launch, because the kernel works on raw pointers and strides and checks nothing itself. The
 * launcher then submits one range that covers query heads and key heads together.
 */
#include "rope.h"

#include <cstdint>
#include <functional>
#include <stdexcept>

#include <ATen/MemoryOverlap.h>
#include <sycl/sycl.hpp>

#include "includes/utils.h"
#include "rope_kernel.h"

namespace {

using rotary_launcher = void (*)(const void*, const long*, void*, void*, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t, uint64_t, uint64_t, const c10::Device&);

// The kernels in rope_kernel.h must match this signature exactly. The kernel is passed as a
// template argument, so device code calls it directly; a SYCL kernel cannot call through a
// run-time function pointer.
template <typename IT>
using inplaced_kernel = void (*)(sycl::nd_item<3>, uint64_t, IT*, uint64_t, uint64_t, uint64_t,
                                 IT*, uint64_t, uint64_t, uint64_t, const int64_t*, uint64_t,
                                 uint64_t, const IT*);

// Both launcher families: one work-item per row, dimension 0 the batch, dimension 1 the head
// (query heads, then key heads), dimension 2 the position.
template <typename IT, inplaced_kernel<IT> KERNEL>
void launch_inplaced(const void* inv_freq, const long* position_ids, void* query, void* key,
                     uint64_t position_rows, uint64_t position_stride0, uint64_t query_stride0,
                     uint64_t query_stride1, uint64_t query_stride2, uint64_t key_stride0,
                     uint64_t key_stride1, uint64_t key_stride2, uint64_t bsz, uint64_t num_heads,
                     uint64_t num_kv_heads, uint64_t seq_len, const c10::Device& device,
                     const char* record_name) {
  // Query and key share one range: bsz 2, 8 query heads, 2 key heads and 16 positions give 2 * 10
  // * 16 = 320 work-items, and head index 8 is the first key head. The last dimension ends at the
  // query's seq_len, so further key positions stay unrotated.
  sycl::range<3> global{bsz, num_heads + num_kv_heads, seq_len};
  sycl::range<3> local{1, 1, 1};
  auto* q = static_cast<IT*>(query);
  auto* k = static_cast<IT*>(key);
  auto* freq = static_cast<const IT*>(inv_freq);
  auto* pos = reinterpret_cast<const int64_t*>(position_ids);
  // The inner lambda captures by value, as SYCL requires of a kernel, so pointers and strides
  // travel with it and do not depend on this stack frame.
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local),
                   [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
                     KERNEL(item, num_heads, q, query_stride0, query_stride1, query_stride2, k,
                            key_stride0, key_stride1, key_stride2, pos, position_rows,
                            position_stride0, freq);
                   });
  };
  utils::submit_kernel(cgf, device, record_name);
}

// Binds one element type and head size and hides the type behind void pointers, so that different
// instantiations fit the one rotary_launcher signature.
template <typename IT, int HD>
void rotary_half_inplaced_kernel(const void* inv_freq, const long* position_ids, void* query,
                                 void* key, uint64_t position_rows, uint64_t position_stride0,
                                 uint64_t query_stride0, uint64_t query_stride1,
                                 uint64_t query_stride2, uint64_t key_stride0,
                                 uint64_t key_stride1, uint64_t key_stride2, uint64_t bsz,
                                 uint64_t num_heads, uint64_t num_kv_heads, uint64_t seq_len,
                                 const c10::Device& device) {
  launch_inplaced<IT, &rope_kernels::rotary_half_inplaced_kernel<IT, HD>>(
      inv_freq, position_ids, query, key, position_rows, position_stride0, query_stride0,
      query_stride1, query_stride2, key_stride0, key_stride1, key_stride2, bsz, num_heads,
      num_kv_heads, seq_len, device, "rotary half");
}

template <typename IT, int HD>
void rotary_two_inplaced_kernel(const void* inv_freq, const long* position_ids, void* query,
                                void* key, uint64_t position_rows, uint64_t position_stride0,
                                uint64_t query_stride0, uint64_t query_stride1,
                                uint64_t query_stride2, uint64_t key_stride0,
                                uint64_t key_stride1, uint64_t key_stride2, uint64_t bsz,
                                uint64_t num_heads, uint64_t num_kv_heads, uint64_t seq_len,
                                const c10::Device& device) {
  launch_inplaced<IT, &rope_kernels::rotary_two_inplaced_kernel<IT, HD>>(
      inv_freq, position_ids, query, key, position_rows, position_stride0, query_stride0,
      query_stride1, query_stride2, key_stride0, key_stride1, key_stride2, bsz, num_heads,
      num_kv_heads, seq_len, device, "rotary every two");
}

constexpr const char* unsupported_dtype = "unsupported dtype, only fp32 and fp16 are supported";

template <int HD>
rotary_launcher half_launcher(at::ScalarType type) {
  if (type == at::kFloat) return &rotary_half_inplaced_kernel<float, HD>;
  // at::kHalf data is read on the device as sycl::half, the same 16-bit format. BFloat16 is also
  // 16 bits wide but splits them differently, and it ends in the throw.
  if (type == at::kHalf) return &rotary_half_inplaced_kernel<sycl::half, HD>;
  throw std::runtime_error(unsupported_dtype);
}

template <int HD>
rotary_launcher two_launcher(at::ScalarType type) {
  if (type == at::kFloat) return &rotary_two_inplaced_kernel<float, HD>;
  if (type == at::kHalf) return &rotary_two_inplaced_kernel<sycl::half, HD>;
  throw std::runtime_error(unsupported_dtype);
}

// The head size is tested before the element type.
rotary_launcher select_half_launcher(int64_t head_dim, at::ScalarType type) {
  // The head size sets the SIMD width, a compile-time constant, so the run-time value has to be
  // mapped to an instantiation; a size such as 48 has none and throws.
  switch (head_dim) {
    case 256: return half_launcher<256>(type);
    case 128: return half_launcher<128>(type);
    case 96: return half_launcher<96>(type);
    case 80: return half_launcher<80>(type);
    case 64: return half_launcher<64>(type);
    case 40: return half_launcher<40>(type);
    case 32: return half_launcher<32>(type);
    case 20: return half_launcher<20>(type);
    case 16: return half_launcher<16>(type);
    default:
      throw std::runtime_error(
          "unsupported head_dim, only 256, 128, 96, 80, 64, 40, 32, 20 and 16 are supported");
  }
}

// Covers fewer sizes than the half form: 256 or 80, for instance, is accepted there and throws
// here.
rotary_launcher select_two_launcher(int64_t head_dim, at::ScalarType type) {
  switch (head_dim) {
    case 128: return two_launcher<128>(type);
    case 96: return two_launcher<96>(type);
    case 64: return two_launcher<64>(type);
    default: throw std::runtime_error("unsupported head_dim, only 128, 96 and 64 are supported");
  }
}

// Layout checks of both operators, after the specified ones: the kernel addresses key rows for
// batches below bsz and positions below seq_len, reads seq_len position ids per batch and moves
// every row as head_dim contiguous elements.
void check_inplaced_layout(const at::Tensor& inv_freq, const at::Tensor& position_ids,
                           const at::Tensor& query, const at::Tensor& key, int64_t bsz,
                           int64_t seq_len, int64_t head_dim) {
  TORCH_CHECK(query.device() == key.device() && inv_freq.device() == key.device() &&
                  position_ids.device() == key.device(),
              "query.device() == key.device() && inv_freq.device() == key.device() && "
              "position_ids.device() == key.device()");
  // A query of lower rank has already failed at size(3) in the caller; this catches a query of
  // higher rank, or a key of rank 3, before its strides are used.
  TORCH_CHECK(query.dim() == 4 && key.dim() == 4, "query.dim() == 4 && key.dim() == 4");
  TORCH_CHECK(key.size(0) == bsz && key.size(2) >= seq_len && key.size(3) == head_dim,
              "key.size(0) == bsz && key.size(2) >= seq_len && key.size(3) == head_dim");
  // Two id rows for a batch of 4 are refused, because batch 2 would read past them; a single row
  // is shared by the whole batch.
  TORCH_CHECK(position_ids.dim() == 2 &&
                  (position_ids.size(0) == 1 || position_ids.size(0) >= bsz) &&
                  position_ids.size(1) >= seq_len,
              "position_ids.dim() == 2 && (position_ids.size(0) == 1 || position_ids.size(0) >= "
              "bsz) && position_ids.size(1) >= seq_len");
  // Rows are loaded as blocks of consecutive elements, so a view whose last dimension was
  // transposed is refused. A single position id per row is exempt, as its stride is not used.
  TORCH_CHECK(query.stride(3) == 1 && key.stride(3) == 1 &&
                  (position_ids.size(1) <= 1 || position_ids.stride(1) == 1),
              "query.stride(3) == 1 && key.stride(3) == 1 && (position_ids.size(1) <= 1 || "
              "position_ids.stride(1) == 1)");
}

// Checks, selection and launch shared by both forms; they differ only in the launcher table.
void rotary_inplaced(rotary_launcher (*select_launcher)(int64_t, at::ScalarType),
                     const at::Tensor& inv_freq, const at::Tensor& position_ids,
                     const at::Tensor& query, const at::Tensor& key) {
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t seq_len = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);

  TORCH_CHECK(inv_freq.device().is_xpu(), "inv_freq.device().is_xpu()");
  TORCH_CHECK(position_ids.device().is_xpu(), "position_ids.device().is_xpu()");
  TORCH_CHECK(inv_freq.scalar_type() == query.scalar_type() &&
                  inv_freq.scalar_type() == key.scalar_type(),
              "inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == "
              "key.scalar_type()");
  TORCH_CHECK(inv_freq.is_contiguous(), "inv_freq.is_contiguous()");
  // One frequency per pair: head_dim 64 needs 32.
  TORCH_CHECK(inv_freq.numel() == head_dim / 2, "inv_freq.numel() == head_dim / 2");

  // Runs before the layout checks, so an unsupported head size or type is reported first, as
  // std::runtime_error and not as the c10::Error of TORCH_CHECK.
  const rotary_launcher launch = select_launcher(head_dim, key.scalar_type());
  // The typed data_ptr also checks the element type: int32 ids raise here.
  const long* pos = position_ids.data_ptr<long>();
  check_inplaced_layout(inv_freq, position_ids, query, key, bsz, seq_len, head_dim);
  // Each rotated row is read and written by one work-item: no two rows may share memory.
  at::assert_no_internal_overlap(query);
  // A key expanded over its heads with stride 0 is refused here; otherwise several work-items
  // would rotate the same row.
  at::assert_no_internal_overlap(key);
  at::assert_no_overlap(query, key);
  // Nothing to rotate: queue nothing.
  if (bsz == 0 || seq_len == 0 || num_heads + num_kv_heads == 0) return;

  // Strides are in elements, as the kernel's pointer arithmetic needs. A row-major query [2, 8,
  // 16, 64] has strides 8192, 1024 and 64, so row (1, 2, 3) starts at 8192 + 2048 + 192 = 10432.
  launch(inv_freq.data_ptr(), pos, query.data_ptr(), key.data_ptr(), position_ids.size(0),
         position_ids.stride(0), query.stride(0), query.stride(1), query.stride(2),
         key.stride(0), key.stride(1), key.stride(2), bsz, num_heads, num_kv_heads, seq_len,
         key.device());
}

}  // namespace

// The tensors are passed by value, but a tensor is a handle to shared storage, so the caller sees
// the rotated rows.
void rotary_half_inplaced(at::Tensor inv_freq, at::Tensor position_ids, at::Tensor query,
                          at::Tensor key) {
  rotary_inplaced(&select_half_launcher, inv_freq, position_ids, query, key);
}

void rotary_two_inplaced(at::Tensor inv_freq, at::Tensor position_ids, at::Tensor query,
                         at::Tensor key) {
  rotary_inplaced(&select_two_launcher, inv_freq, position_ids, query, key);
}
