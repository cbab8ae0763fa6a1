// Whether two views share memory, against marking the bytes of one view and looking up the other's.

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include <cstdint>
#include <random>
#include <vector>

#include "includes/memory_overlap.h"

namespace {

using memory_overlap::detail::byte_view_of;
using memory_overlap::detail::search_offsets;
using memory_overlap::detail::search_result;

bool share_by_marking(const at::Tensor& a, const at::Tensor& b, int64_t storage_bytes) {
  std::vector<char> marks(static_cast<std::size_t>(storage_bytes), 0);
  auto each_byte = [](const at::Tensor& t, auto&& f) {
    std::vector<int64_t> index(static_cast<std::size_t>(t.dim()), 0);
    for (int64_t n = 0; n < t.numel(); ++n) {
      int64_t element = t.storage_offset();
      for (int64_t d = 0; d < t.dim(); ++d) element += index[d] * t.stride(d);
      for (int64_t byte = 0; byte < t.element_size(); ++byte) f(element * t.element_size() + byte);
      for (int64_t d = t.dim(); d-- > 0;) {
        if (++index[d] < t.size(d)) break;
        index[d] = 0;
      }
    }
  };
  each_byte(a, [&](int64_t byte) { marks[byte] = 1; });
  bool shared = false;
  each_byte(b, [&](int64_t byte) { shared = shared || marks[byte]; });
  return shared;
}

// A random view of `storage` (bytes) with 1 to 4 dimensions of 1 to 4 elements, strides of 0 to 24
// elements and element types of 1, 2 and 4 bytes, or an undefined tensor when it does not fit.
at::Tensor random_view(const at::Tensor& storage, std::mt19937& rng) {
  const at::ScalarType types[] = {at::kByte, at::kShort, at::kFloat};
  const at::Tensor typed = storage.view(types[rng() % 3]);
  const int64_t dims = 1 + rng() % 4;
  std::vector<int64_t> sizes;
  std::vector<int64_t> strides;
  int64_t reach = 0;
  for (int64_t d = 0; d < dims; ++d) {
    sizes.push_back(1 + rng() % 4);
    strides.push_back(rng() % 25);
    reach += (sizes.back() - 1) * strides.back();
  }
  if (reach >= typed.numel()) return {};
  const int64_t offset = rng() % (typed.numel() - reach);
  return typed.as_strided(sizes, strides, offset);
}

TEST(MemoryOverlap, AgreesWithMarkingOnRandomViews) {
  const int64_t storage_bytes = 512;
  const at::Tensor storage = at::zeros({storage_bytes}, at::kByte);
  std::mt19937 rng(7);
  int shared = 0;
  int searched = 0;
  int gave_up = 0;
  for (int n = 0; n < 20000; ++n) {
    const at::Tensor a = random_view(storage, rng);
    const at::Tensor b = random_view(storage, rng);
    if (!a.defined() || !b.defined()) continue;
    const bool expected = share_by_marking(a, b, storage_bytes);
    ASSERT_EQ(memory_overlap::share_memory(a, b), expected) << "a: " << a.sizes() << a.strides() << " at "
                                                             << a.storage_offset() << " of " << a.element_size()
                                                             << "; b: " << b.sizes() << b.strides() << " at "
                                                             << b.storage_offset() << " of " << b.element_size();
    shared += expected;
    // Either way of deciding gives the exact answer on its own.
    const auto va = byte_view_of(a);
    const auto vb = byte_view_of(b);
    ASSERT_EQ(memory_overlap::detail::ranges_meet(memory_overlap::detail::runs_of(va),
                                                  memory_overlap::detail::runs_of(vb)),
              expected);
    const search_result r = search_offsets(va, vb, 1 << 20);
    ASSERT_NE(r, search_result::gave_up);
    ASSERT_EQ(r == search_result::shared, expected);
    searched += 1;
    gave_up += search_offsets(va, vb, 4) == search_result::gave_up;
  }
  // The table holds both answers, and layouts the short search cannot decide.
  EXPECT_GT(shared, searched / 10);
  EXPECT_LT(shared, searched - searched / 10);
  EXPECT_GT(gave_up, 0);
}

// A combined key/value cache [bsz, 2, heads, length, head_dim] and the new tokens' slices of its two
// halves: decided in a few steps of the search, whatever the cache's size. No memory of that size
// exists; the views' addresses are never read.
TEST(MemoryOverlap, CombinedCacheHalvesDecidedFromTheirStrides) {
  struct Case {
    int64_t bsz, heads, length, head_dim, start, tokens;
  };
  const Case cases[] = {
      {8, 32, 1 << 20, 128, (1 << 20) - 1, 1},  // decode step, 64 GiB of cache
      {4, 8, 4096, 128, 3072, 1024},            // prompt
      {1, 1, 4096, 64, 0, 4096},                // whole halves
  };
  char byte = 0;
  for (const Case& c : cases) {
    const int64_t half = c.heads * c.length * c.head_dim;
    const at::Tensor kv = at::from_blob(&byte, {c.bsz, 2, c.heads, c.length, c.head_dim}, at::kByte);
    const at::Tensor k = kv.select(1, 0).narrow(2, c.start, c.tokens);
    const at::Tensor v = kv.select(1, 1).narrow(2, c.start, c.tokens);
    EXPECT_EQ(search_offsets(byte_view_of(k), byte_view_of(v), 16), search_result::disjoint);
    EXPECT_FALSE(memory_overlap::share_memory(k, v));
    // The key slice placed one byte before the value slice meets it in every row.
    const at::Tensor shifted = kv.as_strided(k.sizes(), k.strides(), k.storage_offset() + half - 1);
    EXPECT_EQ(search_offsets(byte_view_of(shifted), byte_view_of(v), 16), search_result::shared);
  }
}

}  // namespace
