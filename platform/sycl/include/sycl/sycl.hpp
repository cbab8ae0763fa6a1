// The SYCL subset of the CPU platform: queues, nd-range kernels on work-items that run as fibers,
// local memory, sub-groups and group collectives, devices, half and scalar math.
// The explicit-SIMD extension is <sycl/ext/esimd.hpp>.
#pragma once

#include <sycl/detail/runtime.hpp>
#include <sycl/detail/work_item.hpp>
#include <sycl/device.hpp>
#include <sycl/exception.hpp>
#include <sycl/group_algorithm.hpp>
#include <sycl/half.hpp>
#include <sycl/handler.hpp>
#include <sycl/local_accessor.hpp>
#include <sycl/math.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/queue.hpp>
#include <sycl/range.hpp>
