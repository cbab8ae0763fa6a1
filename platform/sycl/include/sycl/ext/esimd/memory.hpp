// Global and shared-local-memory accesses of explicit-SIMD kernels, barrier and fence.
//
// Every access is checked the way the device would fail: a block access with
// overaligned<A> (or vector_aligned) needs an A-byte aligned address, every
// access needs the element's natural alignment, and shared local memory
// accesses must lie inside the size given to slm_init. A failed check ends the
// launch with a fault that names the access.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <sycl/detail/work_item.hpp>
#include <sycl/ext/esimd/simd.hpp>

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace esimd {
namespace detail {

inline std::string hex_address(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return b;
}

[[noreturn]] inline void misaligned_global(const char* what, const void* p, std::size_t bytes, unsigned align) {
  ::sycl::detail::kernel_fault("misaligned block access", std::string(what) + " of " + std::to_string(bytes) +
                                                              " bytes at address " + hex_address(p) + " needs " +
                                                              std::to_string(align) + "-byte alignment");
}

inline void check_global(const char* what, const void* p, std::size_t bytes, unsigned align) {
  if (__builtin_expect((reinterpret_cast<std::uintptr_t>(p) & (align - 1)) != 0, 0))
    misaligned_global(what, p, bytes, align);
}

[[noreturn]] inline void slm_fault(const char* what, std::uint64_t offset, std::size_t bytes, unsigned align) {
  const std::size_t size = ::sycl::detail::slm_size();
  const std::string where = std::string(what) + " of " + std::to_string(bytes) + " bytes at byte offset " +
                            std::to_string(offset);
  if (offset % align != 0)
    ::sycl::detail::kernel_fault("misaligned shared local memory access",
                                 where + " needs " + std::to_string(align) + "-byte alignment");
  ::sycl::detail::kernel_fault("shared local memory out of range",
                               where + " exceeds the " + std::to_string(size) + " bytes given to slm_init");
}

enum class slm_op : bool { read, write };

// Checks [offset, offset + bytes) against the initialised size and the alignment, and reports the
// access to the race checker while it is on.
inline std::byte* slm_address(const char* what, std::uint64_t offset, std::size_t bytes, unsigned align,
                              slm_op op) {
  const std::size_t size = ::sycl::detail::slm_size();
  if (__builtin_expect(offset + bytes > size || offset % align != 0, 0)) slm_fault(what, offset, bytes, align);
  if (__builtin_expect(::sycl::detail::race_check_on, 0))
    ::sycl::detail::slm_race_access(static_cast<std::uint32_t>(offset), bytes, op == slm_op::write);
  return ::sycl::detail::slm_base() + offset;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Global memory.
template <class T, int N>
template <class Flags>
void simd<T, N>::copy_from(const T* p, Flags) {
  detail::check_global("copy_from", p, sizeof(T) * N, Flags::template alignment<T, N>);
  detail::copy_bytes<sizeof(T) * N>(d_, p);
}

template <class T, int N>
template <class Flags>
void simd<T, N>::copy_to(T* p, Flags) const {
  detail::check_global("copy_to", p, sizeof(T) * N, Flags::template alignment<T, N>);
  detail::copy_bytes<sizeof(T) * N>(p, d_);
}

template <class T, int N, class Flags = element_aligned_tag>
inline simd<T, N> block_load(const T* p, Flags = {}) {
  detail::check_global("block_load", p, sizeof(T) * N, Flags::template alignment<T, N>);
  simd<T, N> r(detail::no_init);
  detail::copy_bytes<sizeof(T) * N>(r.data(), p);
  return r;
}

template <class T, int N, class Flags = element_aligned_tag>
inline void block_store(T* p, const simd<T, N>& v, Flags = {}) {
  detail::check_global("block_store", p, sizeof(T) * N, Flags::template alignment<T, N>);
  detail::copy_bytes<sizeof(T) * N>(p, v.data());
}

// Lane i reads/writes the element at byte offset byte_offsets[i] from p; lanes
// whose mask is 0 are skipped (a gather gives 0 there).
template <class T, int N, class Offsets,
          std::enable_if_t<detail::is_simd_like_v<Offsets> && std::decay_t<Offsets>::length == N, int> = 0>
inline simd<T, N> gather(const T* p, const Offsets& offsets, const simd_mask<N>& mask = 1) {
  using OffT = detail::elem_t<Offsets>;
  static_assert(std::is_integral_v<OffT>, "offsets are integers");
  const simd<OffT, N> byte_offsets(offsets);
  simd<T, N> r(detail::no_init);
  const unsigned char* base = reinterpret_cast<const unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) {
      r[i] = T(0);
      continue;
    }
    const unsigned char* a = base + static_cast<std::uint64_t>(static_cast<std::uint32_t>(byte_offsets[i]));
    detail::check_global("gather", a, sizeof(T), alignof(T));
    std::memcpy(&r[i], a, sizeof(T));
  }
  return r;
}

template <class T, int N, class Offsets,
          std::enable_if_t<detail::is_simd_like_v<Offsets> && std::decay_t<Offsets>::length == N, int> = 0>
inline void scatter(T* p, const Offsets& offsets, const simd<T, N>& vals, const simd_mask<N>& mask = 1) {
  using OffT = detail::elem_t<Offsets>;
  static_assert(std::is_integral_v<OffT>, "offsets are integers");
  const simd<OffT, N> byte_offsets(offsets);
  unsigned char* base = reinterpret_cast<unsigned char*>(p);
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) continue;
    unsigned char* a = base + static_cast<std::uint64_t>(static_cast<std::uint32_t>(byte_offsets[i]));
    detail::check_global("scatter", a, sizeof(T), alignof(T));
    std::memcpy(a, &vals[i], sizeof(T));
  }
}

// ---------------------------------------------------------------------------
// Shared local memory (byte offsets).
template <std::uint32_t Bytes>
inline void slm_init() {
  ::sycl::detail::slm_set_size(Bytes);
}
inline void slm_init(std::uint32_t bytes) { ::sycl::detail::slm_set_size(bytes); }

template <class T, int N, class Flags = element_aligned_tag>
inline simd<T, N> slm_block_load(std::uint32_t byte_offset, Flags = {}) {
  const std::byte* a = detail::slm_address("slm_block_load", byte_offset, sizeof(T) * N,
                                           Flags::template alignment<T, N>, detail::slm_op::read);
  simd<T, N> r(detail::no_init);
  detail::copy_bytes<sizeof(T) * N>(r.data(), a);
  return r;
}

template <class T, int N, class Flags = element_aligned_tag>
inline void slm_block_store(std::uint32_t byte_offset, const simd<T, N>& v, Flags = {}) {
  std::byte* a = detail::slm_address("slm_block_store", byte_offset, sizeof(T) * N,
                                     Flags::template alignment<T, N>, detail::slm_op::write);
  detail::copy_bytes<sizeof(T) * N>(a, v.data());
}

template <class T>
inline T slm_scalar_load(std::uint32_t byte_offset) {
  const std::byte* a = detail::slm_address("slm_scalar_load", byte_offset, sizeof(T), alignof(T), detail::slm_op::read);
  T v;
  std::memcpy(&v, a, sizeof(T));
  return v;
}

template <class T>
inline void slm_scalar_store(std::uint32_t byte_offset, T val) {
  std::byte* a = detail::slm_address("slm_scalar_store", byte_offset, sizeof(T), alignof(T), detail::slm_op::write);
  std::memcpy(a, &val, sizeof(T));
}

template <class T, int N>
inline simd<T, N> slm_gather(const simd<std::uint32_t, N>& byte_offsets, const simd_mask<N>& mask = 1) {
  simd<T, N> r(detail::no_init);
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) {
      r[i] = T(0);
      continue;
    }
    const std::byte* a =
        detail::slm_address("slm_gather", byte_offsets[i], sizeof(T), alignof(T), detail::slm_op::read);
    std::memcpy(&r[i], a, sizeof(T));
  }
  return r;
}

template <class T, int N>
inline void slm_scatter(const simd<std::uint32_t, N>& byte_offsets, const simd<T, N>& vals,
                        const simd_mask<N>& mask = 1) {
  for (int i = 0; i < N; ++i) {
    if (!mask[i]) continue;
    std::byte* a = detail::slm_address("slm_scatter", byte_offsets[i], sizeof(T), alignof(T), detail::slm_op::write);
    std::memcpy(a, &vals[i], sizeof(T));
  }
}

// ---------------------------------------------------------------------------
// Synchronisation. barrier() is a fence of global and local memory followed by
// the work-group barrier; every work-item of the group must reach it.
inline void barrier() { ::sycl::detail::work_group_barrier(); }

enum fence_mask : std::uint8_t {
  global_coherent_fence = 0x1,
  l3_flush_instructions = 0x2,
  l3_flush_texture_data = 0x4,
  l3_flush_constant_data = 0x8,
  l3_flush_rw_data = 0x10,
  local_barrier = 0x20,
  l1_flush_ro_data = 0x40,
  sw_barrier = 0x80,
};

enum class memory_kind : std::uint8_t { global = 0, image = 2, local = 3 };
enum class fence_flush_op : std::uint8_t { none = 0 };
enum class fence_scope : std::uint8_t { group = 0, local = 1, tile = 2, gpu = 3, gpus = 4, system = 5 };

// Work-items of a group share one host thread and switch only at barriers, so
// a fence only has to keep the compiler from moving memory accesses across it.
template <std::uint8_t Mask = global_coherent_fence>
inline void fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}
template <memory_kind Kind, fence_flush_op Flush = fence_flush_op::none, fence_scope Scope = fence_scope::group>
inline void fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace esimd
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
