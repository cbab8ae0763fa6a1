// xpuhost from C++, without Python: the device guard, tensors on xpu and the stream queues.

#include "xpu/host.h"
#include "xpu/xpu.h"

#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <gtest/gtest.h>

namespace {

const c10::Device xpu0(c10::DeviceType::XPU, 0);
const c10::Device xpu1(c10::DeviceType::XPU, 1);

TEST(XpuHost, GuardCountsTwoDevicesWithPerDeviceStreams) {
  const auto* impl = c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  EXPECT_EQ(impl->deviceCount(), 2);
  xpuhost::set_current_stream_id(1, 9);
  EXPECT_EQ(impl->getStream(xpu1).id(), 9);
  EXPECT_EQ(impl->getStream(xpu0).id(), 0);
  // Puts stream 0 back, because the setting could otherwise carry over to later tests.
  xpuhost::set_current_stream_id(1, 0);
  // With two devices the valid indices are 0 and 1, so 2 is the first one past the end.
  EXPECT_THROW(xpuhost::set_current_device(2), c10::Error);
}

TEST(XpuHost, TensorsLiveOnXpuAndRunCpuKernels) {
  at::Tensor x = at::arange(6, at::TensorOptions().dtype(at::kFloat)).to(xpu1);
  EXPECT_EQ(x.device(), xpu1);
  at::Tensor y = (x * 2).view({2, 3});
  EXPECT_EQ(y.device(), xpu1);
  // Both sides should hold 0, 2, 4, 6, 8, 10 as two rows of three; the right one is computed
  // without the xpu.
  EXPECT_TRUE(at::equal(y.cpu(), at::arange(6, at::kFloat).mul(2).view({2, 3})));
  // Five floats take 20 bytes, yet the address has to be a multiple of 64.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at::empty({5}, at::TensorOptions().device(xpu0)).data_ptr()) % 64, 0u);
}

TEST(XpuHost, OneQueuePerStream) {
  const c10::Stream s00(c10::Stream::UNSAFE, xpu0, 0), s01(c10::Stream::UNSAFE, xpu0, 1),
      s10(c10::Stream::UNSAFE, xpu1, 0);
  sycl::queue& q = xpu::get_queue_from_stream(s00);
  EXPECT_EQ(&q, &xpu::get_queue_from_stream(s00));
  EXPECT_NE(&q, &xpu::get_queue_from_stream(s01));
  // Same stream id as s00 but another device: the queue key is the pair, not the id alone.
  EXPECT_NE(&q, &xpu::get_queue_from_stream(s10));
  EXPECT_EQ(xpu::get_queue_from_stream(s10).get_device().index(), 1);
}

TEST(XpuHost, RefusesStreamsOfOtherDevices) {
  const c10::Stream cpu(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::CPU));
  EXPECT_THROW(xpu::get_queue_from_stream(cpu), c10::Error);
  // The device type is right here, so it is the index check that refuses device 5.
  const c10::Stream far(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, 5), 0);
  EXPECT_THROW(xpu::get_queue_from_stream(far), c10::Error);
}

TEST(XpuHost, ProfilerRecordsInOrder) {
  // The log is shared by the whole process, so records left by earlier code would break the exact
  // comparison below.
  xpuhost::clear_profiler_records();
  sycl::event e;
  xpu::profiler_record("one", e);
  xpu::profiler_record("two", e);
  EXPECT_EQ(xpuhost::profiler_records(), (std::vector<std::string>{"one", "two"}));
  xpuhost::clear_profiler_records();
}

}  // namespace
