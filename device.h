#pragma once

#include <c10/core/Device.h>

// The GPU model behind an xpu device, as the attention paths tell them apart. The numbering is
// part of the contract: callers test values and sets of values.
enum GpuType : int {
  GPU_HALDEN_MAX = 0,
  GPU_FLEX = 1,
  GPU_CORVO = 2,
  GPU_SIMD8 = 3,
  GPU_LUMEN = 4,
  GPU_CORVO_OTHER = 5,
  GPU_BY_ID = 6,
  GPU_TYPE_7 = 7,  // never produced by get_gpu_type; accepted by the matrix-engine paths
  GPU_OTHER = 8,
};

// Classifies the device of the current stream of `device` by its name, EU SIMD width and PCI
// device id; queries the device on every call.
int get_gpu_type(const c10::Device& device);
