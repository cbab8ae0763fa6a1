// Python module `xpuhost`: importing it loads the device library (which registers the xpu
// device with PyTorch) and exposes the device's configuration.

#include "xpu/host.h"
#include "xpu/properties.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

// Publishes the xpuhost C++ functions to Python, mostly as thin wrappers that convert index types
// and pack structs into dicts and tuples. State stays on the C++ side, so what Python receives is
// a copy, and changing a returned dict or list does not alter a device. A property change
// therefore goes through set_device_properties, which reads the present values, overlays the
// arguments given and stores the whole set. Index and stream errors come from the checks in the
// device library and surface as Python exceptions.
PYBIND11_MODULE(xpuhost, m) {
  // Comes first, so a Python without a working torch fails at this import, before any worker
  // thread is started or function bound.
  py::module_::import("torch");
  m.doc() = "A host-memory xpu device for PyTorch, with one SYCL queue per stream and a profiler record log.";
  // The kernels' worker threads get ready while the program sets itself up.
  xpuhost::start_platform_threads();

  m.def("device_count", &xpuhost::device_count, "Number of xpu devices.");
  m.def("current_device", [] { return static_cast<int>(xpuhost::current_device()); }, "Index of the current xpu device.");
  m.def("set_device", [](int index) { xpuhost::set_current_device(static_cast<c10::DeviceIndex>(index)); },
        py::arg("index"), "Makes device `index` the current xpu device.");
  m.def("current_stream", [](int index) { return xpuhost::current_stream_id(static_cast<c10::DeviceIndex>(index)); },
        py::arg("index"), "Id of the current stream of device `index` (0 is its default stream).");
  // A stream belongs to its device: this changes neither the current device nor the streams of
  // other devices. An index out of range or a negative id raises before anything is stored.
  m.def("set_current_stream",
        [](int index, long stream_id) { xpuhost::set_current_stream_id(static_cast<c10::DeviceIndex>(index), stream_id); },
        py::arg("index"), py::arg("stream_id"), "Makes stream `stream_id` (>= 0) the current stream of device `index`.");
  m.def(
      "set_device_properties",
      [](int index, std::optional<std::string> name, std::optional<std::uint32_t> eu_simd_width,
         std::optional<std::uint32_t> device_id, std::optional<std::size_t> max_work_group_size,
         std::optional<std::size_t> local_mem_size, std::optional<bool> fail_extension_queries) {
        // Read, overlay, write back: the setter takes a complete DeviceProperties, so starting
        // from a blank one would wipe each property the caller left out. With eu_simd_width=16
        // alone, the name, device id and sizes are stored again as they were.
        const auto i = static_cast<c10::DeviceIndex>(index);
        xpuhost::DeviceProperties p = xpuhost::device_properties(i);
        // These tests ask whether an argument was given, not whether it is true or non-zero. An
        // explicit False, 0 or empty string is therefore stored, and only None keeps the old
        // value; fail_extension_queries=False is how the failure mode is switched off again.
        if (name) p.name = *name;
        if (eu_simd_width) p.eu_simd_width = *eu_simd_width;
        if (device_id) p.device_id = *device_id;
        if (max_work_group_size) p.max_work_group_size = *max_work_group_size;
        if (local_mem_size) p.local_mem_size = *local_mem_size;
        if (fail_extension_queries) p.fail_extension_queries = *fail_extension_queries;
        xpuhost::set_device_properties(i, p);
      },
      py::arg("index"), py::arg("name") = py::none(), py::arg("eu_simd_width") = py::none(),
      py::arg("device_id") = py::none(), py::arg("max_work_group_size") = py::none(),
      py::arg("local_mem_size") = py::none(), py::arg("fail_extension_queries") = py::none(),
      "Changes what device `index` presents to SYCL device queries; None keeps a property. With "
      "fail_extension_queries=True the EU SIMD width and device id queries raise.");
  m.def(
      "device_properties",
      [](int index) {
        // The keys match the keyword names of set_device_properties, so a test can save this dict,
        // change the device and restore it by passing the dict back as keyword arguments.
        const xpuhost::DeviceProperties p = xpuhost::device_properties(static_cast<c10::DeviceIndex>(index));
        py::dict d;
        d["name"] = p.name;
        d["eu_simd_width"] = p.eu_simd_width;
        d["device_id"] = p.device_id;
        d["max_work_group_size"] = p.max_work_group_size;
        d["local_mem_size"] = p.local_mem_size;
        d["fail_extension_queries"] = p.fail_extension_queries;
        return d;
      },
      py::arg("index"), "What device `index` presents to SYCL device queries, as a dict.");
  m.def("get_num_threads", &xpuhost::platform_threads,
        "Threads the device's kernels run on (the submitting thread included).");
  m.def(
      "set_num_threads",
      [](long n) {
        // The parameter is signed so that a negative count arrives here and gets a clear
        // ValueError; cast straight to size_t, -1 would become the largest possible thread count.
        if (n < 0) throw py::value_error("set_num_threads: the thread count must be >= 0");
        xpuhost::set_platform_threads(static_cast<std::size_t>(n));
      },
      py::arg("n"),
      "Runs the device's kernels on n threads from the next launch on; 0 goes back to the default "
      "(the setting SYCLCPU_THREADS, else every CPU the process may run on).");
  m.def(
      "work_item_stacks",
      [] {
        // One call supplies all three numbers. The deepest figure can fall between calls, since
        // stacks in use at that moment are left out of it.
        const xpuhost::StackUse u = xpuhost::work_item_stack_use();
        py::dict d;
        d["size"] = u.size;
        d["deepest_use"] = u.deepest;
        d["mapped"] = u.mapped;
        return d;
      },
      "The work-item stacks of the device's kernels, as a dict: the size of each (SYCLCPU_STACK_SIZE) "
      "and the deepest that a kernel has used one so far, in bytes, and how many are mapped.");
  m.def("reset_device_properties", &xpuhost::reset_device_properties,
        "Every device back to the properties of the SYCLCPU_* settings (by default a Corvo(TM) A device).");
  m.def(
      "last_queue_stream",
      [] {
        // The lookup is recorded per thread, so this must be called from the thread that launched
        // the kernel; another thread sees its own last lookup, or (-1, 0).
        const c10::Stream s = xpuhost::last_queue_stream();
        return py::make_tuple(static_cast<int>(s.device_index()), s.id());
      },
      "(device index, stream id) of the most recent queue lookup on this thread; (-1, 0) before any.");
  m.def("profiler_records", &xpuhost::profiler_records, "Record names of the kernels submitted so far, in order.");
  m.def("clear_profiler_records", &xpuhost::clear_profiler_records, "Empties the profiler record log.");
  // Kept callable so that scripts written for asynchronous devices run unchanged.
  m.def("synchronize", [] {}, "Waits for all queued work (work runs when it is submitted, so returns at once).");
}
