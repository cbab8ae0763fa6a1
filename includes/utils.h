#pragma once

#include <c10/core/Device.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>
#include <xpu/xpu.h>

#include <functional>
#include <string>

namespace utils {

// The one way a kernel is launched: submits the command group on the queue of the current
// stream of `device` (that device's stream, not the current device's) and records the event
// under the kernel family's `name`. Internal linkage: every source that launches kernels has
// its own copy. Nothing is cached; stream and queue are looked up on every call.
static sycl::event submit_kernel(std::function<void(sycl::handler&)> cgf, const c10::Device& device,
                                 const char* name) {
  const c10::impl::DeviceGuardImplInterface* impl = c10::impl::getDeviceGuardImpl(device.type());
  // Another registered device type would hand its stream to the xpu queue lookup.
  TORCH_CHECK(device.is_xpu(), "submit_kernel: expected an xpu device, got ", device);
  const c10::Stream stream = impl->getStream(device);
  sycl::queue& queue = xpu::get_queue_from_stream(stream);
  sycl::event event;
  {
    // The runtime has copied the kernel's captures once submit returns; the command group
    // (and whatever its closure holds) is released before the record is made.
    std::function<void(sycl::handler&)> group = std::move(cgf);
    event = queue.submit(group);
  }
  xpu::profiler_record(std::string(name), event);
  return event;
}

}  // namespace utils
