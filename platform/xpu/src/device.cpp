// Device state (count, current device, current stream per device) and the device guard that
// PyTorch asks for them.

#include "xpu/host.h"

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>

namespace xpuhost {
namespace {

// Holds the device count, the current device and each device's current stream in one process-wide
// State, and serves them both to xpuhost's callers and to PyTorch through XpuGuardImpl. The
// throwing functions validate an index before touching the state, while the guard's noexcept ones
// test the range themselves and leave the state alone if it fails. The guard's event and stream
// operations have nothing to wait for, because submitted work has already finished.
int initial_device_count() {
  const char* env = std::getenv("XPUHOST_DEVICE_COUNT");
  // A variable that is set but empty counts as unset; parsed, it would give 0 and be refused.
  if (env == nullptr || *env == '\0') return 2;
  char* end = nullptr;
  const long n = std::strtol(env, &end, 10);
  // The end test refuses trailing text such as "4x", and the range test also catches overflow,
  // since strtol then returns the largest or smallest long.
  TORCH_CHECK(*end == '\0' && n >= 1 && n <= max_devices, "XPUHOST_DEVICE_COUNT must be an integer in [1, ",
              max_devices, "], got '", env, "'");
  return static_cast<int>(n);
}

// Process-wide, not per thread: the device runs work synchronously, and a single Python thread
// drives it in this project.
struct State {
  int count = initial_device_count();
  std::atomic<int> current{0};
  // Sized for the upper bound rather than the actual count, so an index that passes
  // check_device_index fits. Value initialisation starts each device on stream 0.
  std::array<std::atomic<c10::StreamId>, max_devices> streams{};
};

// Built on the first call, so code that runs during static initialisation can already use it. The
// count stays fixed from then on.
State& state() {
  static State s;
  return s;
}

}  // namespace

int device_count() { return state().count; }

void check_device_index(c10::DeviceIndex index) {
  // The index is cast for the message because DeviceIndex is an 8-bit integer, which a stream
  // would print as a character.
  TORCH_CHECK(index >= 0 && index < device_count(), "xpu device index ", static_cast<int>(index),
              " is out of range: there are ", device_count(), " xpu devices");
}

c10::DeviceIndex current_device() { return static_cast<c10::DeviceIndex>(state().current.load()); }

void set_current_device(c10::DeviceIndex index) {
  check_device_index(index);
  state().current = index;
}

c10::StreamId current_stream_id(c10::DeviceIndex index) {
  check_device_index(index);
  return state().streams[index].load();
}

void set_current_stream_id(c10::DeviceIndex index, c10::StreamId id) {
  check_device_index(index);
  TORCH_CHECK(id >= 0, "xpu stream ids are non-negative, got ", id);
  state().streams[index] = id;
}

c10::Stream current_stream(c10::DeviceIndex index) {
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, index), current_stream_id(index));
}

namespace {

// A device without an index means the current one: with device 1 current, "xpu" resolves to 1 and
// "xpu:0" to 0.
c10::DeviceIndex resolve(const c10::Device& d) { return d.has_index() ? d.index() : current_device(); }

struct XpuGuardImpl final : public c10::impl::DeviceGuardImplInterface {
  c10::DeviceType type() const override { return c10::DeviceType::XPU; }

  c10::Device exchangeDevice(c10::Device d) const override {
    // Read before the switch, as the caller needs the old device to restore it. If setDevice
    // refuses d, the current device is unchanged.
    const c10::Device old = getDevice();
    setDevice(d);
    return old;
  }
  c10::Device getDevice() const override { return c10::Device(c10::DeviceType::XPU, current_device()); }
  void setDevice(c10::Device d) const override {
    TORCH_CHECK(d.is_xpu(), "expected an xpu device, got ", d);
    set_current_device(resolve(d));
  }
  void uncheckedSetDevice(c10::Device d) const noexcept override {
    const auto i = resolve(d);
    // PyTorch's guards restore the device from destructors, where a throw would end the process,
    // so a bad index is ignored here.
    if (i >= 0 && i < device_count()) state().current = i;
  }

  // An index out of range keeps its index (with the default stream id), so the queue lookup
  // refuses it rather than quietly using another device.
  c10::Stream getStream(c10::Device d) const noexcept override {
    const auto i = resolve(d);
    const c10::StreamId id = i >= 0 && i < device_count() ? state().streams[i].load() : 0;
    return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, i), id);
  }
  c10::Stream getDefaultStream(c10::Device d) const override {
    const auto i = resolve(d);
    // Unlike getStream this may throw, so a bad index is refused at once.
    check_device_index(i);
    return c10::Stream(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::XPU, i));
  }
  // There is no pool, and the priority flag has no effect: callers share the default stream of the
  // device.
  c10::Stream getStreamFromGlobalPool(c10::Device d, bool) const override { return getDefaultStream(d); }
  c10::Stream exchangeStream(c10::Stream s) const noexcept override {
    // The old stream is that of the device s belongs to, which need not be the current device, and
    // the current device does not change. An invalid index or id leaves the state as it was.
    const c10::Stream old = getStream(s.device());
    const auto i = s.device_index();
    if (i >= 0 && i < device_count() && s.id() >= 0) state().streams[i] = s.id();
    return old;
  }

  // Work is complete when submit returns, so events are always reached and streams idle.
  void record(void** event, const c10::Stream&, const c10::DeviceIndex, const c10::EventFlag) const override {
    // The int is only a token that makes the handle non-null. Recording again reuses it, so there
    // is one allocation for destroyEvent to free.
    if (*event == nullptr) *event = new int(0);
  }
  void destroyEvent(void* event, const c10::DeviceIndex) const noexcept override { delete static_cast<int*>(event); }
  void block(void*, const c10::Stream&) const override {}
  bool queryEvent(void*) const override { return true; }
  bool queryStream(const c10::Stream&) const override { return true; }
  void synchronizeStream(const c10::Stream&) const override {}

  c10::DeviceIndex deviceCount() const noexcept override { return static_cast<c10::DeviceIndex>(device_count()); }
};

// Registers the guard when the library loads; PyTorch finds it by device type.
C10_REGISTER_GUARD_IMPL(XPU, XpuGuardImpl);

}  // namespace
}  // namespace xpuhost
