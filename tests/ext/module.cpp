/*
 * Registrars gathered while the library loads are sorted by family name and run when Python
 * imports the module, so binding order does not depend on static initialisation order.
 */
#include "tests/ext/registry.h"

#include "includes/python_errors.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kelpra_testing {
namespace {

std::vector<std::pair<std::string, Registrar>>& registrations() {
  // Built on first use, so registrations in other source files may run before this file's own
  // statics.
  static std::vector<std::pair<std::string, Registrar>> r;
  return r;
}

}  // namespace

Registration::Registration(const char* family, Registrar registrar) {
  registrations().emplace_back(family, registrar);
}

}  // namespace kelpra_testing

PYBIND11_MODULE(kelpra_testing, m) {
  py::module_::import("torch");
  python_errors::register_tensor_library_errors("kelpra_testing");
  auto regs = kelpra_testing::registrations();
  std::sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& r : regs) r.second(m);
}
