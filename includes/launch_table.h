#pragma once

// Launch tables: the one place where an operator's run-time choices (GPU group, head size, element
// types) become template arguments. A table is an array of rows, each a key of those choices and
// the launcher instantiation that serves it; find_launcher is the one lookup over any such table,
// and the text it refuses with is a constant beside the table.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <tuple>

namespace launch_table {

// Refusal texts that several tables share.
constexpr const char* UNSUPPORTED_DTYPE = "unsupported dtype, only fp32 and fp16 are supported";
constexpr const char* UNSUPPORTED_DECODE_HEAD_DIM = "unsupported head_dim, only 128, 96, 80 and 64 are supported";
constexpr const char* UNSUPPORTED_MMA_DEVICE = "unsupported device, only CORVO, FLEX, KSL and LMP are supported";
constexpr const char* UNSUPPORTED_CAUSAL_MMA_HEAD_DIM = "unsupported head_dim, only 128 and 64 are supported";

template <typename LAUNCHER, typename... KEY>
struct row {
  std::tuple<KEY...> key;
  LAUNCHER launch;
};

// The launcher of the row whose key equals (key...); a key that no row has raises
// std::runtime_error(refusal).
template <typename LAUNCHER, typename... KEY, std::size_t N, typename... ARG>
LAUNCHER find_launcher(const row<LAUNCHER, KEY...> (&table)[N], const char* refusal, const ARG&... key) {
  static_assert(sizeof...(KEY) == sizeof...(ARG), "a key of the table's form");
  for (const row<LAUNCHER, KEY...>& r : table) {
    if (r.key == std::tie(key...)) return r.launch;
  }
  throw std::runtime_error(refusal);
}

// Refuses a head size outside `accepted` with std::runtime_error(refusal): the head size is judged
// before any element type, so it is checked before the table is searched.
inline void require_head_dim(int64_t head_dim, std::initializer_list<int64_t> accepted, const char* refusal) {
  for (int64_t d : accepted) {
    if (head_dim == d) return;
  }
  throw std::runtime_error(refusal);
}

}  // namespace launch_table
