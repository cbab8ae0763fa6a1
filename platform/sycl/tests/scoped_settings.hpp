// Runs a test under given layer settings whatever the environment says (the strict passes change the
// schedule and turn the race checker on for every test), restoring them afterwards. For tests whose
// subject is the order of the forward schedule or the unchecked behaviour.
#pragma once

#include <sycl/sycl.hpp>

namespace syclcpu_test {

struct settings {
  bool race_check = false;
  sycl::detail::schedule order{};  // forward
};

class scoped_settings {
 public:
  explicit scoped_settings(const settings& s)
      : race_(sycl::detail::race_check_on), order_(sycl::detail::current_schedule()) {
    sycl::detail::set_race_check(s.race_check);
    sycl::detail::set_schedule(s.order);
  }
  ~scoped_settings() {
    sycl::detail::set_race_check(race_);
    sycl::detail::set_schedule(order_);
  }
  scoped_settings(const scoped_settings&) = delete;
  scoped_settings& operator=(const scoped_settings&) = delete;

 private:
  bool race_;
  sycl::detail::schedule order_;
};

}  // namespace syclcpu_test
