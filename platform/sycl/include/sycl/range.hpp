// range, id, item and nd_range in one to three dimensions. Dimension D-1 varies fastest in every
// linearisation, as on the device.
#pragma once

#include <cstddef>
#include <type_traits>

namespace sycl {
// Supplies the index arithmetic for launches. One base class stores the D values and generates the
// element-wise operators, and range and id derive from it to add their constructors and
// conversions. linearize and delinearize map between an id and a flat index and are inverses for
// ids inside the range. item pairs an id with its range, and nd_range pairs a global with a local
// range.
inline namespace _V1 {
namespace detail {

// Takes the derived type as a parameter so that the operators return a range or an id rather than
// this base.
template <int D, class Derived>
class array_base {
  static_assert(D >= 1 && D <= 3, "1 to 3 dimensions");

 public:
  // dim is not checked; it must be in [0, D), as for both operator[] forms.
  std::size_t get(int dim) const { return v_[dim]; }
  std::size_t& operator[](int dim) { return v_[dim]; }
  std::size_t operator[](int dim) const { return v_[dim]; }

  friend bool operator==(const Derived& a, const Derived& b) {
    for (int i = 0; i < D; ++i)
      if (a.v_[i] != b.v_[i]) return false;
    return true;
  }
  friend bool operator!=(const Derived& a, const Derived& b) { return !(a == b); }

// Generates the element-wise, scalar and compound forms of one operator. The scalar-first form
// keeps its operand order, which matters for -, / and %: 10 - id(1, 2) is (9, 8). Values are
// unsigned, so 1 - 2 wraps to a huge number, and divisors must be nonzero.
#define SYCLCPU_ARRAY_OP(op)                                                  \
  friend Derived operator op(const Derived& a, const Derived& b) {           \
    Derived r = a;                                                            \
    for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op b.v_[i];                 \
    return r;                                                                 \
  }                                                                           \
  friend Derived operator op(const Derived& a, std::size_t s) {              \
    Derived r = a;                                                            \
    for (int i = 0; i < D; ++i) r.v_[i] = a.v_[i] op s;                       \
    return r;                                                                 \
  }                                                                           \
  friend Derived operator op(std::size_t s, const Derived& a) {              \
    Derived r = a;                                                            \
    for (int i = 0; i < D; ++i) r.v_[i] = s op a.v_[i];                       \
    return r;                                                                 \
  }                                                                           \
  Derived& operator op##=(const Derived& b) {                                 \
    for (int i = 0; i < D; ++i) v_[i] = v_[i] op b.v_[i];                     \
    return static_cast<Derived&>(*this);                                      \
  }                                                                           \
  Derived& operator op##=(std::size_t s) {                                    \
    for (int i = 0; i < D; ++i) v_[i] = v_[i] op s;                           \
    return static_cast<Derived&>(*this);                                      \
  }
  SYCLCPU_ARRAY_OP(+)
  SYCLCPU_ARRAY_OP(-)
  SYCLCPU_ARRAY_OP(*)
  SYCLCPU_ARRAY_OP(/)
  SYCLCPU_ARRAY_OP(%)
#undef SYCLCPU_ARRAY_OP

 protected:
  // Zero-initialised, so a default id is the origin and a default range has size() 0.
  std::size_t v_[D] = {};
};

}  // namespace detail

template <int D = 1>
class range : public detail::array_base<D, range<D>> {
  using base = detail::array_base<D, range<D>>;

 public:
  static constexpr int dimensions = D;
  range() = default;
  // E repeats D so that the condition depends on a template parameter of the constructor itself. A
  // wrong number of extents then finds no constructor instead of breaking the class. This form is
  // implicit: a plain integer converts to range<1>.
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  range(std::size_t r0) { this->v_[0] = r0; }
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  range(std::size_t r0, std::size_t r1) { this->v_[0] = r0, this->v_[1] = r1; }
  template <int E = D, std::enable_if_t<E == 3, int> = 0>
  range(std::size_t r0, std::size_t r1, std::size_t r2) {
    this->v_[0] = r0, this->v_[1] = r1, this->v_[2] = r2;
  }
  // Starts from 1, the neutral factor, so (2, 3, 4) gives 24 and a single zero extent gives 0.
  std::size_t size() const {
    std::size_t s = 1;
    for (int i = 0; i < D; ++i) s *= this->v_[i];
    return s;
  }
};

// These guides take D from the number of arguments, so range(4, 8) is a range<2>. Without them D
// would fall back to its default of 1, which has no two- or three-value constructor.
range(std::size_t)->range<1>;
range(std::size_t, std::size_t)->range<2>;
range(std::size_t, std::size_t, std::size_t)->range<3>;

template <int D = 1>
class id : public detail::array_base<D, id<D>> {
 public:
  static constexpr int dimensions = D;
  id() = default;
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  id(std::size_t i0) { this->v_[0] = i0; }
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  id(std::size_t i0, std::size_t i1) { this->v_[0] = i0, this->v_[1] = i1; }
  template <int E = D, std::enable_if_t<E == 3, int> = 0>
  id(std::size_t i0, std::size_t i1, std::size_t i2) {
    this->v_[0] = i0, this->v_[1] = i1, this->v_[2] = i2;
  }
  // Explicit, so an extent is not silently taken for a position.
  explicit id(const range<D>& r) {
    for (int i = 0; i < D; ++i) this->v_[i] = r[i];
  }
  // A one-dimensional id reads as its index.
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  operator std::size_t() const { return this->v_[0]; }
};

id(std::size_t)->id<1>;
id(std::size_t, std::size_t)->id<2>;
id(std::size_t, std::size_t, std::size_t)->id<3>;

namespace detail {
template <int D>
std::size_t linearize(const id<D>& i, const range<D>& r) {
  std::size_t l = 0;
  // Multiplies by each extent before adding that index: (1, 2, 3) in (2, 3, 4) goes 1, then 1 * 3
  // + 2 = 5, then 5 * 4 + 3 = 23. The first extent only ever multiplies zero, so it does not
  // affect the result.
  for (int d = 0; d < D; ++d) l = l * r[d] + i[d];
  return l;
}
template <int D>
id<D> delinearize(std::size_t l, const range<D>& r) {
  id<D> i;
  // Peels off the fastest dimension first. For 23 in (2, 3, 4): 23 % 4 = 3 leaves 5, 5 % 3 = 2
  // leaves 1, and 1 % 2 = 1, giving (1, 2, 3). Every extent must be nonzero.
  for (int d = D - 1; d >= 0; --d) {
    i[d] = l % r[d];
    l /= r[d];
  }
  return i;
}
}  // namespace detail

// A work-item of a basic parallel_for over a range.
template <int D = 1>
class item {
 public:
  item(const id<D>& i, const range<D>& r) : id_(i), range_(r) {}
  id<D> get_id() const { return id_; }
  std::size_t get_id(int dim) const { return id_[dim]; }
  std::size_t operator[](int dim) const { return id_[dim]; }
  range<D> get_range() const { return range_; }
  std::size_t get_range(int dim) const { return range_[dim]; }
  std::size_t get_linear_id() const { return detail::linearize(id_, range_); }
  // Implicit, so a kernel that takes an id<D> can be called with an item.
  operator id<D>() const { return id_; }
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  operator std::size_t() const { return id_[0]; }

 private:
  id<D> id_;
  range<D> range_;
};

template <int D = 1>
class nd_range {
 public:
  static constexpr int dimensions = D;
  // Stores both ranges as given; divisibility is not checked here.
  nd_range(range<D> global, range<D> local) : global_(global), local_(local) {}
  range<D> get_global_range() const { return global_; }
  range<D> get_local_range() const { return local_; }
  // Whole groups per dimension: 12 / 4 is 3, and a remainder is dropped, so 10 / 4 is 2. A zero
  // local size gives 0 groups instead of dividing by zero.
  range<D> get_group_range() const {
    range<D> g;
    for (int i = 0; i < D; ++i) g[i] = local_[i] ? global_[i] / local_[i] : 0;
    return g;
  }

 private:
  range<D> global_;
  range<D> local_;
};

}  // namespace _V1
}  // namespace sycl
