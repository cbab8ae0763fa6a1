#include "fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

std::size_t page_size() {
  static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

std::size_t parse_size(const char* s, std::size_t fallback) {
  if (!s || !*s) return fallback;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 0);
  if (end == s) return fallback;
  if (*end == 'k' || *end == 'K') v <<= 10;
  if (*end == 'm' || *end == 'M') v <<= 20;
  return v < 16384 ? 16384 : static_cast<std::size_t>(v);
}

}  // namespace

std::size_t fiber_stack_size() {
#if defined(SYCLCPU_ASAN)
  constexpr std::size_t fallback = 1024 * 1024;  // instrumented frames are several times larger
#else
  constexpr std::size_t fallback = 256 * 1024;
#endif
  static const std::size_t size = [] {
    const std::size_t p = page_size();
    const std::size_t s = parse_size(std::getenv("SYCLCPU_STACK_SIZE"), fallback);
    return (s + p - 1) / p * p;
  }();
  return size;
}

stack_pool::~stack_pool() {
  for (const fiber_stack& s : free_) munmap(s.base, s.total);
}

fiber_stack stack_pool::get() {
  if (!free_.empty()) {
    fiber_stack s = free_.back();
    free_.pop_back();
    return s;
  }
  const std::size_t guard = page_size();
  fiber_stack s;
  s.usable = fiber_stack_size();
  s.total = s.usable + guard;
  void* p = mmap(nullptr, s.total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                 -1, 0);
  if (p == MAP_FAILED)
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot map a work-item stack: ") + std::strerror(errno));
  if (mprotect(p, guard, PROT_NONE) != 0) {
    const int err = errno;
    munmap(p, s.total);
    throw sycl::exception(errc::memory_allocation,
                          std::string("cannot protect a work-item stack guard page: ") + std::strerror(err));
  }
  s.base = static_cast<char*>(p);
  s.top = s.base + s.total;
  return s;
}

void stack_pool::put(const fiber_stack& s) {
#if defined(SYCLCPU_ASAN)
  // Frames of abandoned or never-returning fibers leave poisoned shadow behind.
  __asan_unpoison_memory_region(s.base + (s.total - s.usable), s.usable);
#endif
  free_.push_back(s);
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
