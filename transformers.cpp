/*
 * Launches two in-place operations on XPU tensors: a repetition penalty on scores and a softmax
 * over the last dimension. Each entry point checks its tensors, asks a dispatch function for the
 * launcher of the element type, and gives it raw pointers, sizes and the device. The launcher
 * restores the element type, shapes an nd-range with one work-group of 32 work-items per row, and
 * submits the kernel. The penalty also needs a scratch tensor and, for some layouts, a temporary
 * copy of the scores.
 */
#include "transformers.h"

#include <ATen/MemoryOverlap.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <stdexcept>

#include "includes/utils.h"
#include "transformers_kernel.h"

// Void pointers give the fp32 and fp16 instantiations one common signature; IT must therefore
// match the tensor's dtype, which the dispatch function sees to.
template <typename IT, int GS>
void repetition_penalty_logits_process_inplaced_kernel(void* scores, void* penalised, const int64_t* input_ids,
                                                       int64_t scores_row_stride, int64_t penalised_row_stride,
                                                       int64_t ids_row_stride, int64_t vocab_size, float penalty,
                                                       int bsz, int num_ids, const c10::Device& device) {
  IT* s = static_cast<IT*>(scores);
  IT* p = static_cast<IT*>(penalised);
  // The local range spans a single row, so the kernel's barrier holds back every work-item that
  // handles ids of that row.
  const sycl::nd_range<2> range(sycl::range<2>(static_cast<size_t>(bsz), GS), sycl::range<2>(1, GS));
  auto cgf = [&](sycl::handler& h) {
    // Filled by position in the order of the struct's fields, which differs from the order of this
    // launcher's parameters.
    h.parallel_for(range, kernels::repetition_penalty_logits_process_inplaced_kernel<IT, GS>{
                              num_ids, input_ids, ids_row_stride, s, scores_row_stride, penalty, p,
                              penalised_row_stride, vocab_size});
  };
  utils::submit_kernel(cgf, device, "repetition penalty logits process");
}

repetition_penalty_launcher dispatch_repetition_penalty_logits_process_inplaced(c10::ScalarType type) {
  switch (type) {
    case at::kFloat:
      return repetition_penalty_logits_process_inplaced_kernel<float, 32>;
    case at::kHalf:
      return repetition_penalty_logits_process_inplaced_kernel<sycl::half, 32>;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}

void repetition_penalty_logits_process_inplaced(at::Tensor scores, at::Tensor input_ids, float penalty) {
  TORCH_CHECK(scores.dim() == 2 && input_ids.dim() == 2, "scores.dim() == 2 && input_ids.dim() == 2");
  TORCH_CHECK(input_ids.scalar_type() == at::kLong, "input_ids.scalar_type() == AT::Long");
  TORCH_CHECK(scores.device().is_xpu() && input_ids.device().is_xpu(),
              "scores.device().is_xpu() && input_ids.device().is_xpu()");
  // Row b of input_ids penalises row b of scores.
  TORCH_CHECK(scores.size(0) >= input_ids.size(0), "scores.size(0) >= input_ids.size(0)");

  // The batch size comes from the ids: with 2 rows of ids and 4 rows of scores, rows 2 and 3 stay
  // unchanged.
  const int bsz = static_cast<int>(input_ids.size(0));
  const int num_ids = static_cast<int>(input_ids.size(1));
  const repetition_penalty_launcher launch = dispatch_repetition_penalty_logits_process_inplaced(scores.scalar_type());
  // The kernel is queued on the scores' device and reads the ids there. Scores that overlap themselves
  // would be refused by the write-back below, after the launch: they are refused before it.
  TORCH_CHECK(input_ids.device() == scores.device(), "input_ids.device() == scores.device()");
  at::assert_no_internal_overlap(scores);
  // One scratch element per id position rather than per token, so repeated ids park their values
  // in separate places.
  at::Tensor penalised = at::empty({bsz, num_ids}, at::device(scores.device()).dtype(scores.scalar_type()));

  // The kernel takes elements within a row as adjacent and rows as disjoint; other layouts are computed in
  // a contiguous copy that is written back.
  const bool scores_direct = (scores.stride(1) == 1 || scores.size(1) <= 1) &&
                             (scores.size(0) <= 1 || scores.stride(0) >= scores.size(1));
  // A column slice with strides (200, 1) and 100 columns is used directly, its gaps being skipped
  // by the row stride. A transposed tensor with strides (1, 4) is copied.
  at::Tensor work = scores_direct ? scores : scores.contiguous();
  // The ids are only read, so any row stride will do, even 0 from an expanded row, and a copy
  // needs no write-back.
  const at::Tensor ids = (input_ids.stride(1) == 1 || num_ids <= 1) ? input_ids : input_ids.contiguous();
  launch(work.data_ptr(), penalised.data_ptr(), ids.data_ptr<int64_t>(), work.stride(0), penalised.stride(0),
         ids.stride(0), work.size(1), penalty, bsz, num_ids, scores.device());
  // Needed only when work is a separate copy; otherwise the kernel has written to the scores
  // themselves.
  if (!scores_direct) scores.copy_(work);
}

template <typename IT, int GS>
void attn_softmax_inplaced_kernel(void* data, int64_t groups, int64_t rows, int64_t row_length,
                                  const c10::Device& device) {
  IT* d = static_cast<IT*>(data);
  // Groups and rows stay separate dimensions because the kernel computes its row offset from both
  // indices.
  const sycl::nd_range<3> range(sycl::range<3>(static_cast<size_t>(groups), static_cast<size_t>(rows), GS),
                                sycl::range<3>(1, 1, GS));
  auto cgf = [&](sycl::handler& h) {
    // Two floats per work-item, 64 for GS = 32: the first half for maxima, the second for sums.
    // They are fp32 for fp16 data too.
    sycl::local_accessor<float, 1> slots(sycl::range<1>(2 * GS), h);
    h.parallel_for(range, kernels::attn_softmax_inplaced_kernel<IT, GS>{d, rows, row_length, slots});
  };
  utils::submit_kernel(cgf, device, "attention softmax in fp32 inplaced");
}

attn_softmax_launcher dispatch_attn_softmax_inplaced(c10::ScalarType type) {
  switch (type) {
    case at::kFloat:
      return attn_softmax_inplaced_kernel<float, 32>;
    case at::kHalf:
      return attn_softmax_inplaced_kernel<sycl::half, 32>;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}

void attn_softmax_inplaced(at::Tensor attn) {
  TORCH_CHECK(attn.dim() == 4 || attn.dim() == 3, "attn.dim() == 4 || attn.dim() == 3");
  TORCH_CHECK(attn.is_contiguous(), "attn.is_contiguous()");
  // Merges the leading dimensions: (2, 8, 16, 16) becomes (16, 16, 16), while a 3-D shape stays as
  // it is. The view shares storage, so the kernel's writes reach the caller's tensor.
  attn = attn.view({-1, attn.size(-2), attn.size(-1)});
  const attn_softmax_launcher launch = dispatch_attn_softmax_inplaced(attn.scalar_type());
  TORCH_CHECK(attn.device().is_xpu(), "attn.device().is_xpu()");
  // No strides are passed: the contiguity check above lets the kernel derive every row's offset
  // from the sizes.
  launch(attn.data_ptr(), attn.size(0), attn.size(1), attn.size(2), attn.device());
}
