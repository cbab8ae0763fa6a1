#pragma once

#include <c10/util/Exception.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>

// Every error of the tensor library reaches Python as a RuntimeError carrying its message. Those
// that torch itself raises as IndexError, ValueError or TypeError are also instances of that
// class, so code written against either convention catches them. Internal linkage: each module
// that includes this header registers its own classes.
namespace python_errors {
namespace {

struct error_classes {
  PyObject* index_error = nullptr;
  PyObject* value_error = nullptr;
  PyObject* type_error = nullptr;
};

error_classes& classes() {
  static error_classes c;
  return c;
}

PyObject* runtime_error_also(PyObject* base, const std::string& name) {
  PyObject* bases = PyTuple_Pack(2, PyExc_RuntimeError, base);
  PyObject* type = PyErr_NewException(name.c_str(), bases, nullptr);
  Py_DECREF(bases);
  return type;
}

void translate_tensor_library_errors(std::exception_ptr p) {
  const error_classes& c = classes();
  try {
    if (p) std::rethrow_exception(p);
  } catch (const c10::IndexError& e) {
    PyErr_SetString(c.index_error, e.what_without_backtrace());
  } catch (const c10::ValueError& e) {
    PyErr_SetString(c.value_error, e.what_without_backtrace());
  } catch (const c10::TypeError& e) {
    PyErr_SetString(c.type_error, e.what_without_backtrace());
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

// Called while the module `module_name` is being defined (interpreter lock held).
void register_tensor_library_errors(const std::string& module_name) {
  error_classes& c = classes();
  c.index_error = runtime_error_also(PyExc_IndexError, module_name + ".IndexError");
  c.value_error = runtime_error_also(PyExc_ValueError, module_name + ".ValueError");
  c.type_error = runtime_error_also(PyExc_TypeError, module_name + ".TypeError");
  pybind11::register_local_exception_translator(&translate_tensor_library_errors);
}

}  // namespace
}  // namespace python_errors
