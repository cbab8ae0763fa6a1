#pragma once

// What kelpra's operators use of the xpu device library: the SYCL queue behind a stream and the
// profiler hook for submitted kernels.

#include <c10/core/Stream.h>
#include <sycl/sycl.hpp>

#include <string>

namespace xpu {

// The queue of an xpu stream: one in-order queue per (device, stream id), created on first use
// and the same object on every later call. Refuses a stream of any other device type.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// Appends `name` to the profiler record log (see xpuhost::profiler_records).
void profiler_record(std::string name, sycl::event& event);

}  // namespace xpu
