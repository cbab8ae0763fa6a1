#include "tests/ext/registry.h"

#include <c10/util/Exception.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kelpra_testing {
namespace {

std::vector<std::pair<std::string, Registrar>>& registrations() {
  static std::vector<std::pair<std::string, Registrar>> r;
  return r;
}

// As in kelpra: the tensor library's errors become RuntimeError with their message.
void translate_tensor_library_errors(std::exception_ptr p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

}  // namespace

Registration::Registration(const char* family, Registrar registrar) {
  registrations().emplace_back(family, registrar);
}

}  // namespace kelpra_testing

PYBIND11_MODULE(kelpra_testing, m) {
  py::module_::import("torch");
  py::register_local_exception_translator(&kelpra_testing::translate_tensor_library_errors);
  auto regs = kelpra_testing::registrations();
  std::sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : regs) r.second(m);
}
