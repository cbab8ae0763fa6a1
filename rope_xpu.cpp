/*
 * Rotates the rows of query and key into output tensors, with angles that come from position ids
 * or from sine and cosine tables. The three public functions follow one path: check the arguments,
 * choose a row-major target for each output, build iterators and offset calculators over the
 * targets, submit one kernel, then copy temporaries back. The order matters: the argument checks
 * precede the first allocation, and the iterators must be built over the targets, not over the
 * caller's outputs. Offsets are 32 bits wide, which is why sizes and strides are bounded first.
 */
#include "rope_xpu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <ATen/Dispatch.h>
#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/TensorIterator.h>
#include <sycl/sycl.hpp>

#include "includes/OffsetCalculator.h"
#include "includes/utils.h"
#include "rope_xpu_kernel.h"

namespace {

using position_calculator = OffsetCalculator<1, unsigned int, false>;
using rotary_calculator = OffsetCalculator<2, unsigned int, false>;
using cache_calculator = OffsetCalculator<4, unsigned int, false>;

// With more rows than this the group count stays at the limit, so some groups have to take more
// than one row; the kernels are given the row count as well as the group count for that.
constexpr int64_t max_groups = 32768;
constexpr int64_t max_wg = 64;
constexpr const char* too_large = "The element count and offsets of all tensor should fit in 32 bits";

// The kernels address every operand with 32-bit element offsets and linear indices below 2^31.
bool fits_32bit_indexing(const at::Tensor& t) {
  // Bounds the linear index. It also keeps each size below 2^31 for a tensor that is not empty,
  // which the product further down relies on.
  if (t.numel() > std::numeric_limits<int32_t>::max()) return false;
  // An empty tensor has no offset to bound, and leaving here keeps size - 1 from wrapping around
  // to a huge unsigned value for a size of 0.
  if (t.numel() == 0) return true;
  uint64_t last_offset = 0;
  for (int64_t d = 0; d < t.dim(); ++d) {
    // The index in a dimension of size 1 is 0, so its stride adds nothing and may hold any value.
    if (t.size(d) == 1) continue;
    // Bounding the stride before multiplying keeps the sum exact: a factor below 2^31 times one
    // below 2^32 stays below 2^63, which fits in 64 bits.
    if (static_cast<uint64_t>(t.stride(d)) > std::numeric_limits<uint32_t>::max()) return false;
    // Sums the offset of the last element. Shape [2, 3, 4] with strides 12, 4, 1 gives 12 + 8 + 3
    // = 23, the last of 24 elements; a view with gaps gets a larger offset than its element count
    // suggests.
    last_offset += static_cast<uint64_t>(t.size(d) - 1) * static_cast<uint64_t>(t.stride(d));
    if (last_offset > std::numeric_limits<uint32_t>::max()) return false;
  }
  return true;
}

// The element count of a shape that the tables broadcast to, without overflow on the way.
bool fits_32bit_count(at::IntArrayRef shape) {
  // Zeros are looked for first, because one late in the shape still makes the count 0: [65536,
  // 65536, 0] would otherwise be refused at 4294967296.
  for (int64_t size : shape) {
    if (size == 0) return true;
  }
  uint64_t count = 1;
  for (int64_t size : shape) {
    // Both factors are below 2^31 at the multiplication, so the product cannot overflow 64 bits
    // before it is compared.
    if (size > std::numeric_limits<int32_t>::max()) return false;
    count *= static_cast<uint64_t>(size);
    if (count > std::numeric_limits<int32_t>::max()) return false;
  }
  return true;
}

void check_32bit_indexing(std::initializer_list<const at::Tensor*> tensors) {
  for (const at::Tensor* t : tensors) {
    TORCH_CHECK(fits_32bit_indexing(*t), too_large);
  }
}

// The kernels take the iterator's linear order for the row-major order of the iteration shape. An
// output of that shape laid out row-major is written directly. Any other output receives its rows
// through a row-major temporary and is filled from it (resized to the iteration shape first, as the
// tensor library would resize it, but row-major: the library would follow the input's strides).
at::Tensor row_major_target(const at::Tensor& output, at::IntArrayRef iteration_shape) {
  // Returning the output itself is what lets copy_back skip the copy. A transposed output fails
  // the first test, a contiguous one of another shape the second.
  if (output.is_contiguous() && output.sizes().equals(iteration_shape)) return output;
  return at::empty(iteration_shape, output.options());
}

void copy_back(at::Tensor& output, const at::Tensor& target) {
  // is_same compares tensor identity, so this is true exactly when row_major_target handed the
  // output back.
  if (target.is_same(output)) return;
  // Without the resize, copy_ would broadcast into a larger output or fail on a shape that does
  // not fit.
  if (!output.sizes().equals(target.sizes())) output.resize_(target.sizes());
  output.copy_(target);
}

// What building the iterator over (output, inputs) refuses, with the iterator's own texts, checked
// before anything is allocated or resized: an output that overlaps itself or partly overlaps one of
// its inputs, and operands on two devices (all on the first one that is not the CPU).
void check_iterator_operands(const at::Tensor& output, std::initializer_list<const at::Tensor*> inputs) {
  at::assert_no_internal_overlap(output);
  for (const at::Tensor* input : inputs) {
    // An output that is the very same tensor as its input is accepted, which allows in-place use.
    // A partial overlap is not, because writing one row could change another before it has been
    // read.
    if (!input->is_same(output)) at::assert_no_partial_overlap(output, *input);
  }
  c10::Device common = output.device();
  for (const at::Tensor* input : inputs) {
    // Moves on only while the common device is still the CPU. With a CPU output and an input on
    // xpu:0, common becomes xpu:0 and the check then refuses the output.
    if (common.is_cpu()) common = input->device();
  }
  auto check_device = [&](const at::Tensor& t) {
    TORCH_CHECK(t.device() == common, "Expected all tensors to be on the same device, but found at least two devices, ",
                common, " and ", t.device(), "!");
  };
  check_device(output);
  for (const at::Tensor* input : inputs) check_device(*input);
}

// One launch rotates the rows of both tensors: neither output may share memory with the other
// tensor or with the other output.
void check_row_spaces_apart(const at::Tensor& query, const at::Tensor& key, const at::Tensor& query_out,
                            const at::Tensor& key_out) {
  // Work-groups run in no fixed order, so a query row written over key memory could replace a key
  // row before it is read. Overlap of an output with its own input is covered by
  // check_iterator_operands.
  at::assert_no_overlap(query_out, key);
  at::assert_no_overlap(key_out, query);
  at::assert_no_overlap(query_out, key_out);
}

// Row t of a tensor with rows takes position t mod seq_len (seq_len = position_ids.size(1)) of the id
// row of its batch, or of the one id row when there is one.
void check_positions_cover(const at::Tensor& t, const char* name, const at::Tensor& position_ids) {
  // The id length must equal the sequence length, not just reach it. A tensor [4, 8, 16, 64] takes
  // ids of shape [1, 16] or [4, 16]; [2, 16] is refused, as batch 2 would have no row. An empty
  // tensor needs no ids.
  TORCH_CHECK(t.numel() == 0 || ((position_ids.size(0) == 1 || position_ids.size(0) >= t.size(0)) &&
                                 position_ids.size(1) == t.size(2)),
              name, ".numel() == 0 || ((position_ids.size(0) == 1 || position_ids.size(0) >= ", name,
              ".size(0)) && position_ids.size(1) == ", name, ".size(2))");
}

// Position ids must be row-major (or broadcast from one row) for the row -> position mapping.
at::Tensor row_major_positions(const at::Tensor& position_ids) {
  // Returns the same tensor when it is already row-major and a copy otherwise, so callers must
  // keep the result and take the data pointer from it. Ids expanded from [1, 16] to [4, 16] become
  // 64 stored values.
  return position_ids.contiguous();
}

// A head size of 0 passes the callers' test for even sizes, so the division is guarded here. A
// tensor [2, 8, 16, 64] has 16384 / 64 = 256 rows.
int64_t rows_of(int64_t numel, int64_t head_dim) { return head_dim == 0 ? 0 : numel / head_dim; }

// Operand 0 is the output and the inputs follow in list order; callers must pass pointers to the
// kernel to match. TensorIterator broadcasts the inputs and works out their strides. Type checking
// is switched off here because the callers have compared the element types themselves.
at::TensorIterator rotary_iterator(const at::Tensor& output,
                                   std::initializer_list<const at::Tensor*> inputs) {
  at::TensorIteratorConfig config;
  config.check_all_same_dtype(false).add_output(output);
  for (const at::Tensor* input : inputs) config.add_input(*input);
  return config.build();
}

// Has an input but no output: the iterator serves to describe the shape and strides of the ids,
// from which the calculator is made.
at::TensorIterator position_iterator(const at::Tensor& position_ids) {
  return at::TensorIteratorConfig().check_all_same_dtype(false).add_input(position_ids).build();
}

// An empty iteration space has no divider; its calculator is never asked for an offset.
template <int N>
OffsetCalculator<N, unsigned int, false> calculator_of(const at::TensorIteratorBase& iter) {
  // N has to equal the iterator's operand count: 1 for ids, 2 for an output with its input, 4 when
  // the two tables join them.
  TORCH_CHECK(iter.numel() <= std::numeric_limits<int32_t>::max(), too_large);
  if (iter.numel() == 0) return OffsetCalculator<N, unsigned int, false>(0, nullptr, nullptr, nullptr);
  return make_element_offset_calculator<N, false>(iter);
}

struct launch_shape {
  int64_t half, wg, groups;
  // The global size is a product with wg because SYCL needs it to be a multiple of the local size.
  // A head size of 0 would make wg 0, but then there are no rows and callers launch nothing.
  sycl::nd_range<2> range() const {
    return sycl::nd_range<2>(sycl::range<2>(1, groups * wg), sycl::range<2>(1, wg));
  }
};

// wg is min(head_dim, 64), not min(half, 64): with head_dim <= 64 half of each work-group idles.
launch_shape shape_for(int64_t rows, int64_t head_dim) {
  // For example, 40000 rows of head size 32 give half 16, wg 32 and groups 32768, thus 32768 * 32
  // = 1048576 work-items.
  return launch_shape{head_dim / 2, std::min(head_dim, max_wg), std::min(rows, max_groups)};
}

}  // namespace

// Rotates both tensors in one launch with frequencies derived from rope_base. The kernel gets
// q_rows next to total_rows, so it can tell query rows from key rows, and separate pointers and
// calculators for the two.
void apply_rotary_embedding_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                    const at::Tensor& position_ids, at::Tensor& query_out,
                                    at::Tensor& key_out, float rope_base, bool flag) {
  (void)flag;
  const int64_t query_dims = query.dim(), key_dims = key.dim();
  const int64_t query_out_dims = query_out.dim(), key_out_dims = key_out.dim();
  const int64_t q_numel = query.numel(), k_numel = key.numel();
  const int64_t query_head_dim = query.size(-1);
  const int64_t num_heads = query.size(1);
  const int64_t num_kv_heads = key.size(1);
  const int64_t seq_len = position_ids.size(1);

  TORCH_CHECK(query_dims == 4 && key_dims == 4 && query_out_dims == 4 && key_out_dims == 4,
              "The dimensions of all tensor should be 4");
  TORCH_CHECK(position_ids.dim() == 2, "The dimensions of position_ids should be 2");
  // Elements are rotated in pairs, so an odd head size would leave one without a partner.
  TORCH_CHECK(query.size(3) % 2 == 0, "The problem size should be divisible by 2");
  TORCH_CHECK(key.size(3) % 2 == 0, "The problem size should be divisible by 2");

  // Every tensor is addressed in the query's element type, the ids as int64.
  TORCH_CHECK(key.scalar_type() == query.scalar_type() &&
                  query_out.scalar_type() == query.scalar_type() &&
                  key_out.scalar_type() == query.scalar_type(),
              "The element type of all tensor should be that of query");
  // The ids are read through an int64_t pointer further down, so int32 ids have to be refused.
  TORCH_CHECK(position_ids.scalar_type() == at::kLong,
              "The element type of position_ids should be int64");
  check_32bit_indexing({&query, &key, &position_ids, &query_out, &key_out});

  // An empty query leaves the key's own head size to rotate it by.
  const int64_t head_dim = q_numel > 0 ? query_head_dim : key.size(3);
  // A query [2, 8, 16, 64] and a key [2, 2, 16, 64] give 256 and 64 rows, 320 in total.
  const int64_t q_rows = rows_of(q_numel, head_dim);
  const int64_t k_rows = rows_of(k_numel, head_dim);
  const int64_t total_rows = q_rows + k_rows;
  TORCH_CHECK(total_rows == 0 || position_ids.numel() > 0,
              "The position_ids should not be empty");
  // Once both calls pass, seq_len equals the sequence length of each tensor that has elements, so
  // one set of ids serves query and key.
  check_positions_cover(query, "query", position_ids);
  check_positions_cover(key, "key", position_ids);
  // Key rows are rotated with the query's head size.
  TORCH_CHECK(q_numel == 0 || k_numel == 0 || key.size(3) == query.size(3),
              "query.numel() == 0 || key.numel() == 0 || key.size(3) == query.size(3)");

  // These two calls compare an output with its own input; the crossed pairs follow in
  // check_row_spaces_apart.
  check_iterator_operands(query_out, {&query});
  check_iterator_operands(key_out, {&key});
  // The kernel is queued on the query's device and reads every tensor there.
  TORCH_CHECK(query.device().is_xpu(), "query.device().is_xpu()");
  TORCH_CHECK(key.device() == query.device() && position_ids.device() == query.device(),
              "key.device() == query.device() && position_ids.device() == query.device()");
  check_row_spaces_apart(query, key, query_out, key_out);

  // Runs the body with scalar_t bound to double, float, half or bfloat16 and raises for other
  // element types.
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, query.scalar_type(),
                                  "apply_rotary_embedding", [&] {
    using IT = scalar_t;
    // TensorIterator orders its dimensions by the operands' strides, the output first. A row-major
    // target therefore keeps the linear index equal to the row-major index, from which row, batch
    // and position are derived.
    const at::Tensor query_target = row_major_target(query_out, query.sizes());
    const at::Tensor key_target = row_major_target(key_out, key.sizes());
    const at::Tensor positions = row_major_positions(position_ids);
    auto query_iter = rotary_iterator(query_target, {&query});
    auto key_iter = rotary_iterator(key_target, {&key});
    auto position_iter = position_iterator(positions);
    const rotary_calculator query_calc = calculator_of<2>(query_iter);
    const rotary_calculator key_calc = calculator_of<2>(key_iter);
    const position_calculator position_calc = calculator_of<1>(position_iter);

    if (total_rows > 0) {
      const launch_shape shape = shape_for(total_rows, head_dim);
      // With rope_base 10000 and head_dim 64 this is 10000^(-1/32), about 0.75. Having rows
      // implies a head size above 0, so the division is defined.
      const float ratio = powf(rope_base, -2.0f / static_cast<float>(head_dim));
      // With 8 heads and 16 positions a batch has 128 rows, so row 130 lies in batch 1 and takes
      // position 130 mod 16 = 2.
      const int64_t q_rows_per_batch = num_heads * seq_len;
      const int64_t k_rows_per_batch = num_kv_heads * seq_len;
      const int64_t groups = shape.groups, half = shape.half, wg = shape.wg;
      // Must come from positions, not position_ids: position_calc was built over the row-major
      // tensor, and its offsets do not fit another layout.
      const auto* pos = positions.data_ptr<int64_t>();
      const auto* q = static_cast<const IT*>(query.data_ptr());
      const auto* k = static_cast<const IT*>(key.data_ptr());
      auto* q_out = static_cast<IT*>(query_target.data_ptr());
      auto* k_out = static_cast<IT*>(key_target.data_ptr());
      auto cgf = [&](sycl::handler& h) {
        h.parallel_for(shape.range(), [=](sycl::nd_item<2> item) {
          rope_xpu_kernels::apply_rotary_embedding_half_kernel_q_and_k<IT, 2, unsigned int, false,
                                                                       OffsetCalculator>(
              item, total_rows, groups, q_rows, half, wg, q_rows_per_batch, seq_len, position_calc,
              pos, ratio, head_dim, query_calc, q, q_out, k_rows_per_batch, key_calc, k, k_out);
        });
      };
      utils::submit_kernel(cgf, query.device(), "rotary half");
    }
    // Stands outside the row test, so an output of another shape is resized to the iteration shape
    // even when there was nothing to rotate.
    copy_back(query_out, query_target);
    copy_back(key_out, key_target);
  });
}

// Single-tensor form of the function above. It has no base parameter, as the base is fixed at
// 10000, and it hands backward on to the kernel unchanged.
void apply_rotary_embedding_q_or_k(const at::Tensor& input, const at::Tensor& position_ids,
                                   at::Tensor& output, bool flag, bool backward) {
  (void)flag;
  const int64_t input_dims = input.dim(), output_dims = output.dim();
  const int64_t numel = input.numel();
  const int64_t head_dim = input.size(-1);
  const int64_t num_heads = input.size(1);
  const int64_t seq_len = position_ids.size(1);

  TORCH_CHECK(input_dims == 4 && output_dims == 4, "The dimensions of all tensor should be 4");
  TORCH_CHECK(position_ids.dim() == 2, "The dimensions of position_ids should be 2");
  TORCH_CHECK(input.size(3) % 2 == 0, "The problem size should be divisible by 2");

  TORCH_CHECK(output.scalar_type() == input.scalar_type(),
              "The element type of all tensor should be that of input");
  TORCH_CHECK(position_ids.scalar_type() == at::kLong,
              "The element type of position_ids should be int64");
  check_32bit_indexing({&input, &position_ids, &output});

  const int64_t rows = rows_of(numel, head_dim);
  // Ids may be empty as long as there is no row to look one up for.
  TORCH_CHECK(rows == 0 || position_ids.numel() > 0, "The position_ids should not be empty");
  check_positions_cover(input, "input", position_ids);

  // These checks precede the xpu test, so an operand on another device is reported with the
  // iterator's message first.
  check_iterator_operands(output, {&input});
  // The kernel is queued on the input's device and reads the ids there.
  TORCH_CHECK(input.device().is_xpu(), "input.device().is_xpu()");
  TORCH_CHECK(position_ids.device() == input.device(), "position_ids.device() == input.device()");

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, input.scalar_type(),
                                  "apply_rotary_embedding", [&] {
    using IT = scalar_t;
    const at::Tensor target = row_major_target(output, input.sizes());
    const at::Tensor positions = row_major_positions(position_ids);
    auto iter = rotary_iterator(target, {&input});
    auto position_iter = position_iterator(positions);
    const rotary_calculator calc = calculator_of<2>(iter);
    const position_calculator position_calc = calculator_of<1>(position_iter);

    if (rows > 0) {
      const launch_shape shape = shape_for(rows, head_dim);
      // -2 * log2(10000) in fp32 (bits 0xC1D49A78), so ratio = 10000^(-2 / head_dim).
      const float ratio = exp2f(-26.5754242f / static_cast<float>(head_dim));
      // Lets the kernel derive the batch from the row number: with 4 heads and 10 positions, rows
      // 40 to 79 belong to batch 1.
      const int64_t rows_per_batch = num_heads * seq_len;
      const int64_t groups = shape.groups, half = shape.half, wg = shape.wg;
      const auto* pos = positions.data_ptr<int64_t>();
      const auto* in = static_cast<const IT*>(input.data_ptr());
      auto* out = static_cast<IT*>(target.data_ptr());
      auto cgf = [&](sycl::handler& h) {
        h.parallel_for(shape.range(), [=](sycl::nd_item<2> item) {
          rope_xpu_kernels::apply_rotary_embedding_half_kernel_q_or_k<IT, 2, unsigned int, false,
                                                                      OffsetCalculator>(
              item, rows, groups, half, wg, rows_per_batch, seq_len, position_calc, pos, ratio,
              backward, head_dim, calc, in, out);
        });
      };
      utils::submit_kernel(cgf, input.device(), "rotary half");
    }
    copy_back(output, target);
  });
}

// Takes sines and cosines from tables instead of position ids. The tables enter the iterator as
// further inputs, so broadcasting matches them to rows: tables [1, 1, 16, 64] repeat over the
// batches and heads of a query [2, 8, 16, 64]. Other ranks than four are accepted as long as the
// tensors agree.
void apply_rotary_embedding_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                               const at::Tensor& sin_cache,
                                               const at::Tensor& cos_cache, at::Tensor& query_out,
                                               at::Tensor& key_out, bool flag) {
  (void)flag;
  // Ranks must match although broadcasting could add dimensions: a table [16, 64] is refused for a
  // query of rank 4 and has to be given as [1, 1, 16, 64].
  TORCH_CHECK(sin_cache.dim() == query.dim() && cos_cache.dim() == query.dim() &&
                  query_out.dim() == query.dim(),
              "The dimensions of all tensor should be equal");
  TORCH_CHECK(key.dim() == query.dim() && key_out.dim() == query.dim(),
              "The dimensions of all tensor should be equal");
  const int64_t last = query.dim() - 1;
  // The tables span the full head size, not one entry per pair: for head_dim 64 a table that ends
  // in 32 is refused.
  TORCH_CHECK(query.size(last) == sin_cache.size(last) && query.size(last) == cos_cache.size(last) &&
                  query.size(last) == query_out.size(last),
              "The problem size of all tensor should be equal");
  TORCH_CHECK(key.size(last) == sin_cache.size(last) && key.size(last) == cos_cache.size(last) &&
                  key.size(last) == key_out.size(last),
              "The problem size of all tensor should be equal");
  TORCH_CHECK(query.size(last) % 2 == 0, "The problem size should be divisible by 2");
  TORCH_CHECK(key.size(last) % 2 == 0, "The problem size should be divisible by 2");

  const int64_t head_dim = query.size(last);

  TORCH_CHECK(key.scalar_type() == query.scalar_type() &&
                  sin_cache.scalar_type() == query.scalar_type() &&
                  cos_cache.scalar_type() == query.scalar_type() &&
                  query_out.scalar_type() == query.scalar_type() &&
                  key_out.scalar_type() == query.scalar_type(),
              "The element type of all tensor should be that of query");
  // Bounds the tensors as they are stored; the broadcast shapes can be larger and are bounded
  // separately below.
  check_32bit_indexing({&query, &key, &sin_cache, &cos_cache, &query_out, &key_out});

  // The tables broadcast against each rotated tensor.
  const auto query_shape = at::infer_size_dimvector(at::infer_size_dimvector(query.sizes(), sin_cache.sizes()),
                                                    cos_cache.sizes());
  // The helper joins two shapes at a time, hence the nesting, and it raises when they do not
  // broadcast. A key [1, 2, 16, 64] with tables [2, 1, 16, 64] gives [2, 2, 16, 64], twice the
  // key's own rows.
  const auto key_shape = at::infer_size_dimvector(at::infer_size_dimvector(key.sizes(), sin_cache.sizes()),
                                                  cos_cache.sizes());
  // Has to come before row_major_target, which may allocate a temporary of this shape.
  TORCH_CHECK(fits_32bit_count(query_shape) && fits_32bit_count(key_shape), too_large);

  // The tables are listed as inputs too, so an output that partly overlaps a table is refused as
  // well.
  check_iterator_operands(query_out, {&query, &sin_cache, &cos_cache});
  check_iterator_operands(key_out, {&key, &sin_cache, &cos_cache});
  // The kernel is queued on the query's device; the shared tables put both iterators on one device.
  TORCH_CHECK(query.device().is_xpu(), "query.device().is_xpu()");
  check_row_spaces_apart(query, key, query_out, key_out);

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, query.scalar_type(),
                                  "apply_rotary_embedding", [&] {
    using IT = scalar_t;
    const at::Tensor query_target = row_major_target(query_out, query_shape);
    const at::Tensor key_target = row_major_target(key_out, key_shape);
    // The order query, sine, cosine makes them operands 1, 2 and 3 after the output. Swapping the
    // tables here would pair their offsets with the wrong pointers as soon as their strides
    // differ.
    auto query_iter = rotary_iterator(query_target, {&query, &sin_cache, &cos_cache});
    auto key_iter = rotary_iterator(key_target, {&key, &sin_cache, &cos_cache});
    // Rows of the iteration spaces, which are the tensors' own unless the tables broadcast them.
    const int64_t q_rows = rows_of(query_iter.numel(), head_dim);
    // Counted from the iterator, not from key.numel(), so that rows added by broadcasting are
    // rotated too.
    const int64_t k_rows = rows_of(key_iter.numel(), head_dim);
    const int64_t total_rows = q_rows + k_rows;
    const cache_calculator query_calc = calculator_of<4>(query_iter);
    const cache_calculator key_calc = calculator_of<4>(key_iter);

    if (total_rows > 0) {
      const launch_shape shape = shape_for(total_rows, head_dim);
      const int64_t groups = shape.groups, half = shape.half, wg = shape.wg;
      const auto* q = static_cast<const IT*>(query.data_ptr());
      const auto* k = static_cast<const IT*>(key.data_ptr());
      const auto* sin = static_cast<const IT*>(sin_cache.data_ptr());
      const auto* cos = static_cast<const IT*>(cos_cache.data_ptr());
      auto* q_out = static_cast<IT*>(query_target.data_ptr());
      auto* k_out = static_cast<IT*>(key_target.data_ptr());
      auto cgf = [&](sycl::handler& h) {
        h.parallel_for(shape.range(), [=](sycl::nd_item<2> item) {
          rope_xpu_kernels::apply_rotary_embedding_half_kernel_cache_freq<IT, 4, unsigned int,
                                                                          false, OffsetCalculator>(
              item, total_rows, groups, q_rows, half, wg, head_dim, query_calc, q, sin, cos, q_out,
              key_calc, k, k_out);
        });
      };
      utils::submit_kernel(cgf, query.device(), "rotary half");
    }
    // When the tables broadcast the query to a larger shape, this is where query_out takes on that
    // shape.
    copy_back(query_out, query_target);
    copy_back(key_out, key_target);
  });
}
