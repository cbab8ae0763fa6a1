// Explicit SIMD for kernels: simd/simd_mask/views, memory access, math and dpas.
//
// An explicit-SIMD work-item is one hardware thread working on whole vectors;
// here it is one work-item of the runtime whose simd values are host vectors.
#pragma once

#include <sycl/sycl.hpp>

#include <sycl/ext/esimd/simd.hpp>
#include <sycl/ext/esimd/memory.hpp>
#include <sycl/ext/esimd/math.hpp>
#include <sycl/ext/esimd/dpas.hpp>

// Marks a kernel lambda as explicit-SIMD (an attribute on a device compiler).
#ifndef SYCL_ESIMD_KERNEL
#define SYCL_ESIMD_KERNEL
#endif
#ifndef SYCL_ESIMD_FUNCTION
#define SYCL_ESIMD_FUNCTION
#endif
