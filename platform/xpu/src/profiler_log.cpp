// The record log behind xpu::profiler_record: one entry per submitted kernel, in order.

#include "profiler_log.h"

#include "xpu/host.h"

#include <mutex>

namespace xpuhost {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& log() {
  static std::vector<std::string> records;
  return records;
}

}  // namespace

void append_profiler_record(std::string name) {
  std::lock_guard<std::mutex> lock(log_mutex());
  log().push_back(std::move(name));
}

std::vector<std::string> profiler_records() {
  std::lock_guard<std::mutex> lock(log_mutex());
  return log();
}

void clear_profiler_records() {
  std::lock_guard<std::mutex> lock(log_mutex());
  log().clear();
}

}  // namespace xpuhost
