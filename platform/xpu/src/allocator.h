#pragma once

#include <c10/core/Allocator.h>
#include <c10/core/Device.h>

namespace xpuhost {

// The allocator of device `index` (its DataPtrs carry that xpu device).
c10::Allocator* device_allocator(c10::DeviceIndex index);

// Blocks of the same kind whose DataPtrs say CPU: the storages of CPU aliases use it, so that a
// CPU kernel that grows an aliased storage allocates memory that can move to the xpu storage.
c10::Allocator* alias_allocator();

}  // namespace xpuhost
