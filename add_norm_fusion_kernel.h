#pragma once

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Row normalisation kernel shared by the fused layer norm and the fused RMS norm: one work-group per row,
// each work-item holding 32 bytes of its row in registers between the single read and the single write.
namespace kernels {

// Statistics of half and bfloat16 rows are kept in float, of double rows in double.
template <typename T>
using norm_acc_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

// bfloat16 goes through its bit pattern: widening puts the 16 bits in the upper half of a float; narrowing
// rounds to nearest, ties to even, as (u + 0x7FFF + ((u >> 16) & 1)) >> 16.
inline float bf16_to_float(c10::BFloat16 v) {
  const uint32_t u = static_cast<uint32_t>(v.x) << 16;
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

inline c10::BFloat16 float_to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return c10::BFloat16(static_cast<uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16), c10::BFloat16::from_bits());
}

template <typename T>
inline norm_acc_t<T> to_acc(T v) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return bf16_to_float(v);
  } else {
    return static_cast<norm_acc_t<T>>(v);
  }
}

template <typename T>
inline T from_acc(norm_acc_t<T> v) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return float_to_bf16(v);
  } else {
    return static_cast<T>(v);
  }
}

// Residual sums are rounded to the element type: half adds in half, bfloat16 adds in float and narrows.
template <typename T>
inline T add_in_element_type(T x, T y) {
  if constexpr (std::is_same_v<T, c10::BFloat16>) {
    return float_to_bf16(bf16_to_float(x) + bf16_to_float(y));
  } else {
    return static_cast<T>(x + y);
  }
}

// The unit of every global access: VEC_SIZE elements as one aligned load or store.
template <typename T, int VEC_SIZE>
struct alignas(sizeof(T) * VEC_SIZE) aligned_vector_loop {
  T val[VEC_SIZE];
};

template <typename IT, typename RT, typename WT, typename INDEX_T, int VEC_SIZE, bool IS_RMS>
struct fused_norm_kernel {
  using acc_t = norm_acc_t<IT>;
  using vec_t = aligned_vector_loop<IT, VEC_SIZE>;
  using rvec_t = aligned_vector_loop<RT, VEC_SIZE>;
  using wvec_t = aligned_vector_loop<WT, VEC_SIZE>;
  static constexpr int SUB_GROUP = 32;
  static constexpr int VECS_PER_ITEM =
      32 / (VEC_SIZE * static_cast<int>(sizeof(IT))) > 0 ? 32 / (VEC_SIZE * static_cast<int>(sizeof(IT))) : 1;

  int row_length;
  size_t work_group_size;
  const IT* input;
  const RT* residual_a;
  const RT* residual_b;
  size_t num_sub_groups;
  sycl::local_accessor<acc_t, 1> local_mean;
  sycl::local_accessor<acc_t, 1> local_rstd;
  float eps;
  const WT* weight;
  const WT* bias;
  IT* output;

  // Loads the vector at element `e` of the row into `slot` and adds the residual rows to it.
  void load(vec_t& slot, INDEX_T base, INDEX_T e) const {
    slot = *reinterpret_cast<const vec_t*>(input + base + e);
    if (residual_a == nullptr) return;
    const rvec_t a = *reinterpret_cast<const rvec_t*>(residual_a + base + e);
    if (residual_b == nullptr) {
      for (int j = 0; j < VEC_SIZE; ++j) slot.val[j] = add_in_element_type<IT>(slot.val[j], a.val[j]);
    } else {
      const rvec_t b = *reinterpret_cast<const rvec_t*>(residual_b + base + e);
      for (int j = 0; j < VEC_SIZE; ++j)
        slot.val[j] = add_in_element_type<IT>(slot.val[j], add_in_element_type<IT>(a.val[j], b.val[j]));
    }
  }

  // The running sum and sum of squares of a work-item, moved through the sub-group as one value.
  struct row_sums {
    acc_t sum;
    acc_t sum_sq;
    row_sums& operator+=(const row_sums& o) {
      sum += o.sum;
      sum_sq += o.sum_sq;
      return *this;
    }
  };

  static acc_t reciprocal_sqrt(acc_t v) {
    if constexpr (std::is_same_v<acc_t, double>) {
      return sycl::rsqrt(v);
    } else {
      return sycl::native::rsqrt(v);
    }
  }

  SYCL_REQD_SUB_GROUP_SIZE(32)
  void operator()(sycl::nd_item<1> item) const {
    const INDEX_T row = static_cast<INDEX_T>(item.get_group(0));
    const INDEX_T lid = static_cast<INDEX_T>(item.get_local_id(0));
    const INDEX_T n = static_cast<INDEX_T>(row_length);
    const INDEX_T wg = static_cast<INDEX_T>(work_group_size);
    const INDEX_T base = row * n;
    // Elements the work-group holds in registers at once. A longer row is walked in several passes of
    // this size and read again from memory for the output.
    const INDEX_T pass = wg * static_cast<INDEX_T>(VECS_PER_ITEM * VEC_SIZE);
    const bool resident = n <= pass;

    vec_t slot[VECS_PER_ITEM];
    row_sums sums{0, 0};
    for (INDEX_T start = 0; start < n; start += pass) {
      for (int k = 0; k < VECS_PER_ITEM; ++k) {
        const INDEX_T e = start + (static_cast<INDEX_T>(k) * wg + lid) * VEC_SIZE;
        if (e < n) {
          load(slot[k], base, e);
          for (int j = 0; j < VEC_SIZE; ++j) {
            const acc_t x = to_acc<IT>(slot[k].val[j]);
            if constexpr (!IS_RMS) sums.sum += x;
            sums.sum_sq += x * x;
          }
        }
      }
    }

    acc_t mean = 0;
    acc_t rstd;
    const acc_t count = static_cast<acc_t>(row_length);
    const acc_t eps_acc = static_cast<acc_t>(eps);
    if constexpr (IS_RMS) {
      const acc_t total = sycl::reduce_over_group(item.get_group(), sums.sum_sq, sycl::plus<acc_t>());
      if (lid == 0) local_rstd[0] = reciprocal_sqrt(total / count + eps_acc);
      item.barrier(sycl::access::fence_space::global_and_local);
      rstd = local_rstd[0];
    } else {
      const sycl::sub_group sg = item.get_sub_group();
      for (int offset = 1; offset < SUB_GROUP; offset *= 2) sums += sycl::shift_group_left(sg, sums, offset);
      const size_t lane = sg.get_local_linear_id();
      const size_t group = sg.get_group_linear_id();
      if (num_sub_groups == 1) {
        sums = sycl::group_broadcast(sg, sums, 0);
      } else {
        if (lane == 0) {
          local_mean[group] = sums.sum;
          local_rstd[group] = sums.sum_sq;
        }
        item.barrier(sycl::access::fence_space::local_space);
        if (group == 0) {
          sums = lane < num_sub_groups ? row_sums{local_mean[lane], local_rstd[lane]} : row_sums{0, 0};
          // More than 32 sub-groups: fold slots 32, 64, ... into lanes 0-31 before the tree.
          for (size_t slot_index = lane + SUB_GROUP; slot_index < num_sub_groups; slot_index += SUB_GROUP) {
            sums += row_sums{local_mean[slot_index], local_rstd[slot_index]};
          }
          const size_t reach = (num_sub_groups + 1) / 2;
          for (size_t offset = 1; offset < SUB_GROUP; offset *= 2) {
            sums += sycl::shift_group_left(sg, sums, offset);
            if (offset >= reach) break;
          }
          if (lane == 0) {
            local_mean[0] = sums.sum;
            local_rstd[0] = sums.sum_sq;
          }
        }
        item.barrier(sycl::access::fence_space::local_space);
        if (lid == 0) sums = row_sums{local_mean[0], local_rstd[0]};
      }
      if (lid == 0) {
        // One-pass variance; rounding can make it slightly negative for a constant row.
        const acc_t m = sums.sum / count;
        const acc_t variance = (sums.sum_sq - sums.sum * sums.sum / count) / count;
        local_mean[0] = m;
        local_rstd[0] = reciprocal_sqrt((variance < acc_t(0) ? acc_t(0) : variance) + eps_acc);
      }
      item.barrier(sycl::access::fence_space::global_and_local);
      mean = local_mean[0];
      rstd = local_rstd[0];
    }

    for (INDEX_T start = 0; start < n; start += pass) {
      for (int k = 0; k < VECS_PER_ITEM; ++k) {
        const INDEX_T e = start + (static_cast<INDEX_T>(k) * wg + lid) * VEC_SIZE;
        if (e < n) {
          if (!resident) load(slot[k], base, e);
          wvec_t w{};
          wvec_t b{};
          if (weight != nullptr) w = *reinterpret_cast<const wvec_t*>(weight + e);
          if (bias != nullptr) b = *reinterpret_cast<const wvec_t*>(bias + e);
          for (int j = 0; j < VEC_SIZE; ++j) {
            const acc_t x = to_acc<IT>(slot[k].val[j]);
            acc_t y = IS_RMS ? rstd * x : rstd * (x - mean);
            if (weight != nullptr) y = y * to_acc<WT>(w.val[j]);
            if (bias != nullptr) y = y + to_acc<WT>(b.val[j]);
            slot[k].val[j] = from_acc<IT>(y);
          }
          *reinterpret_cast<vec_t*>(output + base + e) = slot[k];
        }
      }
    }
  }
};

}  // namespace kernels
