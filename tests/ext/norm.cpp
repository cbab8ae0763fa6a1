// Internals of the fused norms for the tests: the launch choices, the index-width test, the residual entry
// points that the module does not register, and a launch of the kernel with residual rows.

#include "tests/ext/registry.h"

#include "add_norm_fusion.h"
#include "add_norm_fusion_kernel.h"
#include "includes/utils.h"

#include <ATen/Dispatch.h>

#include <cstdint>
#include <vector>

namespace {

using residual_entry = at::Tensor (*)(const at::Tensor&, const at::Tensor&, const at::Tensor&, c10::ArrayRef<long>,
                                      const c10::optional<at::Tensor>&, const c10::optional<at::Tensor>&, double);

// Residuals may be None from Python: they reach the entry point as undefined tensors.
template <residual_entry F>
at::Tensor call_residual_entry(const c10::optional<at::Tensor>& a, const c10::optional<at::Tensor>& b,
                               const at::Tensor& input, std::vector<long> shape, const c10::optional<at::Tensor>& w,
                               const c10::optional<at::Tensor>& bias, double eps) {
  // An absent residual becomes a default-constructed tensor, whose defined() is false. The shape
  // is passed as a view of the by-value vector, which lives until F returns.
  return F(a.value_or(at::Tensor()), b.value_or(at::Tensor()), input, shape, w, bias, eps);
}

// Normalises the rows of a contiguous 2-D input after adding the residual rows, without weight or bias,
// at vector width 1 and the chosen index width.
at::Tensor fused_norm_with_residuals(const at::Tensor& input, const c10::optional<at::Tensor>& residual_a,
                                     const c10::optional<at::Tensor>& residual_b, bool is_rms, bool index64,
                                     double eps) {
  // The kernel receives one pointer and a row length but no strides, so row i must start at
  // element i * row_length.
  TORCH_CHECK(input.dim() == 2 && input.is_contiguous(), "a contiguous 2-D input");
  // Named tensors keep any contiguous copy alive while its raw pointer is passed to the kernel.
  const at::Tensor a = residual_a.has_value() ? residual_a->contiguous() : at::Tensor();
  const at::Tensor b = residual_b.has_value() ? residual_b->contiguous() : at::Tensor();
  at::Tensor output = at::empty_like(input);
  const int rows = static_cast<int>(input.size(0));
  const int row_length = static_cast<int>(input.size(1));
  const c10::Device device = input.device();
  // Besides half and bfloat16 the macro covers float and double, and raises for other types. It
  // binds scalar_t to the C++ type of the input.
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, input.scalar_type(), "fused_norm_with_residuals", [&] {
    using T = scalar_t;
    const T* x = input.data_ptr<T>();
    // A null pointer tells the kernel that this residual is absent. The typed data_ptr raises when
    // the dtype differs from T, so residuals must have the dtype of the input.
    const T* ra = a.defined() ? a.data_ptr<T>() : nullptr;
    const T* rb = b.defined() ? b.data_ptr<T>() : nullptr;
    T* y = output.data_ptr<T>();
    const float kernel_eps = fused_norm::kernel_eps(eps, input.scalar_type());
    // The device maximum is first reduced to a usable size, then fitted to the row length for
    // vector width 1.
    const size_t wg = fused_norm::work_group_size(
        fused_norm::usable_work_group_size(fused_norm::max_work_group_size(device)), 1, row_length);
    // One slot of local memory for each 32 work-items: a work-group of 256 gives 8 slots in each
    // accessor below.
    const size_t sub_groups = wg / 32;
    // One work-group per row: 10 rows with a work-group of 128 make 1280 work-items.
    const sycl::nd_range<1> range(sycl::range<1>(static_cast<size_t>(rows) * wg), sycl::range<1>(wg));
    // Only the types of the two arguments matter: rms carries a compile-time bool and index the
    // kernel's index type, so each call below instantiates a different kernel.
    auto launch = [&](auto rms, auto index) {
      using kernel_t = kernels::fused_norm_kernel<T, T, T, decltype(index), 1, decltype(rms)::value>;
      using acc_t = typename kernel_t::acc_t;
      utils::submit_kernel(
          [&](sycl::handler& h) {
            // Local accessors must be created from the handler of the launch that uses them, hence
            // inside the command group.
            sycl::local_accessor<acc_t, 1> local_mean(sycl::range<1>(sub_groups), h);
            sycl::local_accessor<acc_t, 1> local_rstd(sycl::range<1>(sub_groups), h);
            // The fields are filled by position. The two null pointers after kernel_eps stand for
            // the missing weight and bias.
            h.parallel_for(range, kernel_t{row_length, wg, x, ra, rb, sub_groups, local_mean, local_rstd, kernel_eps,
                                           nullptr, nullptr, y});
          },
          device, "fused norm");
    };
    if (is_rms) {
      // The literal's suffix picks the index type, unsigned long or unsigned int; its value 0 is
      // not used.
      index64 ? launch(std::true_type(), 0ul) : launch(std::true_type(), 0u);
    } else {
      index64 ? launch(std::false_type(), 0ul) : launch(std::false_type(), 0u);
    }
  });
  return output;
}

// Addresses come from Python as plain integers, so a test can choose any alignment without
// allocating memory. They are only turned into pointer values here and never read through.
int vec_size(int64_t row_length, size_t work_group_size, size_t element_size, std::vector<uintptr_t> addresses) {
  std::vector<const void*> pointers;
  for (uintptr_t a : addresses) pointers.push_back(reinterpret_cast<const void*>(a));
  return fused_norm::vec_size(row_length, work_group_size, element_size, pointers);
}

}  // namespace

KELPRA_TESTING_FUNCTIONS(norm) {
  m.def("fused_norm_vec_size", &vec_size);
  m.def("fused_norm_usable_work_group_size", &fused_norm::usable_work_group_size);
  m.def("fused_norm_work_group_size", &fused_norm::work_group_size);
  // The tensor serves only to name a dtype, which spares the tests a binding for the scalar type.
  m.def("fused_norm_kernel_eps",
        [](double eps, const at::Tensor& like) { return fused_norm::kernel_eps(eps, like.scalar_type()); });
  m.def("can_use_32bit_index_math", &canUse32BitIndexMath);
  // The entry point is a template argument, so each binding gets its own wrapper that accepts None
  // for either residual.
  m.def("add_add_layer_norm", &call_residual_entry<&add_add_layer_norm>);
  m.def("add_layer_norm", &call_residual_entry<&add_layer_norm>);
  m.def("add_add_rms_norm", &call_residual_entry<&add_add_rms_norm>);
  m.def("add_rms_norm", &call_residual_entry<&add_rms_norm>);
  m.def("fused_norm_with_residuals", &fused_norm_with_residuals);
}
