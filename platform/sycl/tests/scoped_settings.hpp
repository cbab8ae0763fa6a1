// Runs a test under given layer settings whatever the environment says (the strict passes turn the
// race checker on for every test), restoring them afterwards.
#pragma once

#include <sycl/sycl.hpp>

namespace syclcpu_test {

struct settings {
  bool race_check = false;
};

class scoped_settings {
 public:
  explicit scoped_settings(const settings& s) : race_(sycl::detail::race_check_on) {
    sycl::detail::set_race_check(s.race_check);
  }
  ~scoped_settings() { sycl::detail::set_race_check(race_); }
  scoped_settings(const scoped_settings&) = delete;
  scoped_settings& operator=(const scoped_settings&) = delete;

 private:
  bool race_;
};

}  // namespace syclcpu_test
