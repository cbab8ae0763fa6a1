// Internal services of the module for the tests: GPU classification, the submission helper with a
// probe kernel, and the interpreter version check of the module's entry point.

#include "tests/ext/registry.h"

#include "device.h"
#include "includes/utils.h"

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <xpu/xpu.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

std::atomic<std::int64_t> launches{0};

// Writes the launch's sequence number into out[slot]: submissions show their order in memory.
// global_size/local_size shape the nd-range (a bad pair makes the submission fail).
void submit_probe(at::Tensor out, std::int64_t slot, const std::string& name, std::optional<std::string> device,
                  std::size_t global_size, std::size_t local_size) {
  TORCH_CHECK(out.scalar_type() == at::kLong && out.is_contiguous() && slot >= 0 && slot < out.numel(),
              "submit_probe: out must be a contiguous int64 tensor with an element at slot");
  std::int64_t* target = out.data_ptr<std::int64_t>() + slot;
  const c10::Device where = device ? c10::Device(*device) : out.device();
  utils::submit_kernel(
      [=](sycl::handler& h) {
        h.parallel_for(sycl::nd_range<1>(sycl::range<1>(global_size), sycl::range<1>(local_size)),
                       [=](sycl::nd_item<1> it) {
                         if (it.get_global_linear_id() == 0) *target = ++launches;
                       });
      },
      where, name.c_str());
}

// The address of the queue of (device, stream), to compare queue identity from Python.
std::uintptr_t queue_address(int device, std::int64_t stream_id) {
  const c10::Stream stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, static_cast<c10::DeviceIndex>(device)),
                           stream_id);
  return reinterpret_cast<std::uintptr_t>(&xpu::get_queue_from_stream(stream));
}

// The module's own entry-point check (pybind11's, for the interpreter it is built with), run
// against a given version string instead of the running interpreter's.
const char* presented_version = nullptr;
#define Py_GetVersion() presented_version
PyObject* version_check(const char* version) {
  presented_version = version;
  PYBIND11_CHECK_PYTHON_VERSION
  Py_RETURN_NONE;
}
#undef Py_GetVersion

}  // namespace

KELPRA_TESTING_FUNCTIONS(services) {
  namespace py = pybind11;
  m.def("get_gpu_type", [](const at::Tensor& t) { return get_gpu_type(t.device()); }, py::arg("tensor"));
  m.def("get_gpu_type_of_device", [](const std::string& device) { return get_gpu_type(c10::Device(device)); },
        py::arg("device"));
  m.def("gpu_types", [] {
    py::dict d;
    d["GPU_HALDEN_MAX"] = static_cast<int>(GPU_HALDEN_MAX);
    d["GPU_FLEX"] = static_cast<int>(GPU_FLEX);
    d["GPU_CORVO"] = static_cast<int>(GPU_CORVO);
    d["GPU_SIMD8"] = static_cast<int>(GPU_SIMD8);
    d["GPU_LUMEN"] = static_cast<int>(GPU_LUMEN);
    d["GPU_CORVO_OTHER"] = static_cast<int>(GPU_CORVO_OTHER);
    d["GPU_BY_ID"] = static_cast<int>(GPU_BY_ID);
    d["GPU_TYPE_7"] = static_cast<int>(GPU_TYPE_7);
    d["GPU_OTHER"] = static_cast<int>(GPU_OTHER);
    return d;
  });
  m.def("submit_probe", &submit_probe, py::arg("out"), py::arg("slot"), py::arg("name"),
        py::arg("device") = py::none(), py::arg("global_size") = 1, py::arg("local_size") = 1);
  m.def("probe_launches", [] { return launches.load(); });
  m.def("queue_address", &queue_address, py::arg("device"), py::arg("stream_id"));
  m.def("python_version_check", [](const std::string& version) {
    PyObject* r = version_check(version.c_str());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }, py::arg("version"));
  // Errors of both kinds the operators raise, to check how they reach Python.
  m.def("raise_check_failure", [](const std::string& text) { TORCH_CHECK(false, text); }, py::arg("text"));
  m.def("raise_index_error", [](const std::string& text) { TORCH_CHECK_INDEX(false, text); }, py::arg("text"));
  m.def("raise_runtime_error", [](const std::string& text) { throw std::runtime_error(text); }, py::arg("text"));
  m.def("built_python_version", [] { return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION); });
}
