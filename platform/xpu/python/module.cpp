// Python module `xpuhost`: importing it loads the device library (which registers the xpu
// device with PyTorch) and exposes the device's configuration.

#include "xpu/host.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(xpuhost, m) {
  py::module_::import("torch");
  m.doc() = "A host-memory xpu device for PyTorch, with one SYCL queue per stream and a profiler record log.";

  m.def("device_count", &xpuhost::device_count, "Number of xpu devices.");
  m.def("current_device", [] { return static_cast<int>(xpuhost::current_device()); }, "Index of the current xpu device.");
  m.def("set_device", [](int index) { xpuhost::set_current_device(static_cast<c10::DeviceIndex>(index)); },
        py::arg("index"), "Makes device `index` the current xpu device.");
  m.def("current_stream", [](int index) { return xpuhost::current_stream_id(static_cast<c10::DeviceIndex>(index)); },
        py::arg("index"), "Id of the current stream of device `index` (0 is its default stream).");
  m.def("set_current_stream",
        [](int index, long stream_id) { xpuhost::set_current_stream_id(static_cast<c10::DeviceIndex>(index), stream_id); },
        py::arg("index"), py::arg("stream_id"), "Makes stream `stream_id` (>= 0) the current stream of device `index`.");
  m.def("profiler_records", &xpuhost::profiler_records, "Record names of the kernels submitted so far, in order.");
  m.def("clear_profiler_records", &xpuhost::clear_profiler_records, "Empties the profiler record log.");
  m.def("synchronize", [] {}, "Waits for all queued work (work runs when it is submitted, so returns at once).");
}
