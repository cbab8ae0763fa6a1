/*
 * Converts paired key and value tensors between fp16 or fp32 and the one-byte cache code, one
 * head-sized row at a time, on an xpu device. Each entry point validates the four tensors, turns
 * head size and float type into template arguments, brings the tensors into the row layout the
 * kernels need, queues one kernel over all rows, and copies results back where an output needed a
 * temporary. The results go into tensors the caller supplies. The validation has to come first,
 * since nothing written is rolled back.
 */
#include "kv.h"

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "includes/fp8_dispatch.h"
#include "includes/memory_overlap.h"
#include "includes/utils.h"
#include "kv_kernel.h"
#include "sdp/layout.h"

namespace {

// Each row moves as one block access, which takes its start as 16-byte aligned.
constexpr std::size_t row_alignment = 16;

// The result is either `t` itself or a temporary holding the required layout. copy_back tells the
// two apart by identity, so callers keep both the original and the conformed handle of an output.
at::Tensor conform(const at::Tensor& t) { return sdp_layout::conform_rows(t, row_alignment); }

void check_4d(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
              const at::Tensor& value_output) {
  // Rank comes before everything else because the callers go on to read size(0) to size(3), and
  // size(3) of a 3-d tensor would raise an indexing error instead of this check's own.
  sdp_layout::check_4d(key, "key");
  sdp_layout::check_4d(value, "value");
  sdp_layout::check_4d(key_output, "key_output");
  sdp_layout::check_4d(value_output, "value_output");
}

// Every tensor has the key's sizes.
void check_sizes(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                 const at::Tensor& value_output) {
  // Sizes must match exactly, with no broadcasting: against a key of [2, 32, 100, 128], a value of
  // [2, 32, 1, 128] is refused. The kernels rely on this, as a single index space addresses all
  // four tensors.
  const int64_t bsz = key.size(0);
  const int64_t num_heads = key.size(1);
  const int64_t seq_len = key.size(2);
  const int64_t head_dim = key.size(3);
  TORCH_CHECK(value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz,
              "value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz");
  TORCH_CHECK(value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads,
              "value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads");
  TORCH_CHECK(value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len,
              "value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len");
  TORCH_CHECK(value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim,
              "value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim");
}

// The tensor library's text for a written-to tensor that shares memory with another.
constexpr const char* shared_memory_text =
    "unsupported operation: some elements of the input tensor and the written-to tensor refer to a single "
    "memory location. Please clone() the tensor before performing the operation.";

// Every row is converted in one pass: an output that shares memory with the other output would have
// the value rows overwrite the key rows, one that shares memory with an input would overwrite rows
// not yet read. Several work-items would write one element of an output that overlaps itself; its
// copy back would refuse it, but only after the other output was written.
void check_no_shared_memory(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                            const at::Tensor& value_output) {
  at::assert_no_internal_overlap(key_output);
  at::assert_no_internal_overlap(value_output);
  using memory_overlap::share_memory;
  // The comparison is by bytes, not by address span, so two outputs that are the interleaved
  // halves of one combined cache pass as long as no byte belongs to both.
  TORCH_CHECK(!share_memory(key_output, value_output), shared_memory_text);
  // The inputs are not compared with each other: both are only read, so key and value may be the
  // same tensor.
  for (const at::Tensor* input : {&key, &value}) {
    TORCH_CHECK(!share_memory(key_output, *input) && !share_memory(value_output, *input), shared_memory_text);
  }
}

// The kernels write whole rows at their start: an output that does not have that layout gets
// the result through a conforming temporary.
void copy_back(at::Tensor& output, const at::Tensor& written) {
  if (!written.is_same(output)) output.copy_(written);
}

}  // namespace

// Strides count elements, not bytes. Only the outer three are passed, because the HD elements of a
// row are adjacent. A contiguous [2, 32, 100, 128] tensor gives 409600, 12800 and 128.
template <typename IT, int HD>
void quantize_key_value_kernel(const void* key, const void* value, uint8_t* key_output, uint8_t* value_output,
                               uint64_t key_s0, uint64_t key_s1, uint64_t key_s2, uint64_t value_s0,
                               uint64_t value_s1, uint64_t value_s2, uint64_t key_out_s0, uint64_t key_out_s1,
                               uint64_t key_out_s2, uint64_t value_out_s0, uint64_t value_out_s1,
                               uint64_t value_out_s2, uint64_t bsz, uint64_t num_heads, uint64_t seq_len,
                               const c10::Device& device) {
  // The float pointers arrive untyped because the tensor library's fp16 element is c10::Half while
  // IT is sycl::half; the cast reads the same bits under the kernel's type.
  const IT* k = static_cast<const IT*>(key);
  const IT* v = static_cast<const IT*>(value);
  // One work-item handles one key row and one value row: sizes 2, 32 and 100 give 6400 items.
  // Groups of one divide any global range, and the rows need no synchronization with each other.
  sycl::range<3> global{bsz, num_heads, seq_len};
  sycl::range<3> local{1, 1, 1};
  // The command group may capture by reference, since it is used up before submit_kernel returns.
  // The kernel inside must capture by value, because it can run after this function's locals are
  // gone.
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      kv_kernels::quantize_key_value_kernel<IT, HD>(k, key_s0, key_s1, key_s2, key_output, key_out_s0, key_out_s1,
                                                    key_out_s2, v, value_s0, value_s1, value_s2, value_output,
                                                    value_out_s0, value_out_s1, value_out_s2, it);
    });
  };
  // The returned event is dropped, so the call ends with the kernel queued, not necessarily
  // finished.
  utils::submit_kernel(cgf, device, "quantize kv cache");
}

// Decoding restores the middle of the encoder's truncated range, not the original number. With the
// functions of fp8_code.h, an fp16 key of 1.0 (0x3C00) becomes 120 - 48 = 72 and decodes to
// 0x3C40, which is 1.0625; encoding that again gives 72.
template <typename IT, int HD>
void dequantize_key_value_kernel(const uint8_t* key, const uint8_t* value, void* key_output, void* value_output,
                                 uint64_t key_s0, uint64_t key_s1, uint64_t key_s2, uint64_t value_s0,
                                 uint64_t value_s1, uint64_t value_s2, uint64_t key_out_s0, uint64_t key_out_s1,
                                 uint64_t key_out_s2, uint64_t value_out_s0, uint64_t value_out_s1,
                                 uint64_t value_out_s2, uint64_t bsz, uint64_t num_heads, uint64_t seq_len,
                                 const c10::Device& device) {
  IT* ko = static_cast<IT*>(key_output);
  IT* vo = static_cast<IT*>(value_output);
  sycl::range<3> global{bsz, num_heads, seq_len};
  sycl::range<3> local{1, 1, 1};
  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<3>(global, local), [=](sycl::nd_item<3> it) SYCL_ESIMD_KERNEL {
      kv_kernels::dequantize_key_value_kernel<IT, HD>(key, key_s0, key_s1, key_s2, ko, key_out_s0, key_out_s1,
                                                      key_out_s2, value, value_s0, value_s1, value_s2, vo,
                                                      value_out_s0, value_out_s1, value_out_s2, it);
    });
  };
  utils::submit_kernel(cgf, device, "dequantize kv cache");
}

// The tensors are passed as handles by value, yet they share storage with the caller's, so writes
// to the outputs are visible there.
void quantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output) {
  check_4d(key, value, key_output, value_output);
  const int64_t bsz = key.size(0);
  const int64_t num_heads = key.size(1);
  const int64_t seq_len = key.size(2);
  const int64_t head_dim = key.size(3);
  // A single IT serves both inputs, so their types must agree. Two equal but unsupported types
  // pass here and are refused by with_float_type.
  TORCH_CHECK(key.scalar_type() == value.scalar_type(),
              "key.scalar_type() == value.scalar_type()");
  check_sizes(key, value, key_output, value_output);
  sdp_layout::check_same_xpu_device(key, "key", {&value, &key_output, &value_output});

  // The nesting instantiates the body for four head sizes times two float types, and makes an
  // unsupported head size the error reported when the float type is unsupported too.
  fp8_dispatch::with_head_dim(head_dim, [&](auto hd) {
    fp8_dispatch::with_float_type(key.scalar_type(), [&](auto tag) {
      using IT = typename decltype(tag)::type;
      constexpr int HD = decltype(hd)::value;
      // The typed access refuses outputs that are not bytes before anything is queued.
      key_output.data_ptr<uint8_t>();
      value_output.data_ptr<uint8_t>();
      // This must look at the caller's tensors, before conform: a temporary has its own memory and
      // would hide an overlap that copy_back then writes into.
      check_no_shared_memory(key, value, key_output, value_output);
      const at::Tensor k = conform(key);
      const at::Tensor v = conform(value);
      at::Tensor ko = conform(key_output);
      at::Tensor vo = conform(value_output);
      // Strides come from the conformed tensors, since a temporary's can differ from the
      // original's.
      quantize_key_value_kernel<IT, HD>(k.data_ptr(), v.data_ptr(), ko.data_ptr<uint8_t>(), vo.data_ptr<uint8_t>(),
                                        k.stride(0), k.stride(1), k.stride(2), v.stride(0), v.stride(1), v.stride(2),
                                        ko.stride(0), ko.stride(1), ko.stride(2), vo.stride(0), vo.stride(1),
                                        vo.stride(2), bsz, num_heads, seq_len, key.device());
      copy_back(key_output, ko);
      copy_back(value_output, vo);
    });
  });
}

void dequantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output) {
  check_4d(key, value, key_output, value_output);
  const int64_t bsz = key.size(0);
  const int64_t num_heads = key.size(1);
  const int64_t seq_len = key.size(2);
  const int64_t head_dim = key.size(3);
  // The float type is taken from the outputs here, as the byte inputs do not tell which one is
  // wanted.
  TORCH_CHECK(key_output.scalar_type() == value_output.scalar_type(),
              "key_output.scalar_type() == value_output.scalar_type()");
  check_sizes(key, value, key_output, value_output);
  sdp_layout::check_same_xpu_device(key, "key", {&value, &key_output, &value_output});

  fp8_dispatch::with_head_dim(head_dim, [&](auto hd) {
    fp8_dispatch::with_float_type(key_output.scalar_type(), [&](auto tag) {
      using IT = typename decltype(tag)::type;
      constexpr int HD = decltype(hd)::value;
      // Called only for the type check: typed access raises unless the inputs hold bytes, and does
      // so before conform can start any copying.
      key.data_ptr<uint8_t>();
      value.data_ptr<uint8_t>();
      // Elements differ in width between inputs and outputs, which the byte-based comparison
      // allows for: an fp16 view over the byte cache's own storage is still detected.
      check_no_shared_memory(key, value, key_output, value_output);
      const at::Tensor k = conform(key);
      const at::Tensor v = conform(value);
      at::Tensor ko = conform(key_output);
      at::Tensor vo = conform(value_output);
      dequantize_key_value_kernel<IT, HD>(k.data_ptr<uint8_t>(), v.data_ptr<uint8_t>(), ko.data_ptr(), vo.data_ptr(),
                                          k.stride(0), k.stride(1), k.stride(2), v.stride(0), v.stride(1),
                                          v.stride(2), ko.stride(0), ko.stride(1), ko.stride(2), vo.stride(0),
                                          vo.stride(1), vo.stride(2), bsz, num_heads, seq_len, key.device());
      // Both copies follow the kernel's submission, so a temporary is read only after the work
      // that fills it has been queued.
      copy_back(key_output, ko);
      copy_back(value_output, vo);
    });
  });
}
