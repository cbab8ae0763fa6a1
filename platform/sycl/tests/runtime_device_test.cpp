// Devices and the property table behind their queries.
#include <gtest/gtest.h>

#include <string>

#include <sycl/sycl.hpp>

namespace {

using sycl::detail::device_properties;

// Resets the entry at scope exit, also when an exception leaves the test, so an override does not
// leak into later tests that share the table.
struct restore_device {
  int index;
  ~restore_device() { sycl::detail::reset_device_properties(index); }
};

TEST(RuntimeDevice, DefaultsPresentTheMainMatrixEngineGpu) {
  const sycl::device d = sycl::queue().get_device();
  EXPECT_NE(d.get_info<sycl::info::device::name>().find("Corvo(TM) A"), std::string::npos);
  EXPECT_EQ(d.get_info<sycl::info::device::max_work_group_size>(), 1024u);
  EXPECT_EQ(d.get_info<sycl::ext::info::device::gpu_eu_simd_width>(), 8u);
  EXPECT_EQ(d.get_info<sycl::ext::info::device::device_id>(), 0x1a00u);
  EXPECT_TRUE(d.is_gpu());
}

TEST(RuntimeDevice, TableIsReadAtEveryQueryPerIndex) {
  restore_device restore{3};
  // The device is obtained before the table changes, so the queries below show that a live device
  // object follows the new values.
  sycl::queue q(sycl::device(3));
  const sycl::device d = q.get_device();
  // Starting from the current entry keeps the fields that the test does not set.
  device_properties p = sycl::detail::get_device_properties(3);
  p.name = "Lumen Graphics";
  p.eu_simd_width = 16;
  p.device_id = 0x7dd1;
  p.max_work_group_size = 256;
  sycl::detail::set_device_properties(3, p);
  EXPECT_EQ(d.get_info<sycl::info::device::name>(), "Lumen Graphics");
  EXPECT_EQ(d.get_info<sycl::ext::info::device::gpu_eu_simd_width>(), 16u);
  EXPECT_EQ(d.get_info<sycl::ext::info::device::device_id>(), 0x7dd1u);
  EXPECT_EQ(d.get_info<sycl::info::device::max_work_group_size>(), 256u);
  // Other devices keep their own values.
  EXPECT_EQ(sycl::device(0).get_info<sycl::ext::info::device::gpu_eu_simd_width>(), 8u);

  // Launches obey the device's maximum work-group size.
  try {
    // One group of 512 exceeds the limit of 256 just set. The later launch has the same 512
    // work-items in two groups of 256 and must pass.
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(512, 512), [=](sycl::nd_item<1>) {}); });
    ADD_FAILURE() << "512 work-items accepted on a device of 256";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::nd_range);
  }
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(512, 256), [=](sycl::nd_item<1>) {}); });
}

TEST(RuntimeDevice, FailingExtensionQueries) {
  restore_device restore{2};
  device_properties p = sycl::detail::get_device_properties(2);
  p.fail_extension_queries = true;
  sycl::detail::set_device_properties(2, p);
  const sycl::device d = sycl::detail::make_device(2);
  // The flag concerns the extension queries; the standard name query still has to answer.
  EXPECT_FALSE(d.get_info<sycl::info::device::name>().empty());
  // Each query gets its own try block, so the first one throwing does not skip the second.
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0)
        (void)d.get_info<sycl::ext::info::device::gpu_eu_simd_width>();
      else
        (void)d.get_info<sycl::ext::info::device::device_id>();
      ADD_FAILURE() << "query answered";
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::feature_not_supported);
    }
  }
}

TEST(RuntimeDevice, IndexOutOfRange) {
  // Valid indices end one below max_devices, so this is the first one refused.
  EXPECT_THROW(sycl::device(sycl::detail::max_devices), sycl::exception);
  EXPECT_THROW(sycl::detail::get_device_properties(-1), sycl::exception);
  EXPECT_NO_THROW(sycl::device(7));
}

}  // namespace
