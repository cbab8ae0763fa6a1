// The per-device property table and the error category.
#include <cstdlib>
#include <mutex>
#include <string>

#include <sycl/detail/runtime.hpp>
#include <sycl/device.hpp>
#include <sycl/exception.hpp>

namespace sycl {
// Keeps one set of reported properties per device index and turns error codes into text. The table
// is built on first use from environment variables with built-in fallbacks, and entries can later
// be replaced or reset. Accessors check the index first, then lock the table's single mutex and
// copy out what they need, so no reference to an entry escapes the lock.
inline namespace _V1 {

namespace {

class sycl_error_category : public std::error_category {
 public:
  const char* name() const noexcept override { return "sycl"; }
  // The switch has no default, so compilers can warn when an enumerator lacks a text. Other values
  // fall through to the final return.
  std::string message(int code) const override {
    switch (static_cast<errc>(code)) {
      case errc::success: return "success";
      case errc::runtime: return "runtime error";
      case errc::kernel: return "kernel error";
      case errc::accessor: return "accessor error";
      case errc::nd_range: return "nd-range error";
      case errc::event: return "event error";
      case errc::kernel_argument: return "kernel argument error";
      case errc::build: return "build error";
      case errc::invalid: return "invalid object";
      case errc::memory_allocation: return "memory allocation error";
      case errc::platform: return "platform error";
      case errc::profiling: return "profiling error";
      case errc::feature_not_supported: return "feature not supported";
      case errc::kernel_not_supported: return "kernel not supported";
      case errc::backend_mismatch: return "backend mismatch";
    }
    return "unknown sycl error";
  }
};

}  // namespace

const std::error_category& sycl_category() noexcept {
  // One object for the whole program: error categories are compared by address, so a second
  // instance would make equal codes differ.
  static const sycl_error_category c;
  return c;
}

namespace detail {
namespace {

// Falls back when the variable is unset, empty or doesn't start with a number. Base 0 accepts
// prefixes, so 0x10 is 16 and 010 is 8. Trailing text is ignored: 12abc gives 12.
unsigned long env_number(const char* name, unsigned long fallback) {
  const char* s = std::getenv(name);
  if (!s || !*s) return fallback;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 0);
  return end == s ? fallback : v;
}

// Reads the environment on each call, so a later reset picks up variables changed since the table
// was built.
device_properties default_properties() {
  device_properties p;
  const char* name = std::getenv("SYCLCPU_DEVICE_NAME");
  p.name = name && *name ? name : "Corvo(TM) A Graphics";
  p.eu_simd_width = static_cast<std::uint32_t>(env_number("SYCLCPU_EU_SIMD_WIDTH", 8));
  p.device_id = static_cast<std::uint32_t>(env_number("SYCLCPU_DEVICE_ID", 0x1a00));
  p.max_work_group_size = env_number("SYCLCPU_MAX_WORK_GROUP_SIZE", 1024);
  p.local_mem_size = env_number("SYCLCPU_LOCAL_MEM_SIZE", 128 * 1024);
  return p;
}

// The mutex guards all entries of props.
struct property_table {
  std::mutex mu;
  device_properties props[max_devices];
  property_table() {
    // Computed once and copied, so the devices start out identical.
    const device_properties d = default_properties();
    for (device_properties& p : props) p = d;
  }
};

property_table& table() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls build one
  // table.
  static property_table* t = new property_table();  // outlives every static user
  return *t;
}

// Runs before the table is touched, so a bad index throws without taking the lock. Valid indexes
// are 0 to max_devices - 1.
void check_index(int index) {
  if (index < 0 || index >= max_devices)
    throw sycl::exception(errc::invalid, "device index " + std::to_string(index) + " out of range [0, " +
                                             std::to_string(max_devices) + ")");
}

// noreturn tells the compiler that control does not come back to the query functions after this
// call.
[[noreturn]] void unsupported_query(const char* query) {
  throw sycl::exception(errc::feature_not_supported,
                        std::string("the device does not support the ") + query + " query");
}

}  // namespace

// Replaces the whole entry; to change one field, start from get_device_properties and write the
// result back. Another thread's update between those two calls would be lost.
void set_device_properties(int index, const device_properties& props) {
  check_index(index);
  property_table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.props[index] = props;
}

// Returns a copy, which stays consistent after the lock is released even if the entry is replaced.
device_properties get_device_properties(int index) {
  check_index(index);
  property_table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.props[index];
}

// The defaults are computed before set_device_properties takes the lock, so the environment is not
// read while holding it.
void reset_device_properties(int index) { set_device_properties(index, default_properties()); }

std::string device_name(int index) { return get_device_properties(index).name; }

// Reads the one field under the lock and so avoids copying the name string.
std::size_t device_max_work_group_size(int index) {
  check_index(index);
  property_table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.props[index].max_work_group_size;
}

// What every launch reads, in one look without copying the name.
void device_launch_limits(int index, std::size_t* max_work_group_size, std::size_t* local_mem_size) {
  // One lock covers both reads, so the two limits come from the same property set even if another
  // thread replaces it.
  check_index(index);
  property_table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  *max_work_group_size = t.props[index].max_work_group_size;
  *local_mem_size = t.props[index].local_mem_size;
}

std::size_t device_local_mem_size(int index) {
  check_index(index);
  property_table& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.props[index].local_mem_size;
}

std::uint32_t device_eu_simd_width(int index) {
  // Working on a copy means that the flag and the width belong to the same property set, and that
  // the throw happens with the lock released.
  const device_properties p = get_device_properties(index);
  if (p.fail_extension_queries) unsupported_query("ext::info::device::gpu_eu_simd_width");
  return p.eu_simd_width;
}

std::uint32_t device_pci_id(int index) {
  const device_properties p = get_device_properties(index);
  if (p.fail_extension_queries) unsupported_query("ext::info::device::device_id");
  return p.device_id;
}

// Derived from the usable CPUs rather than from the table, so it takes no index and property
// changes don't affect it.
std::uint32_t device_compute_units() { return static_cast<std::uint32_t>(usable_cpus()); }

}  // namespace detail

// Called for its index check: an invalid index throws here, so a constructed device holds an index
// that the table accepts. The returned properties are discarded.
device::device(int index) : index_(index) { detail::get_device_properties(index); }

}  // namespace _V1
}  // namespace sycl
