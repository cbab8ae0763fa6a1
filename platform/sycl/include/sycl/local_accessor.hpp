// local_accessor<T, D>: an array in work-group local memory, one per work-group, created in a
// command group. Fresh storage holds the 0xFF poison; every element access is bounds-checked (also
// through get_pointer) and reported to the race checker while it is on.
#pragma once

#include <cstddef>
#include <string>

#include <sycl/detail/runtime.hpp>
#include <sycl/detail/work_item.hpp>
#include <sycl/handler.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

namespace sycl {
// An accessor stores only a range and a byte offset reserved through the handler; data() adds the
// offset to local_memory_base() at each access. Subscripts, id lookups and local_pointer
// dereferences check their index first and then go through local_element, which informs the race
// checker. With two or three dimensions, chained subscripts pass through local_subscript proxies
// that build up a row-major linear index.
inline namespace _V1 {
namespace detail {

// Being noreturn, it lets the checks below continue straight to the access without an else branch.
[[noreturn]] void local_accessor_fault(std::size_t dim, std::size_t index, std::size_t extent,
                                       std::size_t elem_size);

// The touch is recorded when the reference is formed, so reusing a kept reference records nothing
// further.
template <class T>
T& local_element(T* p) {
  if (__builtin_expect(race_check_on, 0)) local_race_touch(p, sizeof(T));
  return *p;
}

// What get_pointer and get_multi_ptr give: a pointer into one accessor's array that keeps its bound,
// so an element outside the array is a fault as through operator[]. get() / get_raw() give the bare
// address (unchecked).
template <class T>
class local_pointer {
 public:
  // base_ and count_ stay fixed while only at_ moves, so the bound remains that of the whole
  // array. Arithmetic is unchecked and may step outside; the check happens on dereference.
  local_pointer(T* base, std::size_t count, std::ptrdiff_t at = 0) : base_(base), count_(count), at_(at) {}
  T& operator[](std::ptrdiff_t i) const { return element(at_ + i); }
  T& operator*() const { return element(at_); }
  T* operator->() const { return &element(at_); }
  local_pointer operator+(std::ptrdiff_t d) const { return local_pointer(base_, count_, at_ + d); }
  local_pointer operator-(std::ptrdiff_t d) const { return local_pointer(base_, count_, at_ - d); }
  // Compares offsets only, so the result is meaningful just for pointers into the same array.
  std::ptrdiff_t operator-(const local_pointer& o) const { return at_ - o.at_; }
  local_pointer& operator+=(std::ptrdiff_t d) { return at_ += d, *this; }
  local_pointer& operator-=(std::ptrdiff_t d) { return at_ -= d, *this; }
  local_pointer& operator++() { return ++at_, *this; }
  local_pointer& operator--() { return --at_, *this; }
  // The copy takes the old at_ before the increment applies to this object.
  local_pointer operator++(int) { return local_pointer(base_, count_, at_++); }
  local_pointer operator--(int) { return local_pointer(base_, count_, at_--); }
  bool operator==(const local_pointer& o) const { return base_ + at_ == o.base_ + o.at_; }
  bool operator!=(const local_pointer& o) const { return !(*this == o); }
  bool operator<(const local_pointer& o) const { return base_ + at_ < o.base_ + o.at_; }
  T* get() const { return base_ + at_; }
  T* get_raw() const { return base_ + at_; }

 private:
  // `i` counts from the start of the array, not from at_. With at_ = 2, p[-3] arrives here as -1
  // and faults, whereas p[-2] is element 0.
  T& element(std::ptrdiff_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= count_)
      local_accessor_fault(0, static_cast<std::size_t>(i), count_, sizeof(T));
    return local_element(base_ + i);
  }
  T* base_;
  std::size_t count_;
  std::ptrdiff_t at_;
};

// Left is the number of subscripts still to come, this one included, and linear_ is the index
// built from the earlier ones. For a range of {4, 5, 6}, [1][2][3] gives 1, then 1 * 5 + 2 = 7,
// then 7 * 6 + 3 = 45.
template <class T, int D, int Left>
class local_subscript {
 public:
  local_subscript(T* base, const range<D>& r, std::size_t linear) : base_(base), r_(r), linear_(linear) {}
  // decltype(auto) keeps the T& of the last subscript a reference; plain auto would return a copy
  // of the element.
  decltype(auto) operator[](std::size_t i) const {
    constexpr int dim = D - Left;
    // Each dimension is checked by itself, since in a {4, 5} array [0][5] would otherwise land on
    // [1][0].
    if (i >= r_[dim]) local_accessor_fault(dim, i, r_[dim], sizeof(T));
    const std::size_t l = linear_ * r_[dim] + i;
    if constexpr (Left == 1)
      return local_element(base_ + l);
    else
      return local_subscript<T, D, Left - 1>(base_, r_, l);
  }

 private:
  T* base_;
  range<D> r_;
  std::size_t linear_;
};

}  // namespace detail

template <class T, int D = 1>
class local_accessor {
  static_assert(D >= 0 && D <= 3, "0 to 3 dimensions");

 public:
  using value_type = T;
  using reference = T&;
  static constexpr int dimensions = D;

  template <int E = D, std::enable_if_t<(E > 0), int> = 0>
  local_accessor(range<D> r, handler& h) : range_(r) {
    // This only reserves space while the command group is built; no element can be accessed yet.
    offset_ = h.add_local_memory(r.size() * sizeof(T), alignof(T));
  }
  // A zero-dimensional accessor is stored as a range of one element, so size() is 1.
  template <int E = D, std::enable_if_t<(E == 0), int> = 0>
  explicit local_accessor(handler& h) : range_(1) {
    offset_ = h.add_local_memory(sizeof(T), alignof(T));
  }

  template <int E = D, std::enable_if_t<(E == 1), int> = 0>
  T& operator[](std::size_t i) const {
    if (i >= range_[0]) detail::local_accessor_fault(0, i, range_[0], sizeof(T));
    return detail::local_element(data() + i);
  }
  template <int E = D, std::enable_if_t<(E > 1), int> = 0>
  auto operator[](std::size_t i) const {
    // Starts the chain at linear index 0. D is at least 2 here, so the result is a proxy returned
    // by value.
    return detail::local_subscript<T, D, D>(data(), range_, 0)[i];
  }
  // The conditional keeps the parameter type valid when D is 0, where range<0> and id<0> are
  // avoided.
  template <int E = D, std::enable_if_t<(E > 0), int> = 0>
  T& operator[](id<(E > 0 ? E : 1)> i) const {
    // All components are checked before linearize, because an index too large in one dimension can
    // still give a linear position inside the array.
    for (int d = 0; d < D; ++d)
      if (i[d] >= range_[d]) detail::local_accessor_fault(d, i[d], range_[d], sizeof(T));
    return detail::local_element(data() + detail::linearize(i, range_));
  }
  template <int E = D, std::enable_if_t<(E == 0), int> = 0>
  operator T&() const {
    return detail::local_element(data());
  }

  range<(D > 0 ? D : 1)> get_range() const { return range_; }
  std::size_t size() const { return range_.size(); }
  std::size_t get_count() const { return range_.size(); }
  std::size_t byte_size() const { return range_.size() * sizeof(T); }
  std::size_t get_size() const { return byte_size(); }
  // Start of this work-group's array (valid inside a kernel only), bounded by it.
  detail::local_pointer<T> get_pointer() const { return detail::local_pointer<T>(data(), range_.size()); }
  template <access::decorated = access::decorated::no>
  detail::local_pointer<T> get_multi_ptr() const {
    return get_pointer();
  }

 private:
  // The address is worked out anew on every call and never stored, because it belongs to the
  // work-group that is running.
  T* data() const {
    return reinterpret_cast<T*>(detail::local_memory_base() + offset_);
  }
  range<(D > 0 ? D : 1)> range_;
  std::size_t offset_ = 0;
};

}  // namespace _V1
}  // namespace sycl
