// simd<T, N>, simd_mask<N> and the region views of explicit-SIMD kernels.
//
// A simd is N contiguous lanes held by value; every operation is a plain loop
// over the lanes that the compiler vectorises. half lanes are processed in
// float (bulk hardware conversion where available) and rounded back to half
// after every operation, as on the device.
//
// Views (select, bit_cast_view, 2-D select, row, column) refer to the lanes of
// an enclosing simd; they read and write its bytes with alias-safe copies, so
// a view of another element type is well defined. A view lives no longer than
// the simd it was taken from; select/bit_cast_view on a temporary simd give a
// plain simd copy instead.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include <sycl/detail/work_item.hpp>
#include <sycl/half.hpp>

#if defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace esimd {

template <class T, int N>
class simd;
template <class T, int R, int C, int RowPitch, int ColStride, bool Is2D>
class simd_view;
template <class T, int N>
class simd_mask_impl;
template <int N>
using simd_mask = simd_mask_impl<std::uint16_t, N>;

// Alignment flags of block accesses: element_aligned (any element boundary),
// vector_aligned (the alignment of simd<T, N>), overaligned<A> (A bytes).
struct element_aligned_tag {
  template <class T, int N>
  static constexpr unsigned alignment = alignof(T);
};
struct vector_aligned_tag {
  template <class T, int N>
  static constexpr unsigned alignment = alignof(simd<T, N>);
};
template <unsigned A>
struct overaligned_tag {
  static_assert(A != 0 && (A & (A - 1)) == 0, "alignment must be a power of two");
  template <class T, int N>
  static constexpr unsigned alignment = A > alignof(T) ? A : alignof(T);
};
inline constexpr element_aligned_tag element_aligned{};
inline constexpr vector_aligned_tag vector_aligned{};
template <unsigned A>
inline constexpr overaligned_tag<A> overaligned{};

template <class F>
struct is_simd_flag_type : std::false_type {};
template <>
struct is_simd_flag_type<element_aligned_tag> : std::true_type {};
template <>
struct is_simd_flag_type<vector_aligned_tag> : std::true_type {};
template <unsigned A>
struct is_simd_flag_type<overaligned_tag<A>> : std::true_type {};
template <class F>
inline constexpr bool is_simd_flag_type_v = is_simd_flag_type<F>::value;

namespace detail {

using ::sycl::half;

struct simd_like_tag {};

template <class T>
inline constexpr bool is_vectorizable_v =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, half>;

template <class X>
inline constexpr bool is_simd_like_v = std::is_base_of_v<simd_like_tag, std::decay_t<X>>;

template <class X>
inline constexpr bool is_scalar_v = is_vectorizable_v<std::decay_t<X>>;

template <class X, class = void>
struct is_mask : std::false_type {};
template <class X>
struct is_mask<X, std::void_t<typename std::decay_t<X>::is_simd_mask>> : std::true_type {};
template <class X>
inline constexpr bool is_mask_v = is_mask<X>::value;

// Element type and lane count of an operand; a scalar is broadcast.
template <class X, bool = is_simd_like_v<X>>
struct operand_traits {
  using type = std::decay_t<X>;
  static constexpr int length = 0;
};
template <class X>
struct operand_traits<X, true> {
  using type = typename std::decay_t<X>::element_type;
  static constexpr int length = std::decay_t<X>::length;
};
template <class X>
using elem_t = typename operand_traits<X>::type;

// The type lanes of T are computed in: half in float, everything else as is.
template <class T>
using work_t = std::conditional_t<std::is_same_v<T, half>, float, T>;

// Result element type of a binary arithmetic operation: the C++ usual
// arithmetic conversions, with half ranked below float and above integers.
template <class A, class B>
struct arith_result {
  using type = decltype(std::declval<A>() + std::declval<B>());
};
template <>
struct arith_result<half, half> {
  using type = half;
};
template <class B>
struct arith_result<half, B> {
  using type = std::conditional_t<std::is_floating_point_v<B>, B, half>;
};
template <class A>
struct arith_result<A, half> {
  using type = std::conditional_t<std::is_floating_point_v<A>, A, half>;
};
template <class A, class B>
using arith_result_t = typename arith_result<A, B>::type;

// Length of a binary operation, 0 if the operands do not fit together.
template <class X, class Y>
constexpr int binary_length() {
  constexpr int lx = operand_traits<X>::length, ly = operand_traits<Y>::length;
  if constexpr (is_simd_like_v<X> && is_simd_like_v<Y>) return lx == ly ? lx : 0;
  else if constexpr (is_simd_like_v<X> && is_scalar_v<Y>) return lx;
  else if constexpr (is_scalar_v<X> && is_simd_like_v<Y>) return ly;
  else return 0;
}
template <class X, class Y>
inline constexpr bool binary_ok_v = binary_length<X, Y>() > 0;

constexpr int simd_alignment(int bytes) {
  int a = 1;
  while (a < bytes && a < 64) a *= 2;
  return a;
}

// One lane converted between element types (half: round to nearest even).
template <class To, class From>
inline To convert_scalar(From v) {
  if constexpr (std::is_same_v<To, From>) return v;
  else if constexpr (std::is_same_v<To, half>) {
    if constexpr (std::is_same_v<From, double>) return half(v);
    else return half(static_cast<float>(v));
  } else if constexpr (std::is_same_v<From, half>) return static_cast<To>(static_cast<float>(v));
  else return static_cast<To>(v);
}

// Copy of a fixed number of bytes as unrolled 32-byte moves (a plain loop or
// memcpy of a large simd becomes a library call).
template <std::size_t Bytes>
inline void copy_bytes(void* dst, const void* src) {
  typedef char chunk __attribute__((vector_size(32), may_alias, aligned(1)));
  char* d = static_cast<char*>(dst);
  const char* s = static_cast<const char*>(src);
  constexpr std::size_t full = Bytes / 32;
  if constexpr (full > 0) {
#pragma GCC unroll 128
    for (std::size_t i = 0; i < full; ++i)
      *reinterpret_cast<chunk*>(d + 32 * i) = *reinterpret_cast<const chunk*>(s + 32 * i);
  }
  if constexpr (Bytes % 32 != 0) __builtin_memcpy(d + 32 * full, s + 32 * full, Bytes % 32);
}

// Constructs a simd without touching its lanes (for lanes written right after).
struct no_init_t {
  explicit constexpr no_init_t() = default;
};
inline constexpr no_init_t no_init{};

// Fixed-length half <-> float conversions (hardware converters where compiled for them). Lengths
// that are not a multiple of eight go through one register with the rest zero. The 16-lane
// converters are the zero-masked forms with every lane kept: the same instruction as the unmasked
// forms, whose undefined pass-through operand GCC reports as used uninitialized.
template <int N>
inline void half_to_float_fixed(const half* src, float* dst) {
  const std::uint16_t* s = reinterpret_cast<const std::uint16_t*>(src);
  int i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= N; i += 16)
    _mm512_storeu_ps(dst + i,
                     _mm512_maskz_cvtph_ps(0xffff, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i))));
#endif
#if defined(__F16C__)
  for (; i + 8 <= N; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  constexpr int rest = N % 8;
  if constexpr (rest != 0) {
    __m128i h = _mm_setzero_si128();
    __builtin_memcpy(&h, s + i, sizeof(std::uint16_t) * rest);
    if constexpr (rest <= 4) {
      const __m128 f = _mm_cvtph_ps(h);
      __builtin_memcpy(dst + i, &f, sizeof(float) * rest);
    } else {
      const __m256 f = _mm256_cvtph_ps(h);
      __builtin_memcpy(dst + i, &f, sizeof(float) * rest);
    }
  }
#else
  for (; i < N; ++i) dst[i] = ::sycl::detail::half_bits_to_float(s[i]);
#endif
}

template <int N>
inline void float_to_half_fixed(const float* src, half* dst) {
  std::uint16_t* d = reinterpret_cast<std::uint16_t*>(dst);
  int i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= N; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                        _mm512_maskz_cvtps_ph(0xffff, _mm512_loadu_ps(src + i),
                                              _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
#if defined(__F16C__)
  for (; i + 8 <= N; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  constexpr int rest = N % 8;
  if constexpr (rest != 0) {
    __m128i h;
    if constexpr (rest <= 4) {
      __m128 f = _mm_setzero_ps();
      __builtin_memcpy(&f, src + i, sizeof(float) * rest);
      h = _mm_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    } else {
      __m256 f = _mm256_setzero_ps();
      __builtin_memcpy(&f, src + i, sizeof(float) * rest);
      h = _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
    __builtin_memcpy(d + i, &h, sizeof(std::uint16_t) * rest);
  }
#else
  for (; i < N; ++i) d[i] = ::sycl::detail::float_to_half_bits(src[i]);
#endif
}

// N lanes converted between element types.
template <class To, class From, int N>
inline void convert_n(const From* __restrict src, To* __restrict dst) {
  if constexpr (std::is_same_v<To, From>) {
    copy_bytes<sizeof(To) * N>(dst, src);
  } else if constexpr (std::is_same_v<To, float> && std::is_same_v<From, half>) {
    half_to_float_fixed<N>(src, dst);
  } else if constexpr (std::is_same_v<To, half> && std::is_same_v<From, float>) {
    float_to_half_fixed<N>(src, dst);
  } else if constexpr (std::is_same_v<To, half> && !std::is_same_v<From, double>) {
    alignas(64) float t[N];
    for (int i = 0; i < N; ++i) t[i] = static_cast<float>(src[i]);
    float_to_half_fixed<N>(t, dst);
  } else if constexpr (std::is_same_v<From, half>) {
    alignas(64) float t[N];
    half_to_float_fixed<N>(src, t);
    for (int i = 0; i < N; ++i) dst[i] = static_cast<To>(t[i]);
  } else {
    for (int i = 0; i < N; ++i) dst[i] = convert_scalar<To>(src[i]);
  }
}

// Alias-safe lane access for views (they may reinterpret another type's bytes).
template <class T>
inline T load_lane(const unsigned char* p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(T));
  return v;
}
template <class T>
inline void store_lane(unsigned char* p, T v) {
  __builtin_memcpy(p, &v, sizeof(T));
}

[[noreturn]] inline void region_fault(int offset, int size, int stride, int length) {
  ::sycl::detail::kernel_fault("simd region out of range",
                               "select<" + std::to_string(size) + ", " + std::to_string(stride) + ">(" +
                                   std::to_string(offset) + ") of " + std::to_string(length) + " lanes");
}

inline void check_region(int offset, int size, int stride, int length) {
  if (__builtin_expect(offset < 0 || offset + (size - 1) * stride >= length, 0))
    region_fault(offset, size, stride, length);
}

[[noreturn]] inline void lane_fault(int index, int length) {
  ::sycl::detail::kernel_fault("simd index out of range",
                               "lane " + std::to_string(index) + " of " + std::to_string(length) + " lanes");
}

// Lane i of `length` lanes, checked in every build (a read past a simd is as wrong as one past an array).
inline int checked_lane(int index, int length) {
  if (__builtin_expect(static_cast<unsigned>(index) >= static_cast<unsigned>(length), 0)) lane_fault(index, length);
  return index;
}

// Every byte of a simd that nothing has written yet: NaN in every float type, like fresh local memory.
constexpr unsigned char poison_byte = 0xFF;

template <class W, class X, bool = is_simd_like_v<X>>
struct lanes;

}  // namespace detail

// ---------------------------------------------------------------------------
// Views. Element (i, j) of a view lies at lane i * RowPitch + j * ColStride of
// the storage it refers to; a 1-D view has R = 1.
template <class T, int R, int C, int RowPitch, int ColStride, bool Is2D>
class simd_view : public detail::simd_like_tag {
  static_assert(R >= 1 && C >= 1, "empty region");

 public:
  using element_type = T;
  using value_type = T;
  static constexpr int length = R * C;
  static constexpr int rows = R;
  static constexpr int cols = C;
  static constexpr bool contiguous = ColStride == 1 && (R == 1 || RowPitch == C);

  explicit simd_view(unsigned char* p) : p_(p) {}
  simd_view(const simd_view&) = default;

  // Lane k in row-major order.
  unsigned char* lane_ptr(int k) const {
    return p_ + (static_cast<long>(k / C) * RowPitch + static_cast<long>(k % C) * ColStride) * long(sizeof(T));
  }

  simd<T, length> read() const {
    simd<T, length> r(detail::no_init);
    T* d = r.data();
    if constexpr (contiguous) {
      detail::copy_bytes<sizeof(T) * length>(d, p_);
    } else if constexpr (R == 1) {
      for (int j = 0; j < C; ++j) d[j] = detail::load_lane<T>(p_ + long(j) * ColStride * long(sizeof(T)));
    } else {
      for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
          d[i * C + j] = detail::load_lane<T>(p_ + (long(i) * RowPitch + long(j) * ColStride) * long(sizeof(T)));
    }
    return r;
  }
  operator simd<T, length>() const { return read(); }

  void write(const simd<T, length>& v) const {
    const T* s = v.data();
    if constexpr (contiguous) {
      detail::copy_bytes<sizeof(T) * length>(p_, s);
    } else if constexpr (R == 1) {
      for (int j = 0; j < C; ++j) detail::store_lane<T>(p_ + long(j) * ColStride * long(sizeof(T)), s[j]);
    } else {
      for (int i = 0; i < R; ++i)
        for (int j = 0; j < C; ++j)
          detail::store_lane<T>(p_ + (long(i) * RowPitch + long(j) * ColStride) * long(sizeof(T)), s[i * C + j]);
    }
  }

  // Assignment writes the lanes (a view never rebinds); the source is read
  // completely before any lane is written, so overlapping regions are fine.
  const simd_view& operator=(const simd_view& other) const {
    write(other.read());
    return *this;
  }
  simd_view& operator=(const simd_view& other) {
    write(other.read());
    return *this;
  }
  template <class X, std::enable_if_t<detail::is_simd_like_v<X> || detail::is_scalar_v<X>, int> = 0>
  const simd_view& operator=(const X& x) const {
    write(simd<T, length>(x));
    return *this;
  }

#define SYCLCPU_VIEW_COMPOUND(op)                                                              \
  template <class X, std::enable_if_t<detail::is_simd_like_v<X> || detail::is_scalar_v<X>, int> = 0> \
  const simd_view& operator op##=(const X& x) const {                                          \
    write(simd<T, length>(read() op x));                                                       \
    return *this;                                                                              \
  }
  SYCLCPU_VIEW_COMPOUND(+)
  SYCLCPU_VIEW_COMPOUND(-)
  SYCLCPU_VIEW_COMPOUND(*)
  SYCLCPU_VIEW_COMPOUND(/)
  SYCLCPU_VIEW_COMPOUND(%)
  SYCLCPU_VIEW_COMPOUND(&)
  SYCLCPU_VIEW_COMPOUND(|)
  SYCLCPU_VIEW_COMPOUND(^)
  SYCLCPU_VIEW_COMPOUND(<<)
  SYCLCPU_VIEW_COMPOUND(>>)
#undef SYCLCPU_VIEW_COMPOUND

  simd<T, length> operator-() const { return -read(); }
  simd<T, length> operator+() const { return read(); }
  simd<T, length> operator~() const { return ~read(); }

  // One lane, read and written through a small proxy.
  class lane_ref {
   public:
    explicit lane_ref(unsigned char* p) : p_(p) {}
    operator T() const { return detail::load_lane<T>(p_); }
    const lane_ref& operator=(T v) const {
      detail::store_lane<T>(p_, v);
      return *this;
    }
    const lane_ref& operator=(const lane_ref& o) const { return *this = T(o); }
#define SYCLCPU_LANE_COMPOUND(op)                                  \
    template <class S>                                             \
    const lane_ref& operator op##=(S s) const {                    \
      return *this = detail::convert_scalar<T>(T(*this) op s);     \
    }
    SYCLCPU_LANE_COMPOUND(+)
    SYCLCPU_LANE_COMPOUND(-)
    SYCLCPU_LANE_COMPOUND(*)
    SYCLCPU_LANE_COMPOUND(/)
#undef SYCLCPU_LANE_COMPOUND
   private:
    unsigned char* p_;
  };
  lane_ref operator[](int k) const { return lane_ref(lane_ptr(detail::checked_lane(k, length))); }
  lane_ref operator()(int k) const { return lane_ref(lane_ptr(detail::checked_lane(k, length))); }

  // 1-D region of a 1-D or contiguous 2-D view.
  template <int S, int Stride = 1>
  simd_view<T, 1, S, 0, ColStride * Stride, false> select(int offset = 0) const {
    static_assert(R == 1 || contiguous, "a 1-D select needs a 1-D or contiguous view");
    detail::check_region(offset, S, Stride, length);
    return simd_view<T, 1, S, 0, ColStride * Stride, false>(p_ + long(offset) * ColStride * long(sizeof(T)));
  }

  // 2-D region: RS rows RStride apart from row r, CS columns CStride apart from column c.
  template <int RS, int RStride, int CS, int CStride>
  simd_view<T, RS, CS, RowPitch * RStride, ColStride * CStride, true> select(int r = 0, int c = 0) const {
    static_assert(Is2D, "a 2-D select needs a 2-D view");
    detail::check_region(r, RS, RStride, R);
    detail::check_region(c, CS, CStride, C);
    return simd_view<T, RS, CS, RowPitch * RStride, ColStride * CStride, true>(
        p_ + (long(r) * RowPitch + long(c) * ColStride) * long(sizeof(T)));
  }

  simd_view<T, 1, C, 0, ColStride, false> row(int i) const {
    detail::check_region(i, 1, 1, R);
    return simd_view<T, 1, C, 0, ColStride, false>(p_ + long(i) * RowPitch * long(sizeof(T)));
  }
  simd_view<T, 1, R, 0, RowPitch, false> column(int j) const {
    static_assert(Is2D, "column needs a 2-D view");
    detail::check_region(j, 1, 1, C);
    return simd_view<T, 1, R, 0, RowPitch, false>(p_ + long(j) * ColStride * long(sizeof(T)));
  }

  template <class U>
  auto bit_cast_view() const {
    static_assert(contiguous || sizeof(U) == sizeof(T), "bit_cast_view needs a contiguous view");
    static_assert((length * sizeof(T)) % sizeof(U) == 0, "size is not a multiple of the new element");
    if constexpr (contiguous) {
      constexpr int M = int(length * sizeof(T) / sizeof(U));
      return simd_view<U, 1, M, 0, 1, false>(p_);
    } else {
      return simd_view<U, R, C, RowPitch, ColStride, Is2D>(p_);
    }
  }
  template <class U, int R2, int C2>
  simd_view<U, R2, C2, C2, 1, true> bit_cast_view() const {
    static_assert(contiguous, "bit_cast_view needs a contiguous view");
    static_assert(R2 * C2 * sizeof(U) == length * sizeof(T), "bit_cast_view must keep the size");
    return simd_view<U, R2, C2, C2, 1, true>(p_);
  }

  template <int Rep>
  simd<T, Rep * length> replicate() const {
    return read().template replicate<Rep>();
  }

  template <class X, class M>
  void merge(const X& val, const M& mask) const {
    write(esimd_merge_helper(simd<T, length>(val), read(), mask));
  }

  unsigned char* byte_ptr() const { return p_; }

 private:
  template <class M>
  static simd<T, length> esimd_merge_helper(const simd<T, length>& a, const simd<T, length>& b, const M& m) {
    simd<T, length> r(detail::no_init);
    for (int i = 0; i < length; ++i) r.data()[i] = m[i] ? a.data()[i] : b.data()[i];
    return r;
  }
  unsigned char* p_;
};

// ---------------------------------------------------------------------------
template <class T, int N>
class alignas(detail::simd_alignment(N * int(sizeof(T)))) simd : public detail::simd_like_tag {
  static_assert(N >= 1, "a simd has at least one lane");
  static_assert(detail::is_vectorizable_v<T>, "unsupported simd element type");

 public:
  using element_type = T;
  using value_type = T;
  using raw_element_type = T;
  static constexpr int length = N;
  static constexpr int size() { return N; }

  // `simd x;` (and `simd x{}`) hold the poison until written, so a lane read before it is written
  // shows as NaN or all-ones instead of a plausible leftover.
  simd() { __builtin_memset(static_cast<void*>(d_), detail::poison_byte, sizeof d_); }
  explicit simd(detail::no_init_t) {}
  // Lane loops rather than the implicit memcpy: the compiler keeps them inline
  // as vector moves (a library memcpy call per assignment costs more than the
  // arithmetic).
  simd(const simd& o) { detail::copy_bytes<sizeof(T) * N>(d_, o.d_); }
  simd& operator=(const simd& o) {
    detail::copy_bytes<sizeof(T) * N>(d_, o.d_);
    return *this;
  }

  // Broadcast of one scalar (converted to T).
  template <class S, std::enable_if_t<detail::is_scalar_v<S>, int> = 0>
  simd(S v) {
    const T t = detail::convert_scalar<T>(v);
    for (int i = 0; i < N; ++i) d_[i] = t;
  }
  // base, base + step, base + 2 step, ...
  simd(T base, T step) {
    using W = detail::work_t<T>;
    for (int i = 0; i < N; ++i) d_[i] = detail::convert_scalar<T>(W(base) + W(step) * W(i));
  }
  // One value broadcasts; otherwise the values fill the first lanes, the rest are zero.
  simd(std::initializer_list<T> values) {
    if (values.size() == 1) {
      for (int i = 0; i < N; ++i) d_[i] = *values.begin();
      return;
    }
    int i = 0;
    for (auto it = values.begin(); it != values.end() && i < N; ++it) d_[i++] = *it;
    for (; i < N; ++i) d_[i] = T(0);
  }
  // From another simd or a view of the same length: lane-wise conversion.
  template <class X, std::enable_if_t<detail::is_simd_like_v<X> && !std::is_same_v<std::decay_t<X>, simd> &&
                                          std::decay_t<X>::length == N,
                                      int> = 0>
  simd(const X& x) {
    using U = typename std::decay_t<X>::element_type;
    if constexpr (std::is_base_of_v<simd<U, N>, std::decay_t<X>>) {
      detail::convert_n<T, U, N>(static_cast<const simd<U, N>&>(x).data(), d_);
    } else {
      const simd<U, N> t = x.read();
      detail::convert_n<T, U, N>(t.data(), d_);
    }
  }
  explicit simd(const T* p) { copy_from(p); }
  template <class Flags, std::enable_if_t<is_simd_flag_type_v<Flags>, int> = 0>
  simd(const T* p, Flags f) {
    copy_from(p, f);
  }

  T* data() { return d_; }
  const T* data() const { return d_; }

  T& operator[](int i) { return d_[detail::checked_lane(i, N)]; }
  const T& operator[](int i) const { return d_[detail::checked_lane(i, N)]; }
  T& operator()(int i) { return d_[detail::checked_lane(i, N)]; }
  const T& operator()(int i) const { return d_[detail::checked_lane(i, N)]; }

  template <class Flags = element_aligned_tag>
  void copy_from(const T* p, Flags = {});
  template <class Flags = element_aligned_tag>
  void copy_to(T* p, Flags = {}) const;

  // Views of this simd's lanes.
  simd_view<T, 1, N, 0, 1, false> view() & { return simd_view<T, 1, N, 0, 1, false>(bytes()); }

  template <int S, int Stride = 1>
  simd_view<T, 1, S, 0, Stride, false> select(int offset = 0) & {
    detail::check_region(offset, S, Stride, N);
    return simd_view<T, 1, S, 0, Stride, false>(bytes() + long(offset) * long(sizeof(T)));
  }
  template <int S, int Stride = 1>
  simd<T, S> select(int offset = 0) const& {
    detail::check_region(offset, S, Stride, N);
    simd<T, S> r(detail::no_init);
    for (int i = 0; i < S; ++i) r.data()[i] = d_[offset + i * Stride];
    return r;
  }
  template <int S, int Stride = 1>
  simd<T, S> select(int offset = 0) && {
    return static_cast<const simd&>(*this).template select<S, Stride>(offset);
  }

  template <class U>
  auto bit_cast_view() & {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "size is not a multiple of the new element");
    return simd_view<U, 1, int(N * sizeof(T) / sizeof(U)), 0, 1, false>(bytes());
  }
  template <class U, int R, int C>
  simd_view<U, R, C, C, 1, true> bit_cast_view() & {
    static_assert(R * C * sizeof(U) == N * sizeof(T), "bit_cast_view must keep the size");
    return simd_view<U, R, C, C, 1, true>(bytes());
  }
  template <class U>
  auto bit_cast_view() const& {
    constexpr int M = int(N * sizeof(T) / sizeof(U));
    static_assert(M * sizeof(U) == N * sizeof(T), "size is not a multiple of the new element");
    simd<U, M> r(detail::no_init);
    std::memcpy(r.data(), d_, sizeof(U) * M);
    return r;
  }
  template <class U, int R, int C>
  simd<U, R * C> bit_cast_view() const& {
    static_assert(R * C * sizeof(U) == N * sizeof(T), "bit_cast_view must keep the size");
    simd<U, R * C> r(detail::no_init);
    std::memcpy(r.data(), d_, sizeof(U) * R * C);
    return r;
  }
  template <class U>
  auto bit_cast_view() && {
    return static_cast<const simd&>(*this).template bit_cast_view<U>();
  }
  template <class U, int R, int C>
  auto bit_cast_view() && {
    return static_cast<const simd&>(*this).template bit_cast_view<U, R, C>();
  }

  // Rep copies of the whole vector.
  template <int Rep>
  simd<T, Rep * N> replicate() const {
    simd<T, Rep * N> r(detail::no_init);
    for (int k = 0; k < Rep; ++k)
      for (int i = 0; i < N; ++i) r.data()[k * N + i] = d_[i];
    return r;
  }
  // Rep blocks of W lanes; block k starts at offset + k * VS, lanes HS apart.
  template <int Rep, int VS, int W, int HS>
  simd<T, Rep * W> replicate_vs_w_hs(int offset = 0) const {
    detail::check_region(offset, 1, 1, N);
    if ((Rep - 1) * VS + (W - 1) * HS + offset >= N) detail::region_fault(offset, Rep * W, HS, N);
    simd<T, Rep * W> r(detail::no_init);
    for (int k = 0; k < Rep; ++k)
      for (int j = 0; j < W; ++j) r.data()[k * W + j] = d_[offset + k * VS + j * HS];
    return r;
  }
  template <int Rep, int VS, int W>
  simd<T, Rep * W> replicate_vs_w(int offset = 0) const {
    return replicate_vs_w_hs<Rep, VS, W, 1>(offset);
  }
  template <int Rep, int W>
  simd<T, Rep * W> replicate_w(int offset = 0) const {
    return replicate_vs_w_hs<Rep, 0, W, 1>(offset);
  }

  // Lanes where the mask is set take val; the others keep their value.
  template <class X, class M>
  void merge(const X& val, const M& mask) {
    const simd v(val);
    for (int i = 0; i < N; ++i) d_[i] = mask[i] ? v.d_[i] : d_[i];
  }
  // Lanes take a where the mask is set, b elsewhere.
  template <class X, class Y, class M>
  void merge(const X& a, const Y& b, const M& mask) {
    const simd va(a), vb(b);
    for (int i = 0; i < N; ++i) d_[i] = mask[i] ? va.d_[i] : vb.d_[i];
  }

  // Compound assignment: in place when the operation already yields T (and T
  // is not half, whose lanes go through float); otherwise computed in the
  // result type and converted back.
#define SYCLCPU_SIMD_COMPOUND(op, in_place_ok)                                                 \
  template <class X, std::enable_if_t<detail::is_simd_like_v<X> || detail::is_scalar_v<X>, int> = 0> \
  simd& operator op##=(const X& x) {                                                           \
    using R = detail::arith_result_t<T, detail::elem_t<X>>;                                    \
    if constexpr (in_place_ok && std::is_same_v<R, T> && !std::is_same_v<T, detail::half>) {   \
      const detail::lanes<T, X> b(x);                                                          \
      for (int i = 0; i < N; ++i) d_[i] = static_cast<T>(d_[i] op b[i]);                      \
      return *this;                                                                            \
    } else {                                                                                   \
      return *this = simd(*this op x);                                                         \
    }                                                                                          \
  }
  SYCLCPU_SIMD_COMPOUND(+, true)
  SYCLCPU_SIMD_COMPOUND(-, true)
  SYCLCPU_SIMD_COMPOUND(*, true)
  SYCLCPU_SIMD_COMPOUND(/, true)
  SYCLCPU_SIMD_COMPOUND(%, false)
  SYCLCPU_SIMD_COMPOUND(&, true)
  SYCLCPU_SIMD_COMPOUND(|, true)
  SYCLCPU_SIMD_COMPOUND(^, true)
  SYCLCPU_SIMD_COMPOUND(<<, false)
  SYCLCPU_SIMD_COMPOUND(>>, false)
#undef SYCLCPU_SIMD_COMPOUND

  simd& operator++() { return *this += 1; }
  simd& operator--() { return *this -= 1; }
  simd operator++(int) {
    simd t = *this;
    *this += 1;
    return t;
  }
  simd operator--(int) {
    simd t = *this;
    *this -= 1;
    return t;
  }

  simd operator+() const { return *this; }
  // Negation flips the sign (half: the sign bit, exactly as IEEE negate).
  simd operator-() const {
    simd r(detail::no_init);
    if constexpr (std::is_same_v<T, detail::half>) {
      for (int i = 0; i < N; ++i) r.d_[i] = T::from_bits(static_cast<std::uint16_t>(d_[i].bits() ^ 0x8000u));
    } else {
      for (int i = 0; i < N; ++i) r.d_[i] = static_cast<T>(-d_[i]);
    }
    return r;
  }
  simd operator~() const {
    static_assert(std::is_integral_v<T>, "~ needs integer lanes");
    simd r(detail::no_init);
    for (int i = 0; i < N; ++i) r.d_[i] = static_cast<T>(~d_[i]);
    return r;
  }
  simd_mask<N> operator!() const;

 private:
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(d_); }
  T d_[N];
};

// ---------------------------------------------------------------------------
// A mask: uint16 lanes holding 0 or 1, as the comparisons produce them.
template <class T, int N>
class simd_mask_impl : public simd<T, N> {
  using base = simd<T, N>;

 public:
  using is_simd_mask = void;
  simd_mask_impl() = default;
  explicit simd_mask_impl(detail::no_init_t t) : base(t) {}
  simd_mask_impl(const simd_mask_impl&) = default;
  simd_mask_impl& operator=(const simd_mask_impl&) = default;
  template <class S, std::enable_if_t<detail::is_scalar_v<S>, int> = 0>
  simd_mask_impl(S v) : base(static_cast<T>(v != S(0))) {}
  simd_mask_impl(std::initializer_list<T> values) : base(values) {}
  template <class X, std::enable_if_t<detail::is_simd_like_v<X> && !std::is_same_v<std::decay_t<X>, simd_mask_impl> &&
                                          std::decay_t<X>::length == N,
                                      int> = 0>
  simd_mask_impl(const X& x) : base(x) {}

  simd_mask_impl operator!() const {
    simd_mask_impl r(detail::no_init);
    for (int i = 0; i < N; ++i) r.data()[i] = this->data()[i] == 0;
    return r;
  }
  simd_mask_impl operator~() const { return !*this; }

#define SYCLCPU_MASK_LOGIC(op, expr)                                                    \
  friend simd_mask_impl operator op(const simd_mask_impl& a, const simd_mask_impl& b) { \
    simd_mask_impl r(detail::no_init);                                                                 \
    for (int i = 0; i < N; ++i) {                                                       \
      const bool x = a.data()[i] != 0, y = b.data()[i] != 0;                            \
      r.data()[i] = static_cast<T>(expr);                                               \
    }                                                                                   \
    return r;                                                                           \
  }
  SYCLCPU_MASK_LOGIC(&&, x && y)
  SYCLCPU_MASK_LOGIC(||, x || y)
  SYCLCPU_MASK_LOGIC(&, x && y)
  SYCLCPU_MASK_LOGIC(|, x || y)
  SYCLCPU_MASK_LOGIC(^, x != y)
  SYCLCPU_MASK_LOGIC(==, x == y)
  SYCLCPU_MASK_LOGIC(!=, x != y)
#undef SYCLCPU_MASK_LOGIC
  simd_mask_impl& operator&=(const simd_mask_impl& b) { return *this = *this & b; }
  simd_mask_impl& operator|=(const simd_mask_impl& b) { return *this = *this | b; }
  simd_mask_impl& operator^=(const simd_mask_impl& b) { return *this = *this ^ b; }

  bool any() const {
    bool r = false;
    for (int i = 0; i < N; ++i) r |= this->data()[i] != 0;
    return r;
  }
  bool all() const {
    bool r = true;
    for (int i = 0; i < N; ++i) r &= this->data()[i] != 0;
    return r;
  }
};

template <class T, int N>
simd_mask<N> simd<T, N>::operator!() const {
  simd_mask<N> r(detail::no_init);
  for (int i = 0; i < N; ++i) r.data()[i] = d_[i] == T(0);
  return r;
}

template <int N>
bool any(const simd_mask<N>& m) {
  return m.any();
}
template <int N>
bool all(const simd_mask<N>& m) {
  return m.all();
}

// ---------------------------------------------------------------------------
namespace detail {

// Lanes of an operand in the working type W, without a copy when nothing converts.
template <class W, class X>
struct lanes<W, X, true> {
  using E = elem_t<X>;
  static constexpr int N = std::decay_t<X>::length;
  static constexpr bool direct = std::is_same_v<E, W> && std::is_base_of_v<simd<E, N>, std::decay_t<X>>;
  std::conditional_t<direct, const W*, int> p;
  alignas(64) std::conditional_t<direct, char, W> buf[direct ? 1 : N];
  explicit lanes(const X& x) {
    if constexpr (direct) {
      p = static_cast<const simd<E, N>&>(x).data();
    } else if constexpr (std::is_base_of_v<simd<E, N>, std::decay_t<X>>) {
      convert_n<W, E, N>(static_cast<const simd<E, N>&>(x).data(), buf);
    } else {
      const simd<E, N> t = x.read();
      convert_n<W, E, N>(t.data(), buf);
    }
  }
  lanes(const lanes&) = delete;
  W operator[](int i) const {
    if constexpr (direct) return p[i];
    else return buf[i];
  }
};
template <class W, class X>
struct lanes<W, X, false> {
  W v;
  explicit lanes(const X& x) : v(convert_scalar<W>(x)) {}
  W operator[](int) const { return v; }
};

template <class R, int N, class W>
inline simd<R, N> from_work(const W* t) {
  simd<R, N> r(detail::no_init);
  convert_n<R, W, N>(t, r.data());
  return r;
}

// Operations that involve half lanes run in chunks of one register of float lanes: each chunk of
// the operands is widened, computed and (for a half result) rounded back before the next, so the
// lanes stay in registers instead of passing through whole-vector temporaries.
#if defined(__AVX512F__)
inline constexpr int float_chunk = 16;
#else
inline constexpr int float_chunk = 8;
#endif

template <int K>
using int_c = std::integral_constant<int, K>;

// Calls f(i, K, P) for the chunks [i, i + K) of N lanes, each computed as P lanes: P = K, except for
// a last chunk of fewer than eight lanes, which is computed as eight (the extra lanes are zero going
// in and dropped coming out), so that it too stays in one register.
template <int N, class F>
inline void for_chunks(F f) {
  constexpr int C = float_chunk;
  constexpr int full = N / C * C;
  for (int i = 0; i < full; i += C) f(i, int_c<C>{}, int_c<C>{});
  constexpr int rest = N - full;
  if constexpr (rest >= 8) f(full, int_c<8>{}, int_c<8>{});
  constexpr int tail = rest % 8;
  if constexpr (tail != 0) f(N - tail, int_c<tail>{}, int_c<8>{});
}

// Lanes [i, i + K) of a vector of E in W, padded with zeros to P lanes.
template <class W, class E, int K, int P>
inline void read_chunk(const E* src, W* out) {
#if defined(__F16C__)
  if constexpr (std::is_same_v<E, half> && std::is_same_v<W, float> && P == 8 && K < 8) {
    __m128i h = _mm_setzero_si128();
    __builtin_memcpy(&h, src, sizeof(half) * K);
    _mm256_storeu_ps(out, _mm256_cvtph_ps(h));
    return;
  }
#endif
  convert_n<W, E, K>(src, out);
  for (int j = K; j < P; ++j) out[j] = W(0);
}

// The first K of P computed lanes, converted to R.
template <class R, class W, int K, int P>
inline void write_chunk(const W* t, R* dst) {
#if defined(__F16C__)
  if constexpr (std::is_same_v<R, half> && std::is_same_v<W, float> && P == 8 && K < 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(t), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __builtin_memcpy(static_cast<void*>(dst), &h, sizeof(half) * K);
    return;
  }
#endif
  convert_n<R, W, K>(t, dst);
}

// An operand read a chunk at a time in the working type W: a simd in place, a view read once into
// a simd, a scalar broadcast.
template <class W, class X, bool = is_simd_like_v<X>>
struct chunk_lanes {
  using E = elem_t<X>;
  static constexpr int N = std::decay_t<X>::length;
  static constexpr bool is_simd = std::is_base_of_v<simd<E, N>, std::decay_t<X>>;
  std::conditional_t<is_simd, const simd<E, N>&, const simd<E, N>> v;
  explicit chunk_lanes(const X& x) : v(read(x)) {}
  static decltype(auto) read(const X& x) {
    if constexpr (is_simd) return static_cast<const simd<E, N>&>(x);
    else return x.read();
  }
  template <int K, int P>
  void get(int i, W* out) const {
    read_chunk<W, E, K, P>(v.data() + i, out);
  }
};
template <class W, class X>
struct chunk_lanes<W, X, false> {
  W s;
  explicit chunk_lanes(const X& x) : s(convert_scalar<W>(x)) {}
  template <int K, int P>
  void get(int, W* out) const {
    for (int j = 0; j < P; ++j) out[j] = s;
  }
};

template <class X>
inline constexpr bool has_half_lanes_v = std::is_same_v<elem_t<X>, half>;

// (Chunked work is always in float or double, so the padding lanes cannot trap.)
template <class R, class X, class Y, class F>
inline simd<R, binary_length<X, Y>()> apply2_chunked(const X& x, const Y& y, F f) {
  constexpr int N = binary_length<X, Y>();
  using W = work_t<R>;
  static_assert(std::is_floating_point_v<W>);
  const chunk_lanes<W, X> a(x);
  const chunk_lanes<W, Y> b(y);
  simd<R, N> r(detail::no_init);
  for_chunks<N>([&](int i, auto k, auto p) {
    constexpr int K = decltype(k)::value, P = decltype(p)::value;
    W ta[P], tb[P], tr[P];
    a.template get<K, P>(i, ta);
    b.template get<K, P>(i, tb);
    for (int j = 0; j < P; ++j) tr[j] = static_cast<W>(f(ta[j], tb[j]));
    write_chunk<R, W, K, P>(tr, r.data() + i);
  });
  return r;
}

template <class R, class X, class F>
inline simd<R, std::decay_t<X>::length> apply1_chunked(const X& x, F f) {
  constexpr int N = std::decay_t<X>::length;
  using W = work_t<R>;
  static_assert(std::is_floating_point_v<W>);
  const chunk_lanes<W, X> a(x);
  simd<R, N> r(detail::no_init);
  for_chunks<N>([&](int i, auto k, auto p) {
    constexpr int K = decltype(k)::value, P = decltype(p)::value;
    W ta[P], tr[P];
    a.template get<K, P>(i, ta);
    for (int j = 0; j < P; ++j) tr[j] = static_cast<W>(f(ta[j]));
    write_chunk<R, W, K, P>(tr, r.data() + i);
  });
  return r;
}

// Lane-wise f(x, y) in the working type of R, result as simd<R, N>.
template <class R, class X, class Y, class F>
inline simd<R, binary_length<X, Y>()> apply2(const X& x, const Y& y, F f) {
  if constexpr (std::is_same_v<R, half> || has_half_lanes_v<X> || has_half_lanes_v<Y>)
    return apply2_chunked<R>(x, y, f);
  constexpr int N = binary_length<X, Y>();
  using W = work_t<R>;
  const lanes<W, X> a(x);
  const lanes<W, Y> b(y);
  simd<R, N> r(detail::no_init);
  if constexpr (std::is_same_v<W, R>) {
    R* d = r.data();
    for (int i = 0; i < N; ++i) d[i] = static_cast<R>(f(a[i], b[i]));
  } else {
    alignas(64) W t[N];
    for (int i = 0; i < N; ++i) t[i] = static_cast<W>(f(a[i], b[i]));
    convert_n<R, W, N>(t, r.data());
  }
  return r;
}

template <class R, class X, class F>
inline simd<R, std::decay_t<X>::length> apply1(const X& x, F f) {
  if constexpr (std::is_same_v<R, half> || has_half_lanes_v<X>) return apply1_chunked<R>(x, f);
  constexpr int N = std::decay_t<X>::length;
  using W = work_t<R>;
  const lanes<W, X> a(x);
  simd<R, N> r(detail::no_init);
  if constexpr (std::is_same_v<W, R>) {
    R* d = r.data();
    for (int i = 0; i < N; ++i) d[i] = static_cast<R>(f(a[i]));
  } else {
    alignas(64) W t[N];
    for (int i = 0; i < N; ++i) t[i] = static_cast<W>(f(a[i]));
    convert_n<R, W, N>(t, r.data());
  }
  return r;
}

template <class X, class Y>
using binary_result_t = arith_result_t<elem_t<X>, elem_t<Y>>;

// Lane-wise comparison in the working type W, as a mask.
template <class W, class X, class Y, class F>
inline simd_mask<binary_length<X, Y>()> compare(const X& x, const Y& y, F f) {
  constexpr int N = binary_length<X, Y>();
  simd_mask<N> r(detail::no_init);
  std::uint16_t* d = r.data();
  if constexpr (has_half_lanes_v<X> || has_half_lanes_v<Y>) {
    const chunk_lanes<W, X> a(x);
    const chunk_lanes<W, Y> b(y);
    for_chunks<N>([&](int i, auto k, auto p) {
      constexpr int K = decltype(k)::value, P = decltype(p)::value;
      W ta[P], tb[P];
      a.template get<K, P>(i, ta);
      b.template get<K, P>(i, tb);
      for (int j = 0; j < K; ++j) d[i + j] = static_cast<std::uint16_t>(f(ta[j], tb[j]));
    });
  } else {
    const lanes<W, X> a(x);
    const lanes<W, Y> b(y);
    for (int i = 0; i < N; ++i) d[i] = static_cast<std::uint16_t>(f(a[i], b[i]));
  }
  return r;
}

template <class T>
inline T shift_count_mask(T b) {
  // Counts wrap at the lane width, as the hardware does (and no undefined shift).
  return static_cast<T>(b & static_cast<T>(sizeof(T) * 8 - 1));
}

}  // namespace detail

#define SYCLCPU_SIMD_ARITH(op)                                                                     \
  template <class X, class Y, std::enable_if_t<detail::binary_ok_v<X, Y>, int> = 0>                \
  inline auto operator op(const X& x, const Y& y) {                                                \
    using R = detail::binary_result_t<X, Y>;                                                       \
    return detail::apply2<R>(x, y, [](auto a, auto b) { return a op b; });                         \
  }
SYCLCPU_SIMD_ARITH(+)
SYCLCPU_SIMD_ARITH(-)
SYCLCPU_SIMD_ARITH(*)
SYCLCPU_SIMD_ARITH(/)
#undef SYCLCPU_SIMD_ARITH

template <class X, class Y, std::enable_if_t<detail::binary_ok_v<X, Y>, int> = 0>
inline auto operator%(const X& x, const Y& y) {
  using R = detail::binary_result_t<X, Y>;
  static_assert(std::is_integral_v<R>, "% needs integer lanes");
  return detail::apply2<R>(x, y, [](auto a, auto b) { return a % b; });
}

#define SYCLCPU_SIMD_BITWISE(op)                                                                   \
  template <class X, class Y,                                                                      \
            std::enable_if_t<detail::binary_ok_v<X, Y> && !(detail::is_mask_v<X> && detail::is_mask_v<Y>), \
                             int> = 0>                                                             \
  inline auto operator op(const X& x, const Y& y) {                                                \
    using R = detail::binary_result_t<X, Y>;                                                       \
    static_assert(std::is_integral_v<R>, #op " needs integer lanes");                              \
    return detail::apply2<R>(x, y, [](auto a, auto b) { return a op b; });                         \
  }
SYCLCPU_SIMD_BITWISE(&)
SYCLCPU_SIMD_BITWISE(|)
SYCLCPU_SIMD_BITWISE(^)
#undef SYCLCPU_SIMD_BITWISE

// Shifts: the result has the (promoted) type of the left operand.
#define SYCLCPU_SIMD_SHIFT(op)                                                                     \
  template <class X, class Y, std::enable_if_t<detail::binary_ok_v<X, Y>, int> = 0>                \
  inline auto operator op(const X& x, const Y& y) {                                                \
    using R = decltype(+std::declval<detail::elem_t<X>>());                                        \
    static_assert(std::is_integral_v<R> && std::is_integral_v<detail::elem_t<Y>>, #op " needs integer lanes"); \
    return detail::apply2<R>(x, y, [](auto a, auto b) { return a op detail::shift_count_mask(b); }); \
  }
SYCLCPU_SIMD_SHIFT(<<)
SYCLCPU_SIMD_SHIFT(>>)
#undef SYCLCPU_SIMD_SHIFT

// Comparisons give a mask (IEEE: a NaN lane compares false, except for !=).
#define SYCLCPU_SIMD_CMP(op)                                                                       \
  template <class X, class Y,                                                                      \
            std::enable_if_t<detail::binary_ok_v<X, Y> && !(detail::is_mask_v<X> && detail::is_mask_v<Y>), \
                             int> = 0>                                                             \
  inline simd_mask<detail::binary_length<X, Y>()> operator op(const X& x, const Y& y) {            \
    return detail::compare<detail::work_t<detail::binary_result_t<X, Y>>>(                         \
        x, y, [](auto a, auto b) { return a op b; });                                              \
  }
SYCLCPU_SIMD_CMP(==)
SYCLCPU_SIMD_CMP(!=)
SYCLCPU_SIMD_CMP(<)
SYCLCPU_SIMD_CMP(>)
SYCLCPU_SIMD_CMP(<=)
SYCLCPU_SIMD_CMP(>=)
#undef SYCLCPU_SIMD_CMP

// merge(a, b, mask): a where the mask is set, b elsewhere. The element type is
// that of the first vector operand; the other operand converts to it.
template <class X, class Y, class M,
          std::enable_if_t<detail::binary_ok_v<X, Y> && detail::is_simd_like_v<M>, int> = 0>
inline auto merge(const X& a, const Y& b, const M& mask) {
  constexpr int N = detail::binary_length<X, Y>();
  static_assert(std::decay_t<M>::length == N, "mask length differs");
  using T = std::conditional_t<detail::is_simd_like_v<X>, detail::elem_t<X>, detail::elem_t<Y>>;
  const simd<T, N> va(a), vb(b);
  const simd<std::uint16_t, N> m(mask);
  simd<T, N> r(detail::no_init);
  for (int i = 0; i < N; ++i) r.data()[i] = m.data()[i] ? va.data()[i] : vb.data()[i];
  return r;
}

// Lane-wise conversion, spelled as a function.
template <class To, class X, std::enable_if_t<detail::is_simd_like_v<X>, int> = 0>
inline simd<To, std::decay_t<X>::length> convert(const X& x) {
  return simd<To, std::decay_t<X>::length>(x);
}

}  // namespace esimd
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
