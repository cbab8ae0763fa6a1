// The module `kelpra`: its function table, one row per operator.

#include <torch/extension.h>

namespace py = pybind11;

PYBIND11_MODULE(kelpra, m) {
}
