#pragma once

// The test-only module kelpra_testing: each family adds one source file here that registers its
// functions with KELPRA_TESTING_FUNCTIONS(family) { m.def(...); }, without editing a shared file.

#include <torch/extension.h>

namespace kelpra_testing {

using Registrar = void (*)(pybind11::module_& m);

// Collected by static initialisers at load; the module runs them in family-name order.
struct Registration {
  Registration(const char* family, Registrar registrar);
};

}  // namespace kelpra_testing

#define KELPRA_TESTING_FUNCTIONS(family)                                                         \
  static void kelpra_testing_##family(pybind11::module_& m);                                     \
  static const ::kelpra_testing::Registration kelpra_testing_registration_##family(#family,      \
                                                                                    &kelpra_testing_##family); \
  static void kelpra_testing_##family(pybind11::module_& m)
