// sycl::device, its information descriptors and the per-device property table behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {

class device;

namespace info {
enum class device_type { cpu, gpu, accelerator, custom, automatic, host, all };
namespace device {
struct name {
  using return_type = std::string;
};
struct vendor {
  using return_type = std::string;
};
struct driver_version {
  using return_type = std::string;
};
struct max_work_group_size {
  using return_type = std::size_t;
};
struct max_compute_units {
  using return_type = std::uint32_t;
};
struct local_mem_size {
  using return_type = std::uint64_t;
};
struct sub_group_sizes {
  using return_type = std::vector<std::size_t>;
};
struct device_type {
  using return_type = info::device_type;
};
}  // namespace device
}  // namespace info

namespace ext {
namespace info {
namespace device {
struct gpu_eu_simd_width {
  using return_type = std::uint32_t;
};
struct device_id {
  using return_type = std::uint32_t;
};
}  // namespace device
}  // namespace info
}  // namespace ext

enum class aspect { cpu, gpu, accelerator, custom, emulated, host_debuggable, fp16, fp64, atomic64 };

namespace detail {

// What a device presents. The table is read afresh at every query, so a test can present any GPU
// model to the same process.
struct device_properties {
  std::string name;
  std::uint32_t eu_simd_width = 8;
  std::uint32_t device_id = 0x1a00;
  std::size_t max_work_group_size = 1024;
  // Bytes of local memory per work-group: local_accessors and shared local memory together.
  std::size_t local_mem_size = 128 * 1024;
  // The two extension queries (EU SIMD width, device id) throw instead of answering.
  bool fail_extension_queries = false;
};

constexpr int max_devices = 16;

// Index out of [0, max_devices) throws sycl::exception (errc::invalid).
void set_device_properties(int index, const device_properties& props);
device_properties get_device_properties(int index);
// Back to the defaults from the settings SYCLCPU_DEVICE_NAME, SYCLCPU_EU_SIMD_WIDTH,
// SYCLCPU_DEVICE_ID, SYCLCPU_MAX_WORK_GROUP_SIZE and SYCLCPU_LOCAL_MEM_SIZE.
void reset_device_properties(int index);

std::string device_name(int index);
std::size_t device_max_work_group_size(int index);
std::size_t device_local_mem_size(int index);
std::uint32_t device_eu_simd_width(int index);
std::uint32_t device_pci_id(int index);
std::uint32_t device_compute_units();

template <class P>
struct device_info;
template <>
struct device_info<info::device::name> {
  static std::string get(int i) { return device_name(i); }
};
template <>
struct device_info<info::device::vendor> {
  static std::string get(int) { return "kelpra syclcpu"; }
};
template <>
struct device_info<info::device::driver_version> {
  static std::string get(int) { return "1.0"; }
};
template <>
struct device_info<info::device::max_work_group_size> {
  static std::size_t get(int i) { return device_max_work_group_size(i); }
};
template <>
struct device_info<info::device::max_compute_units> {
  static std::uint32_t get(int) { return device_compute_units(); }
};
template <>
struct device_info<info::device::local_mem_size> {
  static std::uint64_t get(int i) { return device_local_mem_size(i); }
};
template <>
struct device_info<info::device::sub_group_sizes> {
  static std::vector<std::size_t> get(int) { return {8, 16, 32}; }
};
template <>
struct device_info<info::device::device_type> {
  static info::device_type get(int) { return info::device_type::gpu; }
};
template <>
struct device_info<ext::info::device::gpu_eu_simd_width> {
  static std::uint32_t get(int i) { return device_eu_simd_width(i); }
};
template <>
struct device_info<ext::info::device::device_id> {
  static std::uint32_t get(int i) { return device_pci_id(i); }
};

}  // namespace detail

class device {
 public:
  device() = default;
  // The device of the given index in the property table.
  explicit device(int index);
  // Device selectors pick device 0.
  template <class Selector,
            std::enable_if_t<std::is_invocable<const Selector&, const device&>::value, int> = 0>
  explicit device(const Selector&) {}

  template <class P>
  typename P::return_type get_info() const {
    return detail::device_info<P>::get(index_);
  }
  bool is_gpu() const { return true; }
  bool is_cpu() const { return false; }
  bool is_accelerator() const { return false; }
  bool has(aspect a) const { return a == aspect::gpu || a == aspect::fp16 || a == aspect::fp64 || a == aspect::atomic64; }

  friend bool operator==(const device& a, const device& b) { return a.index_ == b.index_; }
  friend bool operator!=(const device& a, const device& b) { return a.index_ != b.index_; }

  int index() const { return index_; }

 private:
  int index_ = 0;
};

inline int gpu_selector_v(const device&) { return 1; }
inline int default_selector_v(const device&) { return 1; }

namespace detail {
inline device make_device(int index) { return device(index); }
inline int device_index(const device& d) { return d.index(); }
}  // namespace detail

}  // namespace _V1
}  // namespace sycl
