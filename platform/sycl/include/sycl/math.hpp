// Scalar math of the device for float, double and half.
//
// float and double use the precise host functions; half computes in float and
// rounds the result to half. The native forms are the precise functions too
// (the device allows less accuracy there, never more error than these).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <sycl/half.hpp>

namespace sycl {
// Applies standard library math to float, double and half through one pattern: widen the argument
// to a working type, compute there, and convert the result back to T. Two macros stamp out the
// one- and two-argument functions, and the hand-written templates below cover the cases that need
// an int exponent, a bool result or integer arithmetic. The generic max, min and clamp build on
// fmax and fmin, so they share their NaN handling. The native functions mostly forward to the
// outer ones. No state is kept, so calls may come in any order.
inline namespace _V1 {

namespace detail {
// Exact type matches, so integers, long double and const-qualified types give false. The templates
// below use it to drop out of overload resolution for such types instead of failing inside their
// bodies.
template <class T>
constexpr bool is_gen_float_v =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, half>;
// The type a function of T computes in: half works in float.
template <class T>
using math_work_t = std::conditional_t<std::is_same_v<T, half>, float, T>;
}  // namespace detail

// The expression passed in sees two names, x (the widened argument) and W (the working type). It
// must call std:: functions by their qualified names: a plain exp(x) inside the generated exp
// would find that same template and recurse without end.
#define SYCLCPU_MATH1(name, expr)                                                   \
  template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>          \
  inline T name(T x_) {                                                              \
    using W = detail::math_work_t<T>;                                                \
    const W x = static_cast<W>(x_);                                                  \
    return static_cast<T>(expr);                                                     \
  }

// Two entries are composed from other functions: exp10 is a power of W(10), so the base already
// has the working type, and rsqrt divides 1 by the root, giving 0.5 for 4 and +infinity for 0. Of
// the rounding functions, round takes halfway cases away from zero while rint follows the current
// rounding mode, by default to even: for 2.5 they give 3 and 2.
SYCLCPU_MATH1(exp, std::exp(x))
SYCLCPU_MATH1(exp2, std::exp2(x))
SYCLCPU_MATH1(exp10, std::pow(W(10), x))
SYCLCPU_MATH1(expm1, std::expm1(x))
SYCLCPU_MATH1(log, std::log(x))
SYCLCPU_MATH1(log2, std::log2(x))
SYCLCPU_MATH1(log10, std::log10(x))
SYCLCPU_MATH1(log1p, std::log1p(x))
SYCLCPU_MATH1(sqrt, std::sqrt(x))
SYCLCPU_MATH1(rsqrt, W(1) / std::sqrt(x))
SYCLCPU_MATH1(cbrt, std::cbrt(x))
SYCLCPU_MATH1(sin, std::sin(x))
SYCLCPU_MATH1(cos, std::cos(x))
SYCLCPU_MATH1(tan, std::tan(x))
SYCLCPU_MATH1(asin, std::asin(x))
SYCLCPU_MATH1(acos, std::acos(x))
SYCLCPU_MATH1(atan, std::atan(x))
SYCLCPU_MATH1(sinh, std::sinh(x))
SYCLCPU_MATH1(cosh, std::cosh(x))
SYCLCPU_MATH1(tanh, std::tanh(x))
SYCLCPU_MATH1(erf, std::erf(x))
SYCLCPU_MATH1(erfc, std::erfc(x))
SYCLCPU_MATH1(fabs, std::fabs(x))
SYCLCPU_MATH1(floor, std::floor(x))
SYCLCPU_MATH1(ceil, std::ceil(x))
SYCLCPU_MATH1(trunc, std::trunc(x))
SYCLCPU_MATH1(round, std::round(x))
SYCLCPU_MATH1(rint, std::rint(x))

#define SYCLCPU_MATH2(name, expr)                                                   \
  template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>          \
  inline T name(T x_, T y_) {                                                        \
    using W = detail::math_work_t<T>;                                                \
    const W x = static_cast<W>(x_), y = static_cast<W>(y_);                          \
    return static_cast<T>(expr);                                                     \
  }

SYCLCPU_MATH2(pow, std::pow(x, y))
SYCLCPU_MATH2(powr, std::pow(x, y))
SYCLCPU_MATH2(atan2, std::atan2(x, y))
SYCLCPU_MATH2(fmod, std::fmod(x, y))
SYCLCPU_MATH2(copysign, std::copysign(x, y))
// fmax/fmin: IEEE maxNum/minNum, a NaN operand yields the other operand.
SYCLCPU_MATH2(fmax, std::fmax(x, y))
SYCLCPU_MATH2(fmin, std::fmin(x, y))
SYCLCPU_MATH2(fdim, std::fdim(x, y))
SYCLCPU_MATH2(hypot, std::hypot(x, y))

#undef SYCLCPU_MATH1
#undef SYCLCPU_MATH2

template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T pown(T x, int n) {
  using W = detail::math_work_t<T>;
  // The int exponent makes std::pow compute in double even when W is float, so the cast narrows
  // the result to T. Negative exponents work: pown(2, -3) is 0.125.
  return static_cast<T>(std::pow(static_cast<W>(x), n));
}

// fma/mad: one rounding in the working type (for half: exact in float, then rounded).
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T fma(T a, T b, T c) {
  using W = detail::math_work_t<T>;
  // Half operands go through float up to double. Each has at most 11 significant bits, so the
  // product needs at most 22 and double holds it exactly before the addition.
  if constexpr (std::is_same_v<T, half>)
    return static_cast<T>(std::fma(static_cast<double>(float(a)), double(float(b)), double(float(c))));
  else
    return std::fma(static_cast<W>(a), static_cast<W>(b), static_cast<W>(c));
}
// Takes the same path as fma, so both return identical results for the same operands.
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T mad(T a, T b, T c) {
  return fma(a, b, c);
}

// The operand is widened first because the std classification functions take the standard floating
// types. Widening keeps NaN, infinity and the sign, so the answer holds for the half value too.
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline bool isnan(T x) { return std::isnan(static_cast<detail::math_work_t<T>>(x)); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline bool isinf(T x) { return std::isinf(static_cast<detail::math_work_t<T>>(x)); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline bool isfinite(T x) { return std::isfinite(static_cast<detail::math_work_t<T>>(x)); }
// Reads the sign bit itself, so it is true for -0.0, where x < 0 would be false.
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline bool signbit(T x) { return std::signbit(static_cast<detail::math_work_t<T>>(x)); }

// min/max/clamp for one type (floating: as fmin/fmax; integers: plain).
template <class T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, half>, int> = 0>
inline T max(T a, T b) {
  // With one NaN operand the floating branch returns the other one: max(NaN, 3) is 3. The integer
  // branch returns a when both are equal.
  if constexpr (detail::is_gen_float_v<T>) return fmax(a, b);
  else return a < b ? b : a;
}
template <class T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, half>, int> = 0>
inline T min(T a, T b) {
  if constexpr (detail::is_gen_float_v<T>) return fmin(a, b);
  else return b < a ? b : a;
}
template <class T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, half>, int> = 0>
inline T clamp(T x, T lo, T hi) {
  // The upper bound is applied last, so hi wins if lo is greater than hi. A NaN x becomes lo in
  // the inner max, and the result is then min(lo, hi).
  return min(max(x, lo), hi);
}

template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
inline T abs(T x) {
  // Unsigned values pass through unchanged. Types narrower than int are negated as int and cast
  // back, so an 8-bit -5 gives 5, while -128 becomes 128 and wraps to -128 again.
  return x < 0 ? static_cast<T>(-x) : x;
}

// High half of the full product of two integers.
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
inline T mul_hi(T a, T b) {
  // Types under 8 bytes fit their full product in 64 bits; 8-byte types need the 128-bit branch.
  if constexpr (sizeof(T) < 8) {
    using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // Widening before the multiplication is what keeps the high bits. For 32-bit unsigned
    // 0x80000000 * 4 the product is 0x200000000, and shifting by 32 leaves 2. Signed types use a
    // signed W, so the shift carries the sign: -1 * 1 gives -1.
    return static_cast<T>((static_cast<W>(a) * static_cast<W>(b)) >> (8 * sizeof(T)));
  } else {
    // __extension__ lets the non-standard 128-bit type pass under pedantic warnings.
    __extension__ typedef __int128 i128;
    __extension__ typedef unsigned __int128 u128;
    using W = std::conditional_t<std::is_signed_v<T>, i128, u128>;
    return static_cast<T>((static_cast<W>(a) * static_cast<W>(b)) >> 64);
  }
}

namespace native {
// The sycl:: qualification matters in these forwarders: an unqualified exp would find native::exp
// first and call itself.
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T exp(T x) { return sycl::exp(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T exp2(T x) { return sycl::exp2(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T exp10(T x) { return sycl::exp10(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T log(T x) { return sycl::log(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T log2(T x) { return sycl::log2(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T sqrt(T x) { return sycl::sqrt(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T rsqrt(T x) { return sycl::rsqrt(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T sin(T x) { return sycl::sin(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T cos(T x) { return sycl::cos(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T tan(T x) { return sycl::tan(x); }
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T recip(T x) {
  using W = detail::math_work_t<T>;
  // Divides in the working type, so a half quotient is rounded to half just once, at the end. A
  // zero argument gives an infinity of the same sign.
  return static_cast<T>(W(1) / static_cast<W>(x));
}
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T divide(T x, T y) {
  using W = detail::math_work_t<T>;
  return static_cast<T>(static_cast<W>(x) / static_cast<W>(y));
}
// The outer powr evaluates std::pow in the working type, so powr(2, 10) is 1024.
template <class T, std::enable_if_t<detail::is_gen_float_v<T>, int> = 0>
inline T powr(T x, T y) { return sycl::powr(x, y); }
}  // namespace native

}  // namespace _V1
}  // namespace sycl
