// Lane-wise math of explicit-SIMD kernels, on simd, views and scalars.
//
// Floating functions compute each lane in float (double lanes in double) with
// the precise host functions and round the result to the lane type; half lanes
// therefore get the float result rounded once to half.
//
// exp and exp2 on float (and half) lanes are branch-free polynomial forms that
// vectorise, within 1.2 ulp of the exact result over the whole float range
// (overflow to infinity, underflow through the subnormals to zero); double
// lanes and the other functions use the host library.
//
// NaN behaviour:
// - exp, exp2, log, log2, sqrt, inv, rsqrt, sin, cos, pow, tanh: IEEE, a NaN
//   lane gives NaN (pow(x, 0) = 1 and pow(1, y) = 1 even for NaN, as in C).
// - max and min: a lane with exactly one NaN operand gives the other operand
//   (IEEE maxNum/minNum, as the device's max/min); two NaNs give NaN.
//   max(-0, +0) and min(-0, +0) may give either zero.
// - abs: clears the sign bit, so abs(NaN) is a NaN with the sign cleared.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <sycl/ext/esimd/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace esimd {
namespace detail {

template <class T>
struct type_identity {
  using type = T;
};
template <class T>
using identity_t = typename type_identity<T>::type;

template <class X>
inline constexpr bool is_view_v = is_simd_like_v<X> && !std::is_base_of_v<
                                                           simd<elem_t<X>, operand_traits<X>::length>, std::decay_t<X>>;

template <class T>
inline constexpr bool is_float_lane_v = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// The typed overloads (simd<T,N> with simd<T,N> or T) take every call whose
// operands already agree; this generic form takes the rest (views, mixed types).
template <class X, class Y>
inline constexpr bool needs_generic_v =
    binary_ok_v<X, Y> &&
    (is_view_v<X> || is_view_v<Y> || !std::is_same_v<elem_t<X>, elem_t<Y>>);

// maxNum / minNum without a library call, so the loops vectorise.
template <class W>
inline W max_num(W a, W b) {
  if constexpr (std::is_floating_point_v<W>) {
    W r = a < b ? b : a;
    return a != a ? b : r;
  } else {
    return a < b ? b : a;
  }
}
template <class W>
inline W min_num(W a, W b) {
  if constexpr (std::is_floating_point_v<W>) {
    W r = b < a ? b : a;
    return a != a ? b : r;
  } else {
    return b < a ? b : a;
  }
}

template <class W>
inline W abs_lane(W a) {
  if constexpr (std::is_floating_point_v<W>) return std::fabs(a);
  else if constexpr (std::is_signed_v<W>) return a < 0 ? static_cast<W>(-a) : a;
  else return a;
}

// sqrt over a lane array with the hardware instruction (std::sqrt keeps errno
// handling that stops the compiler from vectorising it).
template <class W, int N>
inline void sqrt_n(const W* in, W* out) {
  int i = 0;
#if defined(__AVX__)
  if constexpr (std::is_same_v<W, float>) {
    for (; i + 8 <= N; i += 8) _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_loadu_ps(in + i)));
    for (; i + 4 <= N; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
  } else if constexpr (std::is_same_v<W, double>) {
    for (; i + 4 <= N; i += 4) _mm256_storeu_pd(out + i, _mm256_sqrt_pd(_mm256_loadu_pd(in + i)));
  }
#elif defined(__SSE2__)
  if constexpr (std::is_same_v<W, float>) {
    for (; i + 4 <= N; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
  } else if constexpr (std::is_same_v<W, double>) {
    for (; i + 2 <= N; i += 2) _mm_storeu_pd(out + i, _mm_sqrt_pd(_mm_loadu_pd(in + i)));
  }
#endif
  for (; i < N; ++i) out[i] = std::sqrt(in[i]);
}

// c ? a : b as bit operations: sequences of floating selects otherwise get
// turned into branches, which stop the loops from vectorising.
inline float select_bits(bool c, float a, float b) {
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
  return __builtin_bit_cast(float, (__builtin_bit_cast(std::uint32_t, a) & m) |
                                       (__builtin_bit_cast(std::uint32_t, b) & ~m));
}

// 2^x in float: x = n + f with |f| <= 1/2, 2^f from its Taylor polynomial,
// 2^n applied as two exact power-of-two factors (so subnormal results and
// overflow come out right).
inline float exp2_lane(float x) {
  float xc = select_bits(x > 128.0f, 128.0f, x);
  xc = select_bits(xc < -151.0f, -151.0f, xc);
  const float n = (xc + 12582912.0f) - 12582912.0f;  // round to integer (1.5 * 2^23)
  const float f = xc - n;
  float p = 1.5252733804059841e-5f;
  p = p * f + 1.5403530393381609e-4f;
  p = p * f + 1.3333558146428443e-3f;
  p = p * f + 9.6181291076284772e-3f;
  p = p * f + 5.5504108664821580e-2f;
  p = p * f + 2.4022650695910071e-1f;
  p = p * f + 6.9314718055994531e-1f;
  p = p * f + 1.0f;
  const int ni = static_cast<int>(n);
  const int n1 = ni >> 1, n2 = ni - n1;
  const float s1 = __builtin_bit_cast(float, static_cast<std::uint32_t>(n1 + 127) << 23);
  const float s2 = __builtin_bit_cast(float, static_cast<std::uint32_t>(n2 + 127) << 23);
  const float r = p * s1 * s2;
  return select_bits(x != x, x, r);
}

// e^x in float: n = round(x log2 e), r = x - n ln 2 in two parts (Cody-Waite),
// e^r from its Taylor polynomial, then 2^n as in exp2_lane.
inline float exp_lane(float x) {
  float xc = select_bits(x > 89.0f, 89.0f, x);
  xc = select_bits(xc < -104.0f, -104.0f, xc);
  const float n = (xc * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = (xc - n * 0.693145751953125f) - n * 1.428606765330187045e-06f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  const int ni = static_cast<int>(n);
  const int n1 = ni >> 1, n2 = ni - n1;
  const float s1 = __builtin_bit_cast(float, static_cast<std::uint32_t>(n1 + 127) << 23);
  const float s2 = __builtin_bit_cast(float, static_cast<std::uint32_t>(n2 + 127) << 23);
  const float res = p * s1 * s2;
  return select_bits(x != x, x, res);
}

template <class W>
inline W exp2_work(W a) {
  if constexpr (std::is_same_v<W, float>) return exp2_lane(a);
  else return std::exp2(a);
}
template <class W>
inline W exp_work(W a) {
  if constexpr (std::is_same_v<W, float>) return exp_lane(a);
  else return std::exp(a);
}

template <class T, int N, class F>
inline simd<T, N> sqrt_then(const simd<T, N>& x, F f) {
  using W = work_t<T>;
  simd<W, N> s(detail::no_init);
  if constexpr (std::is_same_v<W, T>) {
    sqrt_n<W, N>(x.data(), s.data());
  } else {
    const simd<W, N> in(x);
    sqrt_n<W, N>(in.data(), s.data());
  }
  W* d = s.data();
  for (int i = 0; i < N; ++i) d[i] = f(d[i]);
  if constexpr (std::is_same_v<W, T>) return s;
  else return simd<T, N>(s);
}

}  // namespace detail

// Unary floating functions: typed simd form, view form, scalar form.
#define SYCLCPU_ESIMD_UNARY(name, expr)                                                                   \
  template <class T, int N>                                                                               \
  inline simd<T, N> name(const simd<T, N>& x) {                                                           \
    static_assert(detail::is_float_lane_v<T>, #name " needs floating lanes");                              \
    return detail::apply1<T>(x, [](auto a) {                                                              \
      using W = decltype(a);                                                                              \
      (void)sizeof(W);                                                                                    \
      return expr;                                                                                        \
    });                                                                                                   \
  }                                                                                                       \
  template <class X, std::enable_if_t<detail::is_view_v<X>, int> = 0>                                     \
  inline auto name(const X& x) {                                                                          \
    return name(x.read());                                                                                \
  }                                                                                                       \
  template <class T, std::enable_if_t<detail::is_float_lane_v<T>, int> = 0>                               \
  inline T name(T x) {                                                                                    \
    using W = detail::work_t<T>;                                                                          \
    const W a = static_cast<W>(x);                                                                        \
    return static_cast<T>(expr);                                                                          \
  }

SYCLCPU_ESIMD_UNARY(exp, detail::exp_work(a))
SYCLCPU_ESIMD_UNARY(exp2, detail::exp2_work(a))
SYCLCPU_ESIMD_UNARY(log, std::log(a))
SYCLCPU_ESIMD_UNARY(log2, std::log2(a))
SYCLCPU_ESIMD_UNARY(inv, W(1) / a)
SYCLCPU_ESIMD_UNARY(sin, std::sin(a))
SYCLCPU_ESIMD_UNARY(cos, std::cos(a))
SYCLCPU_ESIMD_UNARY(tanh, std::tanh(a))
SYCLCPU_ESIMD_UNARY(floor, std::floor(a))
SYCLCPU_ESIMD_UNARY(ceil, std::ceil(a))
SYCLCPU_ESIMD_UNARY(trunc, std::trunc(a))
#undef SYCLCPU_ESIMD_UNARY

template <class T, int N>
inline simd<T, N> sqrt(const simd<T, N>& x) {
  static_assert(detail::is_float_lane_v<T>, "sqrt needs floating lanes");
  return detail::sqrt_then<T, N>(x, [](auto s) { return s; });
}
template <class X, std::enable_if_t<detail::is_view_v<X>, int> = 0>
inline auto sqrt(const X& x) {
  return sqrt(x.read());
}
template <class T, std::enable_if_t<detail::is_float_lane_v<T>, int> = 0>
inline T sqrt(T x) {
  using W = detail::work_t<T>;
  return static_cast<T>(std::sqrt(static_cast<W>(x)));
}

// rsqrt: 1 / sqrt(x), both correctly rounded steps.
template <class T, int N>
inline simd<T, N> rsqrt(const simd<T, N>& x) {
  static_assert(detail::is_float_lane_v<T>, "rsqrt needs floating lanes");
  return detail::sqrt_then<T, N>(x, [](auto s) { return decltype(s)(1) / s; });
}
template <class X, std::enable_if_t<detail::is_view_v<X>, int> = 0>
inline auto rsqrt(const X& x) {
  return rsqrt(x.read());
}
template <class T, std::enable_if_t<detail::is_float_lane_v<T>, int> = 0>
inline T rsqrt(T x) {
  using W = detail::work_t<T>;
  return static_cast<T>(W(1) / std::sqrt(static_cast<W>(x)));
}

// abs on integer and floating lanes.
template <class T, int N>
inline simd<T, N> abs(const simd<T, N>& x) {
  return detail::apply1<T>(x, [](auto a) { return detail::abs_lane(a); });
}
template <class X, std::enable_if_t<detail::is_view_v<X>, int> = 0>
inline auto abs(const X& x) {
  return abs(x.read());
}
template <class T, std::enable_if_t<detail::is_scalar_v<T>, int> = 0>
inline T abs(T x) {
  return static_cast<T>(detail::abs_lane(static_cast<detail::work_t<T>>(x)));
}

// Binary functions: typed forms, generic form for views and mixed types, scalars.
#define SYCLCPU_ESIMD_BINARY(name, expr, needs_float)                                                     \
  template <class T, int N>                                                                               \
  inline simd<T, N> name(const simd<T, N>& x, const simd<T, N>& y) {                                      \
    static_assert(!needs_float || detail::is_float_lane_v<T>, #name " needs floating lanes");             \
    return detail::apply2<T>(x, y, [](auto a, auto b) { return expr; });                                  \
  }                                                                                                       \
  template <class T, int N>                                                                               \
  inline simd<T, N> name(const simd<T, N>& x, detail::identity_t<T> y) {                                  \
    static_assert(!needs_float || detail::is_float_lane_v<T>, #name " needs floating lanes");             \
    return detail::apply2<T>(x, y, [](auto a, auto b) { return expr; });                                  \
  }                                                                                                       \
  template <class T, int N>                                                                               \
  inline simd<T, N> name(detail::identity_t<T> x, const simd<T, N>& y) {                                  \
    static_assert(!needs_float || detail::is_float_lane_v<T>, #name " needs floating lanes");             \
    return detail::apply2<T>(x, y, [](auto a, auto b) { return expr; });                                  \
  }                                                                                                       \
  template <class X, class Y, std::enable_if_t<detail::needs_generic_v<X, Y>, int> = 0>                   \
  inline auto name(const X& x, const Y& y) {                                                              \
    using R = detail::binary_result_t<X, Y>;                                                              \
    static_assert(!needs_float || detail::is_float_lane_v<R>, #name " needs floating lanes");             \
    return detail::apply2<R>(x, y, [](auto a, auto b) { return expr; });                                  \
  }                                                                                                       \
  template <class T, std::enable_if_t<detail::is_scalar_v<T>, int> = 0>                                   \
  inline T name(T x, T y) {                                                                               \
    using W = detail::work_t<T>;                                                                          \
    const W a = static_cast<W>(x), b = static_cast<W>(y);                                                 \
    return static_cast<T>(expr);                                                                          \
  }

SYCLCPU_ESIMD_BINARY(max, detail::max_num(a, b), false)
SYCLCPU_ESIMD_BINARY(min, detail::min_num(a, b), false)
SYCLCPU_ESIMD_BINARY(pow, std::pow(a, b), true)
#undef SYCLCPU_ESIMD_BINARY

// Reductions over all lanes. reduce<T>(v, op) combines by halving (lanes i and i + half) while the
// count is even, then left to right; hmax/hmin use max/min. Every step rounds to T (half lanes:
// each halving level is one lane-wise operation in float, rounded back once).
template <class T, int N, class Op>
inline T reduce(const simd<T, N>& v, Op op) {
  if constexpr (N > 1 && N % 2 == 0) {
    const simd<T, N / 2> lo = v.template select<N / 2, 1>(0);
    const simd<T, N / 2> hi = v.template select<N / 2, 1>(N / 2);
    return reduce<T>(detail::apply2<T>(lo, hi, op), op);
  } else {
    using W = detail::work_t<T>;
    W r = static_cast<W>(v[0]);
    for (int i = 1; i < N; ++i)
      r = static_cast<W>(detail::convert_scalar<T>(static_cast<W>(op(r, static_cast<W>(v[i])))));
    return detail::convert_scalar<T>(r);
  }
}
template <class T, class X, class Op, std::enable_if_t<detail::is_view_v<X>, int> = 0>
inline T reduce(const X& v, Op op) {
  return reduce<T>(simd<T, std::decay_t<X>::length>(v), op);
}
template <class T, class X>
inline T hmax(const X& v) {
  return reduce<T>(simd<T, std::decay_t<X>::length>(v), [](auto a, auto b) { return detail::max_num(a, b); });
}
template <class T, class X>
inline T hmin(const X& v) {
  return reduce<T>(simd<T, std::decay_t<X>::length>(v), [](auto a, auto b) { return detail::min_num(a, b); });
}

}  // namespace esimd
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
