// queue and event. A queue is in order and synchronous: submit() runs the command group and its
// kernel to completion before it returns, so every event is complete.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <sycl/device.hpp>
#include <sycl/handler.hpp>

namespace sycl {
// Gives host code the queue interface while work runs inside the call. submit() builds a handler
// for the queue's device and passes it to the command group; the kernel shortcuts wrap themselves
// in such a command group, and the memory operations act directly on host pointers. Since nothing
// is left pending, events carry no state and the wait functions are empty. Copies of a queue share
// one implementation object, which also defines equality.
inline namespace _V1 {

namespace info {
enum class event_command_status { submitted, running, complete };
namespace event {
struct command_execution_status {
  using return_type = info::event_command_status;
};
}  // namespace event
}  // namespace info

// Stateless, so any event is interchangeable with any other, including a default-constructed one.
class event {
 public:
  void wait() {}
  void wait_and_throw() {}
  static void wait(const std::vector<event>&) {}
  static void wait_and_throw(const std::vector<event>&) {}
  template <class P>
  typename P::return_type get_info() const {
    // Depends on P, so it fires when another query is instantiated and leaves the template itself
    // valid.
    static_assert(std::is_same<P, info::event::command_execution_status>::value, "unsupported event query");
    return info::event_command_status::complete;
  }
};

namespace detail {
// Where a submission comes from; accepted and ignored.
struct code_location {
  constexpr code_location(const char* file = nullptr, const char* func = nullptr, unsigned long line = 0,
                          unsigned long column = 0) noexcept
      : file_(file), func_(func), line_(line), column_(column) {}
  // As default arguments the builtins are evaluated where current() is called, not here. No column
  // is captured, so it stays 0.
  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* func = __builtin_FUNCTION(),
                                         unsigned long line = __builtin_LINE()) noexcept {
    return code_location(file, func, line, 0);
  }
  constexpr const char* fileName() const noexcept { return file_; }
  constexpr const char* functionName() const noexcept { return func_; }
  constexpr unsigned long lineNumber() const noexcept { return line_; }
  constexpr unsigned long columnNumber() const noexcept { return column_; }

 private:
  const char* file_;
  const char* func_;
  unsigned long line_;
  unsigned long column_;
};
}  // namespace detail

namespace property {
namespace queue {
struct in_order {};
struct enable_profiling {};
}  // namespace queue
}  // namespace property

// Accepts arguments of any type and keeps none of them.
class property_list {
 public:
  template <class... P>
  property_list(P...) {}
};

class queue {
 public:
  queue() : queue(device()) {}
  // The device is copied into a new impl, so two queues built from the same device still compare
  // unequal.
  explicit queue(const device& d, const property_list& = {}) : impl_(std::make_shared<impl>(impl{d})) {}
  // The constraint admits callables that accept a device, which keeps this overload apart from the
  // device one. The queue is built on device().
  template <class Selector,
            std::enable_if_t<std::is_invocable<const Selector&, const device&>::value, int> = 0>
  explicit queue(const Selector&, const property_list& = {}) : queue(device()) {}

  // An exception thrown by the command group reaches the caller directly, and no event is
  // returned.
  template <class CGF>
  event submit(CGF&& cgf, const detail::code_location& = detail::code_location::current()) {
    handler h(impl_->dev.index());
    std::forward<CGF>(cgf)(h);
    return event();
  }

  // Capturing r and kernel by reference works because submit() calls the lambda before it returns.
  template <class KernelName = detail::unnamed_kernel, int D, class K>
  event parallel_for(nd_range<D> r, const K& kernel) {
    return submit([&](handler& h) { h.parallel_for<KernelName>(r, kernel); });
  }
  template <class KernelName = detail::unnamed_kernel, int D, class K>
  event parallel_for(range<D> r, const K& kernel) {
    return submit([&](handler& h) { h.parallel_for<KernelName>(r, kernel); });
  }
  template <class KernelName = detail::unnamed_kernel, class K>
  event single_task(const K& kernel) {
    return submit([&](handler& h) { h.single_task<KernelName>(kernel); });
  }

  event memcpy(void* dst, const void* src, std::size_t bytes) {
    // memmove permits overlapping ranges. The zero check means that null pointers are never passed
    // on for an empty copy.
    if (bytes) std::memmove(dst, src, bytes);
    return event();
  }
  event memset(void* dst, int value, std::size_t bytes) {
    if (bytes) std::memset(dst, value, bytes);
    return event();
  }
  // count is in elements of T, not bytes, and T is deduced from value: filling 4 elements with an
  // int writes 4 * sizeof(int) bytes.
  template <class T>
  event fill(void* dst, const T& value, std::size_t count) {
    T* p = static_cast<T*>(dst);
    for (std::size_t i = 0; i < count; ++i) p[i] = value;
    return event();
  }
  // Source comes first here, the reverse of memcpy. Elements are copied as bytes, so T should be
  // trivially copyable; 3 doubles of 8 bytes make a 24-byte copy.
  template <class T>
  event copy(const T* src, T* dst, std::size_t count) {
    return memcpy(dst, src, count * sizeof(T));
  }

  void wait() {}
  void wait_and_throw() {}
  void throw_asynchronous() {}
  bool is_in_order() const { return true; }
  device get_device() const { return impl_->dev; }

  friend bool operator==(const queue& a, const queue& b) { return a.impl_ == b.impl_; }
  friend bool operator!=(const queue& a, const queue& b) { return a.impl_ != b.impl_; }

 private:
  struct impl {
    device dev;
  };
  // Shared by copies of the queue. A moved-from queue has none and can't submit or report its
  // device.
  std::shared_ptr<impl> impl_;
};

}  // namespace _V1
}  // namespace sycl
