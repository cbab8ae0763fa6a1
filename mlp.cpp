/*
 * Computes the gated activation in place on an XPU device, for fp32 and fp16. The public entry
 * checks layout, count, type and device, picks the element type and swaps misaligned operands for
 * aligned copies; the typed template then queues one work-item per 128 elements. When gate itself
 * was copied, the result is copied back, because the caller sees only gate's own storage.
 */
#include "mlp.h"

#include <sycl/ext/esimd.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <stdexcept>

#include "includes/utils.h"
#include "mlp_kernel.h"

namespace {

bool aligned16(const at::Tensor& t) { return reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0; }

at::Tensor aligned_copy(const at::Tensor& t) {
  at::Tensor copy = at::empty(t.sizes(), t.options());
  copy.copy_(t);
  return copy;
}

}  // namespace

// Whole blocks only, as the kernel has no tail path: 1024 elements make 8 work-items, while 1000
// leave 104 over and are refused.
template <typename IT, int BS>
void mlp_silu_mul_inplaced_kernel(void* gate, const void* up, int64_t nelem, at::Device device) {
  TORCH_CHECK(nelem % BS == 0, "nelem % BS == 0");
  IT* g = static_cast<IT*>(gate);
  const IT* u = static_cast<const IT*>(up);
  const sycl::nd_range<1> range(sycl::range<1>(static_cast<size_t>(nelem / BS)), sycl::range<1>(1));

  auto cgf = [&](sycl::handler& h) {
    h.parallel_for(range, [=](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
      kernels::mlp_silu_mul_inplaced_kernel<IT, BS>(item, g, u);
    });
  };
  utils::submit_kernel(cgf, device, "mlp silu_mul");
}

void mlp_silu_mul_inplaced(at::Tensor gate, at::Tensor up) {
  // The kernel walks both operands by one flat offset, so they need dense storage and equal
  // counts, though their shapes may differ.
  TORCH_CHECK(gate.is_contiguous() && up.is_contiguous(), "gate.is_contiguous() && up.is_contiguous()");
  TORCH_CHECK(gate.numel() == up.numel(), "gate.numel() == up.numel()");
  TORCH_CHECK(gate.scalar_type() == up.scalar_type(), "gate.scalar_type() == up.scalar_type()");

  // Only the type of element is used; its value is ignored.
  auto launch = [&](auto element) {
    using IT = decltype(element);
    constexpr int BS = 128;
    const int64_t nelem = gate.numel();
    // The kernel is queued on gate's device and reads up there.
    TORCH_CHECK(gate.device().is_xpu(), "gate.device().is_xpu()");
    TORCH_CHECK(up.device() == gate.device(), "up.device() == gate.device()");
    // The block accesses assume 16-byte-aligned data: a misaligned view is computed in an aligned copy
    // and written back.
    const at::Tensor u = aligned16(up) ? up : aligned_copy(up);
    if (aligned16(gate)) {
      mlp_silu_mul_inplaced_kernel<IT, BS>(gate.data_ptr(), u.data_ptr(), nelem, gate.device());
    } else {
      at::Tensor g = aligned_copy(gate);
      mlp_silu_mul_inplaced_kernel<IT, BS>(g.data_ptr(), u.data_ptr(), nelem, gate.device());
      gate.copy_(g);
    }
  };
  switch (gate.scalar_type()) {
    case at::kFloat:
      launch(float());
      break;
    case at::kHalf:
      launch(sycl::half());
      break;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
}
