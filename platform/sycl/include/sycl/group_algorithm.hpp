// Function objects and the collective operations over work-groups and sub-groups. Every collective
// synchronises its participants like a barrier; all of them must reach it.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include <sycl/detail/runtime.hpp>
#include <sycl/detail/work_item.hpp>
#include <sycl/nd_item.hpp>

namespace sycl {
// Each collective copies the caller's value into its own sync_slot, enters collective_wait with a
// completion function, and copies its result out of that slot afterwards. The completion function
// works on the array of all participants' slots, where index j is participant j, and fills every
// `out` from the `in` and `arg` fields. The public functions mostly choose a completion function
// and an `arg`, and group_scope turns the group type into the scope of the wait. Completion
// functions are plain function pointers, so an operation reaches them as a type and not as an
// object.
inline namespace _V1 {

// The typed form converts the result back to T, while the void form deduces both operand types and
// returns whatever the expression yields. For 200 + 100, plus<std::uint8_t> returns 44 and plus<>
// on two std::uint8_t values returns the int 300.
#define SYCLCPU_BINARY_FUNCTOR(name, expr)                                   \
  template <class T = void>                                                  \
  struct name {                                                              \
    T operator()(const T& x, const T& y) const { return expr; }             \
  };                                                                         \
  template <>                                                                \
  struct name<void> {                                                        \
    template <class T, class U>                                              \
    auto operator()(const T& x, const U& y) const { return expr; }          \
  };
// On a tie, or when either operand is NaN, minimum and maximum return x, the first argument. The
// result with NaN inputs therefore depends on the order of combination.
SYCLCPU_BINARY_FUNCTOR(plus, x + y)
SYCLCPU_BINARY_FUNCTOR(multiplies, x * y)
SYCLCPU_BINARY_FUNCTOR(bit_and, x & y)
SYCLCPU_BINARY_FUNCTOR(bit_or, x | y)
SYCLCPU_BINARY_FUNCTOR(bit_xor, x ^ y)
SYCLCPU_BINARY_FUNCTOR(logical_and, x && y)
SYCLCPU_BINARY_FUNCTOR(logical_or, x || y)
SYCLCPU_BINARY_FUNCTOR(minimum, (y < x) ? y : x)
SYCLCPU_BINARY_FUNCTOR(maximum, (x < y) ? y : x)
#undef SYCLCPU_BINARY_FUNCTOR

namespace detail {

// Left undefined on purpose of dispatch: a type that is neither group<D> nor sub_group fails to
// compile here.
template <class G>
struct group_scope;
template <int D>
struct group_scope<group<D>> {
  static constexpr sync_scope value = sync_scope::work_group;
};
template <>
struct group_scope<sub_group> {
  static constexpr sync_scope value = sync_scope::sub_group;
};

// Has no runtime effect; instantiating it enforces what the memcpy transfers through the slots
// rely on.
template <class T>
void check_collective_type() {
  static_assert(std::is_trivially_copyable<T>::value, "collective values must be trivially copyable");
  static_assert(sizeof(T) <= sync_value_max, "collective values are at most 64 bytes");
}

// The slot holds raw bytes, so the value is copied into a real T. This also requires T to be
// default constructible.
template <class T>
T slot_in(const sync_slot& s) {
  T v;
  std::memcpy(static_cast<void*>(&v), s.in, sizeof(T));
  return v;
}
template <class T>
T slot_out(const sync_slot& s) {
  T v;
  std::memcpy(static_cast<void*>(&v), s.out, sizeof(T));
  return v;
}
template <class T>
void set_out(sync_slot& s, const T& v) {
  std::memcpy(s.out, static_cast<const void*>(&v), sizeof(T));
}

// Each participant j supplies a source index in `arg` relative to itself (kind decides how). The
// hardware leaves a source outside the participants unspecified: j gets the 0xFF poison (NaN in
// every float type, all ones in integers), so a kernel that uses such a value shows it. A shift
// always has edge lanes without a source (the halving shuffle-down trees leave them unused); a
// select or xor that names a lane outside is an indexing fault under the race checker.
enum class shuffle_kind { down, up, xor_, select };

// Reads only `in` and writes only `out`, so no lane can see a value that an earlier iteration
// already replaced. A negative `arg` becomes a huge unsigned number here.
template <class T, shuffle_kind K>
void complete_shuffle(sync_slot* s, std::size_t n) {
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t a = static_cast<std::uint64_t>(s[j].arg);
    std::uint64_t src;
    switch (K) {
      // With n = 4 and a = 1, lanes 0 to 2 read lanes 1 to 3, and lane 3 computes 4, which is
      // outside.
      case shuffle_kind::down: src = j + a; break;
      // The comparison comes first because j - a would wrap for a > j; n serves as the "no source"
      // value. With n = 4 and a = 1, lane 0 has no source and lane 3 reads lane 2.
      case shuffle_kind::up: src = a <= j ? j - a : n; break;
      // If n is not a power of two, some partners may not exist: with n = 6 and a = 4, lane 1
      // reads lane 5 but lane 2 computes 6.
      case shuffle_kind::xor_: src = j ^ a; break;
      default: src = a; break;
    }
    if (src < n) {
      set_out(s[j], slot_in<T>(s[src]));
      continue;
    }
    if ((K == shuffle_kind::xor_ || K == shuffle_kind::select) && race_check_on)
      kernel_fault("shuffle source outside the group",
                   "lane " + std::to_string(j) + " of " + std::to_string(n) + " reads lane " + std::to_string(src));
    // Only sizeof(T) bytes are filled, which is exactly what slot_out reads back.
    std::memset(s[j].out, 0xFF, sizeof(T));
  }
}

template <class T>
void complete_broadcast(sync_slot* s, std::size_t n) {
  // Participant 0's source is the reference; the loop compares the others with it, so the single
  // range check below covers everybody.
  const std::uint64_t src = static_cast<std::uint64_t>(s[0].arg);
  for (std::size_t j = 0; j < n; ++j)
    if (static_cast<std::uint64_t>(s[j].arg) != src)
      kernel_fault("non-uniform group_broadcast source", "work-items name different sources");
  if (src >= n)
    kernel_fault("group_broadcast source out of range",
                 "source " + std::to_string(src) + " of " + std::to_string(n) + " work-items");
  // The source value is read once and then written to every slot, the source's own included.
  const T v = slot_in<T>(s[src]);
  for (std::size_t j = 0; j < n; ++j) set_out(s[j], v);
}

// Reductions and scans combine in local-id order, so results are reproducible.
template <class T, class Op>
void complete_reduce(sync_slot* s, std::size_t n) {
  // Seeding with participant 0's value means no identity is needed, so any Op works, but n must be
  // at least 1.
  T acc = slot_in<T>(s[0]);
  // Op is default-constructed for each step, so state held in the caller's object has no effect.
  // The cast narrows after every step: std::uint8_t inputs 200 and 100 under plus<> leave 44 in
  // acc.
  for (std::size_t j = 1; j < n; ++j) acc = static_cast<T>(Op{}(acc, slot_in<T>(s[j])));
  for (std::size_t j = 0; j < n; ++j) set_out(s[j], acc);
}

// Participant j receives the combination of values 0 to j, its own included: inputs 3, 1, 4 under
// plus give 3, 4, 8.
template <class T, class Op>
void complete_inclusive_scan(sync_slot* s, std::size_t n) {
  T acc = slot_in<T>(s[0]);
  set_out(s[0], acc);
  for (std::size_t j = 1; j < n; ++j) {
    acc = static_cast<T>(Op{}(acc, slot_in<T>(s[j])));
    set_out(s[j], acc);
  }
}

// `in` holds the value followed by the start value of the scan.
template <class T, class Op>
void complete_exclusive_scan(sync_slot* s, std::size_t n) {
  T acc;
  // Only participant 0's start value is used; those stored by the others are ignored.
  std::memcpy(static_cast<void*>(&acc), s[0].in + sizeof(T), sizeof(T));
  for (std::size_t j = 0; j < n; ++j) {
    const T x = slot_in<T>(s[j]);
    // Storing before combining is what makes the scan exclusive. With start 10 and inputs 3, 1, 4
    // under plus, the outputs are 10, 13, 14.
    set_out(s[j], acc);
    acc = static_cast<T>(Op{}(acc, x));
  }
}

// The group object is used only for its type, which selects the scope of the wait.
template <class G, class T>
T run_collective(const G&, const T& x, std::int64_t arg, complete_fn fn) {
  check_collective_type<T>();
  sync_slot* s = collective_slot();
  // `in` and `arg` must be written before the wait, because the completion function reads them
  // from every participant's slot. `out` may be read only after it.
  std::memcpy(s->in, static_cast<const void*>(&x), sizeof(T));
  s->arg = arg;
  collective_wait(group_scope<G>::value, fn);
  return slot_out<T>(*s);
}

// Supplies the start value for scans called without one, for both the typed and the void functors.
// The `if constexpr` chain keeps expressions such as ~T(0) from being compiled for types that lack
// them. Maximum starts from minus infinity if T has one, otherwise from lowest(). The logical
// functors have no entry, so asking for theirs is a compile error.
template <class Op, class T>
struct known_identity_of {
  static T value() {
    if constexpr (std::is_same<Op, plus<T>>::value || std::is_same<Op, plus<>>::value ||
                  std::is_same<Op, bit_or<T>>::value || std::is_same<Op, bit_or<>>::value ||
                  std::is_same<Op, bit_xor<T>>::value || std::is_same<Op, bit_xor<>>::value)
      return T(0);
    else if constexpr (std::is_same<Op, multiplies<T>>::value || std::is_same<Op, multiplies<>>::value)
      return T(1);
    else if constexpr (std::is_same<Op, maximum<T>>::value || std::is_same<Op, maximum<>>::value)
      return std::numeric_limits<T>::has_infinity ? T(-std::numeric_limits<T>::infinity())
                                                  : std::numeric_limits<T>::lowest();
    else if constexpr (std::is_same<Op, minimum<T>>::value || std::is_same<Op, minimum<>>::value)
      return std::numeric_limits<T>::has_infinity ? T(std::numeric_limits<T>::infinity())
                                                  : std::numeric_limits<T>::max();
    else if constexpr (std::is_same<Op, bit_and<T>>::value || std::is_same<Op, bit_and<>>::value)
      return T(~T(0));
    else
      static_assert(sizeof(Op) == 0, "no known identity for this operation");
  }
};

}  // namespace detail

// Values move towards lower ids: participant j receives the value of j + delta, and the last delta
// participants have no source.
template <class G, class T>
T shift_group_left(const G& g, T x, typename G::linear_id_type delta = 1) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(delta),
                                &detail::complete_shuffle<T, detail::shuffle_kind::down>);
}
// The mirror image: participant j receives the value of j - delta, and the first delta
// participants have no source.
template <class G, class T>
T shift_group_right(const G& g, T x, typename G::linear_id_type delta = 1) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(delta),
                                &detail::complete_shuffle<T, detail::shuffle_kind::up>);
}
// Partners swap values when all pass the same mask; mask 1 exchanges 0 with 1 and 2 with 3.
template <class G, class T>
T permute_group_by_xor(const G& g, T x, typename G::linear_id_type mask) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(mask),
                                &detail::complete_shuffle<T, detail::shuffle_kind::xor_>);
}
// Each participant may name a different source, and several may name the same one. Only component
// 0 of the id is used.
template <class G, class T>
T select_from_group(const G& g, T x, typename G::id_type remote) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(remote[0]),
                                &detail::complete_shuffle<T, detail::shuffle_kind::select>);
}

// All participants must pass the same local_id, which complete_broadcast checks.
template <class T>
T group_broadcast(const sub_group& g, T x, sub_group::linear_id_type local_id) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(local_id),
                                &detail::complete_broadcast<T>);
}
template <class T>
T group_broadcast(const sub_group& g, T x, sub_group::id_type local_id) {
  return group_broadcast(g, x, static_cast<sub_group::linear_id_type>(local_id[0]));
}
template <class T>
T group_broadcast(const sub_group& g, T x) {
  return group_broadcast(g, x, sub_group::linear_id_type(0));
}
template <int D, class T>
T group_broadcast(const group<D>& g, T x, std::size_t local_linear_id) {
  return detail::run_collective(g, x, static_cast<std::int64_t>(local_linear_id),
                                &detail::complete_broadcast<T>);
}
// The extra parameter E makes the condition depend on a template argument of this function, so the
// overload drops out for D = 1 instead of failing to compile.
template <int D, class T, int E = D, std::enable_if_t<(E > 1), int> = 0>
T group_broadcast(const group<D>& g, T x, id<D> local_id) {
  return group_broadcast(g, x, detail::linearize(local_id, g.get_local_range()));
}
template <int D, class T>
T group_broadcast(const group<D>& g, T x) {
  return group_broadcast(g, x, std::size_t(0));
}

template <class G, class T, class Op>
T reduce_over_group(const G& g, T x, Op) {
  return detail::run_collective(g, x, 0, &detail::complete_reduce<T, Op>);
}
// The start value is combined after the group reduction, so it counts once and not once per
// participant: 1, 2, 3 with init 10 under plus give 16. Each x is converted to T first, so the
// whole reduction runs in T.
template <class G, class V, class T, class Op>
T reduce_over_group(const G& g, V x, T init, Op op) {
  return static_cast<T>(op(init, reduce_over_group(g, static_cast<T>(x), op)));
}

template <class G, class T, class Op>
T inclusive_scan_over_group(const G& g, T x, Op) {
  return detail::run_collective(g, x, 0, &detail::complete_inclusive_scan<T, Op>);
}
// Bypasses run_collective because two values must go in: x at the start of `in` and init right
// behind it, hence the halved size limit.
template <class G, class V, class T, class Op>
T exclusive_scan_over_group(const G&, V v, T init, Op) {
  static_assert(2 * sizeof(T) <= detail::sync_value_max, "scan values are at most 32 bytes");
  detail::check_collective_type<T>();
  const T x = static_cast<T>(v);
  detail::sync_slot* s = detail::collective_slot();
  std::memcpy(s->in, static_cast<const void*>(&x), sizeof(T));
  std::memcpy(s->in + sizeof(T), static_cast<const void*>(&init), sizeof(T));
  s->arg = 0;
  detail::collective_wait(detail::group_scope<G>::value, &detail::complete_exclusive_scan<T, Op>);
  return detail::slot_out<T>(*s);
}
// Participant 0 receives the identity itself, for example 0 for plus.
template <class G, class T, class Op>
T exclusive_scan_over_group(const G& g, T x, Op op) {
  return exclusive_scan_over_group(g, x, detail::known_identity_of<Op, T>::value(), op);
}

// Every participant must still make the call, whatever its own predicate is, since the reduction
// waits for all of them.
template <class G>
bool any_of_group(const G& g, bool pred) {
  return reduce_over_group(g, pred, logical_or<bool>());
}
template <class G>
bool all_of_group(const G& g, bool pred) {
  return reduce_over_group(g, pred, logical_and<bool>());
}
template <class G>
bool none_of_group(const G& g, bool pred) {
  return !any_of_group(g, pred);
}

// The sub_group members forward to the free functions, so they share their rules for missing
// sources.
template <class T>
T sub_group::shuffle_down(T x, std::uint32_t delta) const {
  return shift_group_left(*this, x, delta);
}
template <class T>
T sub_group::shuffle_up(T x, std::uint32_t delta) const {
  return shift_group_right(*this, x, delta);
}
template <class T>
T sub_group::shuffle_xor(T x, std::uint32_t mask) const {
  return permute_group_by_xor(*this, x, mask);
}
template <class T>
T sub_group::shuffle(T x, std::uint32_t lane) const {
  return select_from_group(*this, x, id<1>(lane));
}

}  // namespace _V1
}  // namespace sycl
