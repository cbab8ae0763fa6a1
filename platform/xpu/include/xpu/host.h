#pragma once

// xpuhost's own control surface: device count, current device and streams, the profiler record
// log and the poison setting. The Python module `xpuhost` and the tests use it.

#include <c10/core/Device.h>
#include <c10/core/Stream.h>

#include <cstddef>
#include <string>
#include <vector>

namespace xpuhost {

// Upper bound on the device count (the SYCL stand-in keeps a property table of this many).
constexpr int max_devices = 8;

// 2 unless XPUHOST_DEVICE_COUNT (1..max_devices) says otherwise, read once at load.
int device_count();

c10::DeviceIndex current_device();
void set_current_device(c10::DeviceIndex index);

// Stream ids are non-negative; 0 is each device's default stream and the initial current one.
c10::StreamId current_stream_id(c10::DeviceIndex index);
void set_current_stream_id(c10::DeviceIndex index, c10::StreamId id);
c10::Stream current_stream(c10::DeviceIndex index);

// Refuses an index outside [0, device_count()).
void check_device_index(c10::DeviceIndex index);

// Fresh memory is filled with 0xFF (NaN in every float type) while XPUHOST_POISON=1; the
// setting is read at every allocation.
bool poison_enabled();
constexpr std::size_t alignment = 64;

// The stream of the most recent xpu::get_queue_from_stream call on this thread (device index -1
// before the first), so tests can see which queue a launch went to.
c10::Stream last_queue_stream();

std::vector<std::string> profiler_records();
void clear_profiler_records();

}  // namespace xpuhost
