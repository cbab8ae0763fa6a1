// handler: the command group's view of a launch. The one parallel_for of a command group runs to
// completion inside the call (submission is synchronous), after the nd-range has been checked.
#pragma once

#include <cstddef>
#include <limits>
#include <type_traits>

#include <sycl/detail/runtime.hpp>
#include <sycl/exception.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

// Written in a kernel function object's class body right before operator(): the sub-group size
// the kernel requires (an attribute on a device compiler, a trait read by the runtime here).
// Kernels without it run with sub-groups of 32.
#define SYCL_REQD_SUB_GROUP_SIZE(N) static constexpr unsigned sycl_reqd_sub_group_size = (N);

namespace sycl {
inline namespace _V1 {

class event;

namespace detail {

struct unnamed_kernel;

template <class K, class = void>
struct reqd_sub_group_size {
  static constexpr unsigned value = 32;
};
template <class K>
struct reqd_sub_group_size<K, std::void_t<decltype(K::sycl_reqd_sub_group_size)>> {
  static constexpr unsigned value = K::sycl_reqd_sub_group_size;
};

template <class K, int D>
void invoke_nd(const launch_request& req, std::size_t g, std::size_t l) {
  const K& k = *static_cast<const K*>(req.kernel);
  k(nd_item<D>(req, g, l));
}

template <class K, int D>
void invoke_basic(const launch_request& req, std::size_t g, std::size_t l) {
  const K& k = *static_cast<const K*>(req.kernel);
  range<D> r;
  for (int i = 0; i < D; ++i) r[i] = req.geo.global[3 - D + i];
  const id<D> i = delinearize(g * req.geo.local_count + l, r);
  if constexpr (std::is_invocable<const K&, item<D>>::value)
    k(item<D>(i, r));
  else
    k(i);
}

template <class K>
void invoke_single(const launch_request& req, std::size_t, std::size_t) {
  (*static_cast<const K*>(req.kernel))();
}

template <class T>
const char* kernel_name_text() {
  return __PRETTY_FUNCTION__;
}

template <class KernelName, class K>
const char* kernel_name() {
  if constexpr (std::is_same<KernelName, unnamed_kernel>::value)
    return kernel_name_text<K>();
  else
    return kernel_name_text<KernelName>();
}

}  // namespace detail

class handler {
 public:
  explicit handler(int device_index) : device_(device_index) {}
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  template <class KernelName = detail::unnamed_kernel, int D, class K>
  void parallel_for(nd_range<D> r, const K& kernel) {
    static_assert(std::is_invocable<const K&, nd_item<D>>::value,
                  "an nd-range kernel is callable as const with a sycl::nd_item<D>");
    detail::launch_request req;
    set_geometry(req, r.get_global_range(), r.get_local_range());
    const K k = kernel;  // the launch owns its copy of the kernel's captured values
    req.kernel = &k;
    req.invoke = &detail::invoke_nd<K, D>;
    req.name = detail::kernel_name<KernelName, K>();
    req.sub_group_size = detail::reqd_sub_group_size<K>::value;
    launch(req);
  }

  template <class KernelName = detail::unnamed_kernel, int D, class K>
  void parallel_for(range<D> r, const K& kernel) {
    static_assert(std::is_invocable<const K&, item<D>>::value || std::is_invocable<const K&, id<D>>::value,
                  "a basic kernel is callable as const with a sycl::item<D> or sycl::id<D>");
    detail::launch_request req;
    req.basic = true;
    for (int i = 0; i < D; ++i) req.geo.global[3 - D + i] = r[i];
    req.geo.dims = D;
    const K k = kernel;
    req.kernel = &k;
    req.invoke = &detail::invoke_basic<K, D>;
    req.name = detail::kernel_name<KernelName, K>();
    launch(req);
  }

  template <class KernelName = detail::unnamed_kernel, class K>
  void single_task(const K& kernel) {
    detail::launch_request req;
    req.basic = true;
    req.geo.dims = 1;
    const K k = kernel;
    req.kernel = &k;
    req.invoke = &detail::invoke_single<K>;
    req.name = detail::kernel_name<KernelName, K>();
    launch(req);
  }

  void depends_on(const event&) {}

  // Reserves per-work-group storage for a local_accessor; returns its byte offset.
  std::size_t add_local_memory(std::size_t bytes, std::size_t align) {
    if (align < 64) align = 64;
    local_bytes_ = (local_bytes_ + align - 1) / align * align;
    const std::size_t at = local_bytes_;
    local_bytes_ += bytes;
    return at;
  }

 private:
  template <int D>
  void set_geometry(detail::launch_request& req, const range<D>& global, const range<D>& local) {
    req.geo.dims = D;
    for (int i = 0; i < D; ++i) {
      req.geo.global[3 - D + i] = global[i];
      req.geo.local[3 - D + i] = local[i];
    }
  }
  void launch(detail::launch_request& req);

  int device_;
  std::size_t local_bytes_ = 0;
  bool launched_ = false;
};

}  // namespace _V1
}  // namespace sycl
