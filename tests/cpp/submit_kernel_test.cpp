// utils::submit_kernel and get_gpu_type from C++.

#include "device.h"
#include "includes/utils.h"

#include <xpu/host.h>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

namespace {

const c10::Device xpu0(c10::DeviceType::XPU, 0);

void write_value(std::int64_t* target, std::int64_t value, const c10::Device& device, const char* name) {
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(sycl::range<1>(4), sycl::range<1>(4)), [=](sycl::nd_item<1> it) {
          // All four work-items run the kernel, but only item 0 stores, so there is a single
          // write. The pointer is captured by value and must be usable on the device.
          if (it.get_global_linear_id() == 0) *target = value;
        });
      },
      device, name);
}

TEST(SubmitKernel, RunsInOrderAndRecordsEachLaunch) {
  at::Tensor out = at::zeros({2}, at::TensorOptions().dtype(at::kLong).device(xpu0));
  xpuhost::clear_profiler_records();
  write_value(out.data_ptr<std::int64_t>(), 7, out.device(), "first family");
  write_value(out.data_ptr<std::int64_t>() + 1, 8, out.device(), "second family");
  // Overwrites the first launch's 7 with no wait in between, so reading 9 below depends on
  // launches running in submission order. The reused name must appear twice in the records.
  write_value(out.data_ptr<std::int64_t>(), 9, out.device(), "first family");
  EXPECT_TRUE(at::equal(out.cpu(), at::tensor({9, 8}, at::kLong)));
  EXPECT_EQ(xpuhost::profiler_records(),
            (std::vector<std::string>{"first family", "second family", "first family"}));
}

TEST(SubmitKernel, RefusesOtherDevicesBeforeSubmitting) {
  std::int64_t value = 0;
  xpuhost::clear_profiler_records();
  // The target is a host stack variable; the throw has to come before any launch, which the
  // unchanged value and empty records confirm.
  EXPECT_THROW(write_value(&value, 1, c10::Device(c10::DeviceType::CPU), "cpu"), c10::Error);
  EXPECT_THROW(write_value(&value, 1, c10::Device(c10::DeviceType::Vulkan, 0), "vulkan"), c10::Error);
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(xpuhost::profiler_records().empty());
}

TEST(GpuType, DefaultDeviceIsCorvoA) { EXPECT_EQ(get_gpu_type(xpu0), GPU_CORVO); }

}  // namespace
