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

// Every error of the tensor library becomes a RuntimeError carrying its message. Those that torch
// itself raises as IndexError, ValueError or TypeError are also instances of that class, so code
// written against either convention catches them.
PyObject* runtime_error_also(PyObject* base, const char* name) {
  PyObject* bases = PyTuple_Pack(2, PyExc_RuntimeError, base);
  PyObject* type = PyErr_NewException(name, bases, nullptr);
  Py_DECREF(bases);
  return type;
}

void translate_tensor_library_errors(std::exception_ptr p) {
  static PyObject* index_error = runtime_error_also(PyExc_IndexError, "kelpra_testing.IndexError");
  static PyObject* value_error = runtime_error_also(PyExc_ValueError, "kelpra_testing.ValueError");
  static PyObject* type_error = runtime_error_also(PyExc_TypeError, "kelpra_testing.TypeError");
  try {
    if (p) std::rethrow_exception(p);
  } catch (const c10::IndexError& e) {
    PyErr_SetString(index_error, e.what_without_backtrace());
  } catch (const c10::ValueError& e) {
    PyErr_SetString(value_error, e.what_without_backtrace());
  } catch (const c10::TypeError& e) {
    PyErr_SetString(type_error, e.what_without_backtrace());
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
