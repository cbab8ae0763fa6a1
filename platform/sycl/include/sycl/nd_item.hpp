// nd_item, group and sub_group: a work-item's view of its position in an nd-range launch.
#pragma once

#include <cstddef>

#include <sycl/detail/runtime.hpp>
#include <sycl/range.hpp>

namespace sycl {
// Answers a work-item's questions about where it stands in a launch. The runtime builds an nd_item
// from the launch request and two linear indexes, and the constructor splits those into
// per-dimension ids. Ranges are read from the request on demand, while get_group and get_sub_group
// hand out small value objects that no longer refer to it. Barriers in every form end in
// detail::collective_wait and differ just in the scope they pass.
inline namespace _V1 {

namespace access {
// Accepted by nd_item's barrier and mem_fence for source compatibility; neither reads the value.
enum class fence_space { local_space, global_space, global_and_local };
enum class address_space { global_space, local_space, constant_space, private_space, generic_space };
enum class decorated { no, yes, legacy };
}  // namespace access

// atomic_fence takes an order and a scope but issues the strongest compiler fence whatever they
// are.
enum class memory_order { relaxed, acquire, release, acq_rel, seq_cst };
enum class memory_scope { work_item, sub_group, work_group, device, system };

// Work-items of a work-group run on one thread, so a fence only has to keep the compiler from
// moving memory accesses across it.
inline void atomic_fence(memory_order, memory_scope) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

template <int D>
class nd_item;

// Holds copies of its ids and ranges, so a group stays valid independently of the nd_item it came
// from.
template <int D = 1>
class group {
 public:
  static constexpr int dimensions = D;
  using id_type = id<D>;
  using range_type = range<D>;
  using linear_id_type = std::size_t;
  static constexpr memory_scope fence_scope = memory_scope::work_group;

  id<D> get_group_id() const { return group_id_; }
  std::size_t get_group_id(int dim) const { return group_id_[dim]; }
  std::size_t operator[](int dim) const { return group_id_[dim]; }
  id<D> get_local_id() const { return local_id_; }
  std::size_t get_local_id(int dim) const { return local_id_[dim]; }
  range<D> get_local_range() const { return local_range_; }
  std::size_t get_local_range(int dim) const { return local_range_[dim]; }
  range<D> get_group_range() const { return group_range_; }
  std::size_t get_group_range(int dim) const { return group_range_[dim]; }
  // Same value as get_local_range: one local size is stored per group.
  range<D> get_max_local_range() const { return local_range_; }
  // Row-major index: group (1, 2) in a group range of (2, 4) is 1 * 4 + 2 = 6.
  std::size_t get_group_linear_id() const { return detail::linearize(group_id_, group_range_); }
  std::size_t get_local_linear_id() const { return detail::linearize(local_id_, local_range_); }
  std::size_t get_group_linear_range() const { return group_range_.size(); }
  std::size_t get_local_linear_range() const { return local_range_.size(); }
  // True for the work-item whose local id is zero in every dimension, so one per work-group.
  bool leader() const { return get_local_linear_id() == 0; }

 private:
  template <int>
  friend class nd_item;
  // Mind the order: ids come group first, then local, but ranges come local first, then group.
  // Swapped ranges would still compile.
  group(const id<D>& g, const id<D>& l, const range<D>& lr, const range<D>& gr)
      : group_id_(g), local_id_(l), local_range_(lr), group_range_(gr) {}
  id<D> group_id_;
  id<D> local_id_;
  range<D> local_range_;
  range<D> group_range_;
};

// Sub-groups are consecutive runs of `max size` work-items in the linear local order; the last one
// of a work-group whose size is not a multiple of it is partial.
class sub_group {
 public:
  static constexpr int dimensions = 1;
  using id_type = id<1>;
  using range_type = range<1>;
  using linear_id_type = std::uint32_t;
  static constexpr memory_scope fence_scope = memory_scope::sub_group;

  // Position within the sub-group. With a maximum size of 8, local linear index 18 is lane 2 of
  // sub-group 2.
  id<1> get_local_id() const { return id<1>(local_linear_ % max_); }
  std::uint32_t get_local_linear_id() const { return static_cast<std::uint32_t>(local_linear_ % max_); }
  // Actual size, smaller than the maximum in a partial last sub-group. With 20 work-items and a
  // maximum of 8, index 18 has first = 16 and left = 4, so the size is 4; index 5 has first = 0
  // and left = 20, capped to 8.
  range<1> get_local_range() const {
    std::size_t first = local_linear_ - local_linear_ % max_;
    std::size_t left = count_ - first;
    return range<1>(left < max_ ? left : max_);
  }
  std::uint32_t get_local_linear_range() const {
    return static_cast<std::uint32_t>(get_local_range()[0]);
  }
  // The nominal size, which exceeds get_local_range() in a partial sub-group.
  range<1> get_max_local_range() const { return range<1>(max_); }
  id<1> get_group_id() const { return id<1>(local_linear_ / max_); }
  std::uint32_t get_group_linear_id() const { return static_cast<std::uint32_t>(local_linear_ / max_); }
  // Rounds up so that a partial sub-group is counted: (20 + 7) / 8 = 3.
  range<1> get_group_range() const { return range<1>((count_ + max_ - 1) / max_); }
  std::uint32_t get_group_linear_range() const {
    return static_cast<std::uint32_t>((count_ + max_ - 1) / max_);
  }
  bool leader() const { return local_linear_ % max_ == 0; }

  // Pre-2020 member forms of the shuffles (defined with the collectives).
  template <class T>
  T shuffle_down(T x, std::uint32_t delta) const;
  template <class T>
  T shuffle_up(T x, std::uint32_t delta) const;
  template <class T>
  T shuffle_xor(T x, std::uint32_t mask) const;
  template <class T>
  T shuffle(T x, std::uint32_t lane) const;
  void barrier() const { detail::collective_wait(detail::sync_scope::sub_group, nullptr); }

 private:
  template <int>
  friend class nd_item;
  // Needs local_linear < count, or the subtraction in get_local_range would wrap, and a nonzero
  // max, since it is used as a divisor.
  sub_group(std::size_t local_linear, std::size_t count, std::size_t max)
      : local_linear_(local_linear), count_(count), max_(max) {}
  std::size_t local_linear_;
  std::size_t count_;
  std::size_t max_;
};

template <int D = 1>
class nd_item {
 public:
  static constexpr int dimensions = D;

  // Each group starts at group id * local size: group 2 with local size 4 and local id 1 gives 2 *
  // 4 + 1 = 9. No global offset enters.
  id<D> get_global_id() const {
    id<D> g;
    for (int i = 0; i < D; ++i) g[i] = group_id_[i] * local_range()[i] + local_id_[i];
    return g;
  }
  // Computes one dimension straight from the request, without building a whole id or range.
  std::size_t get_global_id(int dim) const {
    return group_id_[dim] * req_->geo.local[3 - D + dim] + local_id_[dim];
  }
  std::size_t get_global_linear_id() const { return detail::linearize(get_global_id(), get_global_range()); }
  id<D> get_local_id() const { return local_id_; }
  std::size_t get_local_id(int dim) const { return local_id_[dim]; }
  // Returns the index given at construction, so nothing has to be linearised again.
  std::size_t get_local_linear_id() const { return local_linear_; }
  group<D> get_group() const { return group<D>(group_id_, local_id_, local_range(), group_range()); }
  std::size_t get_group(int dim) const { return group_id_[dim]; }
  std::size_t get_group_linear_id() const { return group_linear_; }
  // Sub-groups are cut from the work-group's linear order, so the local linear index and the
  // group's total count are enough, whatever D is.
  sub_group get_sub_group() const {
    return sub_group(local_linear_, req_->geo.local_count, req_->sub_group_size);
  }
  range<D> get_group_range() const { return group_range(); }
  // The request's arrays have three entries with the launch's dimensions aligned to the end, hence
  // 3 - D + dim: for D = 2, dimensions 0 and 1 are entries 1 and 2.
  std::size_t get_group_range(int dim) const { return req_->geo.groups[3 - D + dim]; }
  range<D> get_local_range() const { return local_range(); }
  std::size_t get_local_range(int dim) const { return req_->geo.local[3 - D + dim]; }
  range<D> get_global_range() const {
    range<D> r;
    for (int i = 0; i < D; ++i) r[i] = req_->geo.global[3 - D + i];
    return r;
  }
  std::size_t get_global_range(int dim) const { return req_->geo.global[3 - D + dim]; }
  nd_range<D> get_nd_range() const { return nd_range<D>(get_global_range(), local_range()); }

  // Waits at work-group scope, whichever fence space is passed.
  void barrier(access::fence_space = access::fence_space::global_and_local) const {
    detail::collective_wait(detail::sync_scope::work_group, nullptr);
  }
  // Orders memory accesses for the compiler but does not wait for other work-items; use barrier()
  // for that.
  void mem_fence(access::fence_space = access::fence_space::global_and_local) const {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  }

  // Built by the runtime for each work-item.
  nd_item(const detail::launch_request& req, std::size_t group_linear, std::size_t local_linear)
      : req_(&req), group_linear_(group_linear), local_linear_(local_linear) {
    // In one dimension the linear index already is the id, so the divisions below are skipped.
    if constexpr (D == 1) {
      group_id_[0] = group_linear;
      local_id_[0] = local_linear;
      return;
    }
    std::size_t g = group_linear, l = local_linear;
    // Runs from the fastest dimension to the slowest, since each remainder is an id and the
    // quotient carries on to the next. Group index 6 with groups (2, 4) gives 6 % 4 = 2, then 1 %
    // 2 = 1, so the id is (1, 2). The divisors must be nonzero.
    for (int i = D - 1; i >= 0; --i) {
      const int k = 3 - D + i;
      group_id_[i] = g % req.geo.groups[k];
      g /= req.geo.groups[k];
      local_id_[i] = l % req.geo.local[k];
      l /= req.geo.local[k];
    }
  }

 private:
  range<D> local_range() const {
    range<D> r;
    for (int i = 0; i < D; ++i) r[i] = req_->geo.local[3 - D + i];
    return r;
  }
  range<D> group_range() const {
    range<D> r;
    for (int i = 0; i < D; ++i) r[i] = req_->geo.groups[3 - D + i];
    return r;
  }

  // Not owned: the request must outlive this nd_item and its copies.
  const detail::launch_request* req_;
  std::size_t group_linear_;
  std::size_t local_linear_;
  id<D> group_id_;
  id<D> local_id_;
};

// The group argument serves to select the overload, and with it the scope; its contents are not
// read.
template <int D>
void group_barrier(const group<D>&, memory_scope = memory_scope::work_group) {
  detail::collective_wait(detail::sync_scope::work_group, nullptr);
}
inline void group_barrier(const sub_group&, memory_scope = memory_scope::sub_group) {
  detail::collective_wait(detail::sync_scope::sub_group, nullptr);
}

}  // namespace _V1
}  // namespace sycl
