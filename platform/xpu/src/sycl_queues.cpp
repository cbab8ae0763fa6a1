// One in-order SYCL queue per (xpu device, stream id), and the profiler hook.

#include "profiler_log.h"
#include "xpu/host.h"
#include "xpu/xpu.h"

#include <c10/util/Exception.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace {

thread_local c10::Stream last_stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU), 0);

}  // namespace

namespace xpuhost {

c10::Stream last_queue_stream() { return last_stream; }

}  // namespace xpuhost

namespace xpu {

sycl::queue& get_queue_from_stream(c10::Stream stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU,
              "xpu::get_queue_from_stream: expected a stream of an xpu device, got a stream of ", stream.device());
  const c10::DeviceIndex index = stream.device_index();
  xpuhost::check_device_index(index);
  TORCH_CHECK(stream.id() >= 0, "xpu::get_queue_from_stream: invalid xpu stream id ", stream.id());

  static std::mutex mutex;
  // Queues live as long as the process; references handed out stay valid.
  static auto* queues = new std::map<std::pair<int, c10::StreamId>, std::unique_ptr<sycl::queue>>();
  std::lock_guard<std::mutex> lock(mutex);
  last_stream = stream;
  auto& slot = (*queues)[{static_cast<int>(index), stream.id()}];
  if (!slot) slot = std::make_unique<sycl::queue>(sycl::device(static_cast<int>(index)));
  return *slot;
}

void profiler_record(std::string name, sycl::event& event) {
  (void)event;
  xpuhost::append_profiler_record(std::move(name));
}

}  // namespace xpu
