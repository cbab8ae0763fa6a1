/*
 * Declares the call with which other sources append a kernel name to the record log.
 */
#pragma once

#include <string>

namespace xpuhost {

void append_profiler_record(std::string name);

}  // namespace xpuhost
