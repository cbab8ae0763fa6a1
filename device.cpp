/*
 * Maps an xpu device to a GpuType, trying the device name first and the PCI device id when no name
 * pattern matches; a device matched by neither becomes GPU_OTHER.
 */
#include "device.h"

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

#include <cstdint>
#include <string>

namespace {

bool contains(const std::string& name, const char* text) { return name.find(text) != std::string::npos; }

}  // namespace

int get_gpu_type(const c10::Device& device) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  // Another registered device type would hand its stream to the xpu queue lookup.
  TORCH_CHECK(device.is_xpu(), "get_gpu_type: expected an xpu device, got ", device);
  sycl::queue& queue = xpu::get_queue_from_stream(impl->getStream(device));

  // Case-sensitive substring tests, first match decides.
  const std::string name = queue.get_device().get_info<sycl::info::device::name>();
  if (contains(name, "Halden GPU Max")) return GPU_HALDEN_MAX;
  if (contains(name, "Halden GPU Flex")) return GPU_FLEX;
  // Must be tested before the shorter pattern below, which also matches these names and would send
  // them to the SIMD width test.
  if (contains(name, "Corvo(TM) A")) return GPU_CORVO;
  if (contains(name, "Corvo(TM)")) {
    const std::uint32_t simd = queue.get_device().get_info<sycl::ext::info::device::gpu_eu_simd_width>();
    return simd == 8 ? GPU_SIMD8 : GPU_CORVO_OTHER;
  }
  if (contains(name, "Lumen")) return GPU_LUMEN;

  const std::uint32_t id = queue.get_device().get_info<sycl::ext::info::device::device_id>();
  // Bit 7 of the id is ignored, so 0x7D51 and 0x7DD1 both give GPU_BY_ID.
  if ((id & ~std::uint32_t{0x80}) == 0x7D51) return GPU_BY_ID;
  if (id == 0x7D41 || id == 0x7D67 || id == 0xB640) return GPU_SIMD8;
  return GPU_OTHER;
}
