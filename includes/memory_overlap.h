#pragma once

// Whether two strided views share memory, decided from their sizes, strides and offsets alone: no
// element is read and nothing as large as the memory between their elements is allocated or walked.
// The tensor library answers for dense views; for others (token slices of a cache, the two halves of
// one combined key/value cache, whose rows interleave) a search over the offsets between elements
// answers in a few steps when the strides nest, as a cache's do, and otherwise the views' contiguous
// runs are compared in order of address.

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace memory_overlap {

namespace detail {

// One dimension of a view in bytes: `count` (> 1) elements `stride` (> 0) bytes apart.
struct byte_dim {
  int64_t stride;
  int64_t count;
};

// A view's elements as byte offsets into its storage: `base` plus a step along each dimension; every
// element covers `item` bytes. Dimensions of one element or of stride 0 add nothing and are left out
// (the tensor library has no negative strides).
struct byte_view {
  int64_t base;
  int64_t item;
  std::vector<byte_dim> dims;  // largest stride first

  // One past the view's highest byte.
  int64_t end() const {
    int64_t last = base + item;
    for (const byte_dim& d : dims) last += (d.count - 1) * d.stride;
    return last;
  }
};

inline byte_view byte_view_of(const at::Tensor& t) {
  const int64_t item = t.element_size();
  byte_view v{t.storage_offset() * item, item, {}};
  for (int64_t d = 0; d < t.dim(); ++d) {
    if (t.size(d) > 1 && t.stride(d) != 0) v.dims.push_back({t.stride(d) * item, t.size(d)});
  }
  std::stable_sort(v.dims.begin(), v.dims.end(), [](byte_dim x, byte_dim y) { return x.stride > y.stride; });
  return v;
}

// Consecutive bytes of a view: its innermost dimensions fold into one run while each continues the
// run where it ends (a contiguous row, or more); the dimensions before `outer` place the runs.
struct run_layout {
  int64_t length;
  std::size_t outer;
  int64_t count;
};

inline run_layout run_layout_of(const byte_view& v) {
  run_layout r{v.item, v.dims.size(), 1};
  while (r.outer > 0 && v.dims[r.outer - 1].stride == r.length) {
    r.length *= v.dims[r.outer - 1].count;
    --r.outer;
  }
  for (std::size_t d = 0; d < r.outer; ++d) r.count *= v.dims[d].count;
  return r;
}

// [begin, end) byte ranges.
using byte_range = std::pair<int64_t, int64_t>;

// Every run of the view, in order of address.
inline std::vector<byte_range> runs_of(const byte_view& v) {
  const run_layout r = run_layout_of(v);
  std::vector<byte_range> runs;
  runs.reserve(static_cast<std::size_t>(r.count));
  std::vector<int64_t> index(r.outer, 0);
  int64_t start = v.base;
  for (int64_t n = 0; n < r.count; ++n) {
    runs.emplace_back(start, start + r.length);
    // The next run: the smallest stride moves fastest.
    for (std::size_t d = r.outer; d-- > 0;) {
      if (++index[d] < v.dims[d].count) {
        start += v.dims[d].stride;
        break;
      }
      start -= (v.dims[d].count - 1) * v.dims[d].stride;
      index[d] = 0;
    }
  }
  // Runs come in order of address when the strides nest, as in any view that does not overlap itself
  // with its dimensions largest stride first.
  if (!std::is_sorted(runs.begin(), runs.end())) std::sort(runs.begin(), runs.end());
  return runs;
}

// Whether a range of one list meets a range of the other, both sorted by start. A range meets the
// other list when it starts before the end of a range of the other list that started no later.
inline bool ranges_meet(const std::vector<byte_range>& a, const std::vector<byte_range>& b) {
  int64_t a_end = std::numeric_limits<int64_t>::min();
  int64_t b_end = std::numeric_limits<int64_t>::min();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first <= b[j].first)) {
      if (a[i].first < b_end) return true;
      a_end = std::max(a_end, a[i].second);
      ++i;
    } else {
      if (b[j].first < a_end) return true;
      b_end = std::max(b_end, b[j].second);
      ++j;
    }
  }
  return false;
}

// The offset from an element of one view to an element of the other moves by k · stride for each
// stride the two views use, k from `low` to `high` (both views' steps along that stride combined).
struct offset_term {
  int64_t stride;
  int64_t low;
  int64_t high;
};

enum class search_result { disjoint, shared, gave_up };

inline int64_t floor_div(int64_t n, int64_t d) { return n / d - (n % d != 0 && n < 0); }
inline int64_t ceil_div(int64_t n, int64_t d) { return n / d + (n % d != 0 && n > 0); }

// Looks for one k per term that brings `offset` into [lo, hi]. Terms come largest stride first;
// what the later terms can still add bounds each k, so strides that nest leave two or three
// candidates a term. Gives up after `budget` candidates.
class offset_search {
 public:
  offset_search(std::vector<offset_term> terms, int64_t lo, int64_t hi, int64_t budget)
      : terms_(std::move(terms)), reach_low_(terms_.size() + 1, 0), reach_high_(terms_.size() + 1, 0), lo_(lo),
        hi_(hi), budget_(budget) {
    for (std::size_t t = terms_.size(); t-- > 0;) {
      reach_low_[t] = reach_low_[t + 1] + terms_[t].low * terms_[t].stride;
      reach_high_[t] = reach_high_[t + 1] + terms_[t].high * terms_[t].stride;
    }
  }

  search_result from(int64_t offset) { return search(0, offset); }

 private:
  search_result search(std::size_t t, int64_t offset) {
    if (t == terms_.size()) return lo_ <= offset && offset <= hi_ ? search_result::shared : search_result::disjoint;
    const offset_term& term = terms_[t];
    const int64_t first = std::max(term.low, ceil_div(lo_ - offset - reach_high_[t + 1], term.stride));
    const int64_t last = std::min(term.high, floor_div(hi_ - offset - reach_low_[t + 1], term.stride));
    for (int64_t k = first; k <= last; ++k) {
      if (--budget_ < 0) return search_result::gave_up;
      const search_result r = search(t + 1, offset + k * term.stride);
      if (r != search_result::disjoint) return r;
    }
    return search_result::disjoint;
  }

  std::vector<offset_term> terms_;
  std::vector<int64_t> reach_low_;  // what terms t and later can add at the least and at the most
  std::vector<int64_t> reach_high_;
  int64_t lo_;
  int64_t hi_;
  int64_t budget_;
};

// Element x of `a` (bytes [x, x + a.item)) and element y of `b` meet when y − x lies in
// [1 − b.item, a.item − 1]; y − x is b.base − a.base plus b's steps minus a's.
inline search_result search_offsets(const byte_view& a, const byte_view& b, int64_t budget) {
  std::vector<offset_term> terms;
  auto add = [&terms](int64_t stride, int64_t low, int64_t high) {
    for (offset_term& t : terms) {
      if (t.stride == stride) {
        t.low += low;
        t.high += high;
        return;
      }
    }
    terms.push_back({stride, low, high});
  };
  for (const byte_dim& d : a.dims) add(d.stride, 1 - d.count, 0);
  for (const byte_dim& d : b.dims) add(d.stride, 0, d.count - 1);
  std::stable_sort(terms.begin(), terms.end(), [](const offset_term& x, const offset_term& y) {
    return x.stride > y.stride;
  });
  return offset_search(std::move(terms), 1 - b.item, a.item - 1, budget).from(b.base - a.base);
}

}  // namespace detail

// Whether some byte of `a` is a byte of `b`. Time and memory grow at most with the views' runs of
// consecutive bytes, and stay constant for dense views, views in separate storages or apart, and
// views whose strides nest.
inline bool share_memory(const at::Tensor& a, const at::Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0) return false;
  if (!a.has_storage() || !b.has_storage() || !a.storage().is_alias_of(b.storage())) return false;
  const at::MemOverlapStatus status = at::get_overlap_status(a, b);
  if (status != at::MemOverlapStatus::TooHard) {
    return status == at::MemOverlapStatus::Full || status == at::MemOverlapStatus::Partial;
  }
  const detail::byte_view va = detail::byte_view_of(a);
  const detail::byte_view vb = detail::byte_view_of(b);
  if (va.base >= vb.end() || vb.base >= va.end()) return false;
  // The search may take as many steps as comparing the runs would.
  const int64_t budget = 64 + detail::run_layout_of(va).count + detail::run_layout_of(vb).count;
  switch (detail::search_offsets(va, vb, budget)) {
    case detail::search_result::shared:
      return true;
    case detail::search_result::disjoint:
      return false;
    case detail::search_result::gave_up:
      break;
  }
  return detail::ranges_meet(detail::runs_of(va), detail::runs_of(vb));
}

}  // namespace memory_overlap
