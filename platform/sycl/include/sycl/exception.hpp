// sycl::exception and the error codes of the runtime.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace sycl {
// Being inline, it lets callers write sycl::errc without _V1, as the specialisation in std below
// does.
inline namespace _V1 {

// success must stay 0, since a std::error_code tests false only when its value is 0.
enum class errc {
  success = 0,
  runtime = 1,
  kernel = 2,
  accessor = 3,
  nd_range = 4,
  event = 5,
  kernel_argument = 6,
  build = 7,
  invalid = 8,
  memory_allocation = 9,
  platform = 10,
  profiling = 11,
  feature_not_supported = 12,
  kernel_not_supported = 13,
  backend_mismatch = 14,
};

const std::error_category& sycl_category() noexcept;

inline std::error_code make_error_code(errc e) noexcept {
  // Codes compare equal only if value and category both match, so 8 from another category is not
  // errc::invalid.
  return std::error_code(static_cast<int>(e), sycl_category());
}

class exception : public std::exception {
 public:
  exception(std::error_code code, const std::string& what) : code_(code), what_(what) {}
  exception(std::error_code code, const char* what) : code_(code), what_(what) {}
  // With no text given, what() returns the category's message for the code.
  exception(std::error_code code) : code_(code), what_(code.message()) {}
  exception(errc e, const std::string& what) : exception(make_error_code(e), what) {}
  exception(errc e, const char* what) : exception(make_error_code(e), what) {}

  // The pointer refers to what_, so it must not outlive this exception object.
  const char* what() const noexcept override { return what_.c_str(); }
  const std::error_code& code() const noexcept { return code_; }
  const std::error_category& category() const noexcept { return code_.category(); }

 private:
  std::error_code code_;
  std::string what_;
};

}  // namespace _V1
}  // namespace sycl

namespace std {
// Lets errc convert implicitly to std::error_code through make_error_code, so e.code() ==
// errc::invalid compiles.
template <>
struct is_error_code_enum<sycl::errc> : true_type {};
}  // namespace std
