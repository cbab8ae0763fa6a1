// Deliberately faulty kernels, one table: what each does wrong and what the layer shows for it (the
// fault text, or the poisoned value the kernel gets).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <sycl/ext/esimd.hpp>

#include "scoped_settings.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define FAULT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The call form sits in its own nested #if because a compiler without __has_feature could not
// parse it in the same condition.
#define FAULT_TEST_ASAN 1
#endif
#endif
#if defined(FAULT_TEST_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

namespace esimd = sycl::ext::esimd;

// What a launch showed: the fault text, or "result 0x..." of the one word the kernel wrote.
std::string observe(const std::function<void(sycl::handler&)>& cgf, const std::uint32_t* result = nullptr) {
  // Turns every outcome of a launch into one string, so the table can compare them all alike.
  // Exceptions other than sycl::exception are not caught here.
  sycl::queue q;
  try {
    q.submit(cgf);
  } catch (const sycl::exception& e) {
    // The prefix brings the error code into the text, so a table row can check code and message
    // together.
    return std::string(e.code() == sycl::errc::memory_allocation ? "[memory_allocation] " : "") + e.what();
  }
  // Callers without an output word still get a text that no expected fault matches, so a launch
  // that wrongly succeeds is noticed.
  if (!result) return "ran through";
  char b[32];
  // The raw bits are printed, not a float, so that poison and its NaN pattern can be matched
  // exactly.
  std::snprintf(b, sizeof b, "result 0x%08x", static_cast<unsigned>(*result));
  return b;
}

struct simd_index_past_end_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const SYCL_ESIMD_KERNEL {
    esimd::simd<float, 8> v(1.0f);
    // Derived from the local id, so the index is known at run time only. Work-item 0 asks for lane
    // 8, the first one past the end.
    const int lane = static_cast<int>(it.get_local_id(0)) + 8;
    *out = static_cast<std::uint32_t>(v[lane]);
  }
};

struct view_index_past_end_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const SYCL_ESIMD_KERNEL {
    esimd::simd<std::uint32_t, 16> v(7u);
    const int lane = static_cast<int>(it.get_local_id(0)) + 4;
    // The view covers lanes 1, 3, 5 and 7 of v. Element 4 would fall on lane 9, which still exists
    // in v, so the bound that counts is the view's 4 and not the vector's 16.
    v.select<4, 2>(1)[lane] = 3u;
    *out = v[0];
  }
};

struct unwritten_simd_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1>) const SYCL_ESIMD_KERNEL {
    esimd::simd<float, 8> acc;  // never written
    // Copying the float's bits to out shows the poison unchanged; converting it to an integer
    // would not.
    float f = acc[3];
    std::memcpy(out, &f, 4);
  }
};

struct shuffle_past_sub_group_kernel {
  std::uint32_t* out;
  SYCL_REQD_SUB_GROUP_SIZE(16)
  void operator()(sycl::nd_item<1> it) const {
    const auto l = static_cast<std::uint32_t>(it.get_local_id(0));
    // Every lane receives its right neighbour's id. The launch has 32 work-items, so work-item 16
    // does exist, but in the next sub-group; lane 15 must get poison rather than 16.
    const std::uint32_t v = sycl::shift_group_left(it.get_sub_group(), l, 1);
    if (it.get_local_id(0) == 15) *out = v;  // lane 15 reads lane 16, outside its sub-group
  }
};

struct local_and_slm_over_budget_kernel {
  sycl::local_accessor<std::uint8_t, 1> a;
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const SYCL_ESIMD_KERNEL {
    // The request fits the 128 KiB device limit alone and exceeds it only together with the 64
    // bytes of the accessor, which is known when the kernel runs.
    esimd::slm_init<128 * 1024>();
    a[it.get_local_id(0)] = 1;
    *out = 1;
  }
};

struct local_over_budget_kernel {
  sycl::local_accessor<float, 1> a, b;
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const {
    // Uses both accessors and then reports through out, so the test can tell whether the kernel
    // ran despite the refusal.
    a[0] = b[0] = 0.0f;
    *out = 1;
  }
};

int recurse(int depth) {
  // The volatile array and its use after the recursive call stop the compiler from turning the
  // recursion into a loop, so every level really takes at least 1 KiB of stack.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return recurse(depth - 1) + frame[0];
}

struct stack_overflow_kernel {
  void operator()(sycl::nd_item<1> it) const {
    it.barrier();
    // 65536 levels of at least 1 KiB make 64 MiB. Work-item 1 does it after a barrier, so the
    // overflow happens on a stack that has already been suspended and resumed, and the message
    // must name that work-item.
    if (it.get_local_id(0) == 1) (void)recurse(64 * 1024);
  }
};

struct private_array_overflow_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const {
    volatile std::uint32_t big[1 << 20];  // 4 MiB, far beyond the stack, touched from the far end
    // The stack grows downward, so element 0 has the lowest address and the first access lands far
    // beyond the stack's end instead of just past it.
    big[0] = static_cast<std::uint32_t>(it.get_local_id(0));
    *out = big[0];
  }
};

// Each round writes the work-item's own slot and reads its neighbour's (Step away; the first and last
// work-items read their own where there is none); `barriers` says which of the two barriers of a
// correct round it keeps.
enum barriers { none = 0, after_write = 1, after_read = 2, both = 3 };
// Barriers is tested as a bit mask, so both is after_write and after_read together. T must be 4
// bytes wide, because the result is copied out as one word.
template <class T, int Barriers, int Step>
struct neighbour_kernel {
  sycl::local_accessor<T, 1> slots;
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const {
    const std::size_t l = it.get_local_id(0), n = it.get_local_range(0);
    // Starting from l + 1 makes the values distinct and non-zero. With both barriers and Step 1,
    // work-item 1 holds 2, reads 3 in the first round and 4 in the second, which is the 0x40800000
    // that the table expects.
    T v = static_cast<T>(l + 1);
    for (int round = 0; round < 2; ++round) {
      slots[l] = v;
      if (Barriers & after_write) it.barrier(sycl::access::fence_space::local_space);
      // Signed arithmetic, so that work-item 0 with Step -1 gives -1 and falls back to its own
      // slot instead of wrapping to a huge index.
      const long j = static_cast<long>(l) + Step;
      v = slots[j < 0 || j >= static_cast<long>(n) ? l : static_cast<std::size_t>(j)];
      if (Barriers & after_read) it.barrier(sycl::access::fence_space::local_space);
    }
    // One fixed work-item reports, so out has a single writer. Work-item 1 has a neighbour on both
    // sides in the groups of 8 used here.
    if (l == 1) std::memcpy(out, &v, 4);
  }
};

// Work-item 0 (sub-group 0 of 16 lanes) hands a value to work-item Reader behind a sub-group barrier
// only: ordered for a reader of its own sub-group, a race for one of another.
template <std::size_t Reader>
struct sub_group_barrier_handoff_kernel {
  sycl::local_accessor<float, 1> slot;
  std::uint32_t* out;
  SYCL_REQD_SUB_GROUP_SIZE(16)
  void operator()(sycl::nd_item<1> it) const {
    if (it.get_local_id(0) == 0) slot[0] = 1.0f;
    // Orders the 16 lanes of each sub-group among themselves. Work-item 15 shares sub-group 0 with
    // the writer; work-item 16 is the first lane of sub-group 1 and gets no ordering from it.
    sycl::group_barrier(it.get_sub_group());
    if (it.get_local_id(0) == Reader) std::memcpy(out, &slot[0], 4);
  }
};

struct slm_handoff_without_barrier_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<64>();
    const std::uint32_t l = static_cast<std::uint32_t>(it.get_local_id(0));
    // Each work-item owns 16 bytes, four floats, starting at 16 * l. The load then takes the block
    // of the work-item before, so work-item 1 reads from byte 0, which work-item 0 wrote with no
    // barrier between them.
    esimd::slm_block_store<float, 4>(16 * l, esimd::simd<float, 4>(float(l)));
    const esimd::simd<float, 4> next = esimd::slm_block_load<float, 4>(16 * (l == 0 ? 0 : l - 1));
    if (l == 0) *out = static_cast<std::uint32_t>(next[0]);
  }
};

struct slm_unwritten_read_kernel {
  std::uint32_t* out;
  void operator()(sycl::nd_item<1> it) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<256>();
    // Bytes 0 to 3 are the only ones written. The barrier orders that write, so work-item 1
    // reading byte 4 is a read of unwritten memory and not a race.
    if (it.get_local_id(0) == 0) esimd::slm_scalar_store<std::uint32_t>(0, 5u);
    esimd::barrier();
    *out = esimd::slm_scalar_load<std::uint32_t>(4 * static_cast<std::uint32_t>(it.get_local_id(0)));
  }
};

struct pointer_past_accessor_kernel {
  sycl::local_accessor<float, 1> a, b;
  void operator()(sycl::nd_item<1> it) const {
    auto p = a.get_pointer();
    // The pointer has to carry the bounds of a: the address lies in memory that belongs to b, so a
    // check against the group's whole local memory would not catch it.
    p[it.get_local_id(0) + 16] = 1.0f;  // past a's 16 elements, into b
    b[0] = 0.0f;
  }
};

struct select_outside_sub_group_kernel {
  std::uint32_t* out;
  SYCL_REQD_SUB_GROUP_SIZE(8)
  void operator()(sycl::nd_item<1> it) const {
    // Lanes 0 to 3 pick the valid lanes 4 to 7. Lane 4 is the first to ask for lane 8, which does
    // not exist in a sub-group of 8.
    const sycl::sub_group sg = it.get_sub_group();
    *out = sycl::select_from_group(sg, 7u, sycl::id<1>(sg.get_local_id()[0] + 4));
  }
};

// An observed case returns a text that is compared in this process; a case that dies ends the
// process and has to run in a death test.
enum class outcome { observed, dies };

// The settings a case runs under (the race checker is off unless it says so).
using syclcpu_test::settings;
using syclcpu_test::scoped_settings;

// One row of the table. The kernel is launched through run, not while the table is built, so that
// the settings in under are in force first, and so that a fatal case executes in the child
// process.
struct fault_case {
  const char* name;
  const char* wrong;  // what the kernel does wrong
  settings under;
  outcome how;
  std::function<std::string()> run;
  const char* expected;  // in the observation (a regular expression for a death)
};


// Launches a kernel that needs no local accessor. A null out means there is no result word, and
// success then reads as "ran through".
template <class K>
std::string run_nd(std::size_t global, std::size_t local, K k, const std::uint32_t* out) {
  return observe([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(global, local), k); }, out);
}

// A kernel with one local_accessor<T> of `count` elements as its first member.
template <class K, class T = float>
std::string run_local(std::size_t local, std::size_t count, std::uint32_t* out) {
  // Global and local size are equal, so there is one work-group and the faults name work-group 0.
  // K is built as an aggregate, so its members must be the accessor and then the output pointer.
  return observe(
      [&](sycl::handler& h) {
        sycl::local_accessor<T, 1> a(sycl::range<1>(count), h);
        h.parallel_for(sycl::nd_range<1>(local, local), K{a, out});
      },
      out);
}

// Turns the race checker on and leaves the schedule at its default.
const settings checked{true};
// Leaves the checker off and runs work-items from the last to the first. With Step 1 and no
// barriers, work-item 7 leaves 8 in its slot, and each lower one copies it in turn until work-item
// 1 reports 8.0, which is 0x41000000, where 4.0 is right.
const settings reversed{false, {sycl::detail::schedule_kind::reverse, 0}};

// Kernel output words; each case writes only its own.
std::uint32_t out_word[16];

// Rows that are observed hold a plain substring, while rows that die hold a regular expression,
// hence the escaped braces and parentheses. Some kernels appear under several settings: the same
// missing barrier gives a plausible value in one order, poison in the other and a named race under
// the checker. In forward order, for example, work-item 0 has finished both rounds before
// work-item 1 reads its slot, so the 1.0 looks correct.
const fault_case fault_cases[] = {
    {"simd_index_past_end", "reads lane 8 of a simd<float, 8>", {}, outcome::observed,
     [] { return run_nd(4, 4, simd_index_past_end_kernel{&out_word[0]}, &out_word[0]); },
     "simd index out of range in {anonymous}::simd_index_past_end_kernel: lane 8 of 8 lanes "
     "(work-group 0, work-item 0)"},
    {"view_index_past_end", "writes element 4 of a 4-element select view", {}, outcome::observed,
     [] { return run_nd(1, 1, view_index_past_end_kernel{&out_word[1]}, &out_word[1]); },
     "simd index out of range in {anonymous}::view_index_past_end_kernel: lane 4 of 4 lanes"},
    {"unwritten_simd_lane", "reads a lane of a default-constructed simd", {}, outcome::observed,
     [] { return run_nd(2, 2, unwritten_simd_kernel{&out_word[2]}, &out_word[2]); }, "result 0xffffffff"},
    {"shuffle_past_sub_group", "shifts lane 16 into lane 15 of a 16-lane sub-group", {}, outcome::observed,
     [] { return run_nd(32, 32, shuffle_past_sub_group_kernel{&out_word[3]}, &out_word[3]); }, "result 0xffffffff"},
    {"local_accessor_and_slm_over_budget", "128 KiB of slm_init beside a 64-byte local_accessor", {}, outcome::observed,
     [] {
       return observe(
           [&](sycl::handler& h) {
             // Only 64 bytes, but enough to push the kernel's slm_init of the full 128 KiB over
             // the limit.
             sycl::local_accessor<std::uint8_t, 1> a(sycl::range<1>(64), h);
             h.parallel_for(sycl::nd_range<1>(8, 8), local_and_slm_over_budget_kernel{a, &out_word[4]});
           },
           &out_word[4]);
     },
     "[memory_allocation] shared local memory over capacity in "
     "{anonymous}::local_and_slm_over_budget_kernel: slm_init of 131072 bytes beside 64 bytes of "
     "local_accessor memory exceeds the device's 131072 bytes of local memory (work-group 0, work-item 0)"},
    {"local_accessors_over_device_budget", "two 40 KiB local_accessors on a device with 64 KiB", {}, outcome::observed,
     [] {
       // The limit is lowered for this case alone. The entry is reset before the lambda returns,
       // so the rows after it see the default device again.
       sycl::detail::device_properties p = sycl::detail::get_device_properties(0);
       p.local_mem_size = 64 * 1024;
       sycl::detail::set_device_properties(0, p);
       // Cleared first, because a non-zero word afterwards is taken as proof that the kernel ran.
       out_word[5] = 0;
       std::string seen = observe([&](sycl::handler& h) {
         // Each accessor takes 40960 bytes and would fit in 65536; the sum of 81920 does not, so
         // the check has to add them up.
         sycl::local_accessor<float, 1> a(sycl::range<1>(10240), h), b(sycl::range<1>(10240), h);
         h.parallel_for(sycl::nd_range<1>(8, 8), local_over_budget_kernel{a, b, &out_word[5]});
       });
       sycl::detail::reset_device_properties(0);
       // The refusal must come before the launch. If the kernel ran anyway, the suffix makes that
       // visible in a mismatch.
       return seen + (out_word[5] ? " (and it ran)" : "");
     },
     "[memory_allocation] local memory of 81920 bytes exceeds the device's 65536 bytes per work-group"},
    {"stack_overflow_by_recursion", "recurses 64 MiB deep, far beyond its work-item stack", {}, outcome::dies,
     [] { return run_nd(2, 2, stack_overflow_kernel{}, nullptr); },
     "work-item stack overflow in \\{anonymous\\}::stack_overflow_kernel \\(work-group 0, work-item 1\\); "
     "raise SYCLCPU_STACK_SIZE"},
    {"stack_overflow_by_private_array", "keeps a 4 MiB private array", {}, outcome::dies,
     [] { return run_nd(2, 2, private_array_overflow_kernel{&out_word[6]}, &out_word[6]); },
     "work-item stack overflow in \\{anonymous\\}::private_array_overflow_kernel \\(work-group 0, "
     "work-item 0\\); raise SYCLCPU_STACK_SIZE"},
    {"unwritten_slot_read_forward", "reads the next work-item's slot with no barrier (it has not run yet)", checked,
     outcome::observed, [] { return run_local<neighbour_kernel<float, none, 1>>(8, 8, &out_word[7]); },
     "read of unwritten local memory in {anonymous}::neighbour_kernel<float, 0, 1>: work-item 0 reads byte 4, which "
     "no work-item of the work-group has written (work-group 0)"},
    {"integer_slots_hide_nothing", "the same with integer slots", checked, outcome::observed,
     [] { return (run_local<neighbour_kernel<std::int32_t, none, 1>, std::int32_t>(8, 8, &out_word[7])); },
     "read of unwritten local memory in {anonymous}::neighbour_kernel<int, 0, 1>: work-item 0 reads byte 4"},
    {"missing_barrier_read_lower", "reads the previous work-item's slot with no barrier", checked, outcome::observed,
     [] { return run_local<neighbour_kernel<float, none, -1>>(8, 8, &out_word[7]); },
     "local memory race in {anonymous}::neighbour_kernel<float, 0, -1>: work-item 1 reads byte 0 written by "
     "work-item 0 since the last barrier (work-group 0)"},
    {"missing_barrier_after_read", "rewrites its slot in the next round before the neighbour has read it",
     checked, outcome::observed, [] { return run_local<neighbour_kernel<float, after_write, 1>>(8, 8, &out_word[7]); },
     "local memory race in {anonymous}::neighbour_kernel<float, 1, 1>: work-item 1 writes byte 4 read by work-item 0 "
     "since the last barrier (work-group 0)"},
    {"missing_barrier_after_write", "reads the neighbour's slot of this round without the barrier after the writes",
     checked, outcome::observed, [] { return run_local<neighbour_kernel<float, after_read, -1>>(8, 8, &out_word[7]); },
     "local memory race in {anonymous}::neighbour_kernel<float, 2, -1>: work-item 1 reads byte 0 written by "
     "work-item 0 since the last barrier"},
    {"correct_rounds_pass", "nothing: both barriers", checked, outcome::observed,
     [] { return run_local<neighbour_kernel<float, both, 1>>(8, 8, &out_word[7]); }, "result 0x40800000"},
    {"correct_rounds_pass_unchecked", "nothing: both barriers", {}, outcome::observed,
     [] { return run_local<neighbour_kernel<float, both, 1>>(8, 8, &out_word[7]); }, "result 0x40800000"},
    {"sub_group_barrier_across_sub_groups", "orders a hand-off between two sub-groups with a sub-group barrier",
     checked, outcome::observed, [] { return run_local<sub_group_barrier_handoff_kernel<16>>(32, 1, &out_word[8]); },
     "local memory race in {anonymous}::sub_group_barrier_handoff_kernel<16>: work-item 16 reads byte 0 written by "
     "work-item 0 since the last barrier"},
    {"sub_group_barrier_inside_sub_group", "nothing: the hand-off stays inside the sub-group", checked,
     outcome::observed, [] { return run_local<sub_group_barrier_handoff_kernel<15>>(32, 1, &out_word[8]); },
     "result 0x3f800000"},
    {"sub_group_barrier_across_sub_groups_reverse", "the hand-off between sub-groups, unchecked, in reverse order",
     reversed, outcome::observed, [] { return run_local<sub_group_barrier_handoff_kernel<16>>(32, 1, &out_word[8]); },
     "result 0xffffffff"},
    {"missing_barrier_read_lower_forward_hides", "reads the previous work-item's slot with no barrier, unchecked",
     {}, outcome::observed, [] { return run_local<neighbour_kernel<float, none, -1>>(8, 8, &out_word[7]); },
     "result 0x3f800000"},
    {"missing_barrier_read_lower_reverse", "the same in reverse order: the previous work-item has not run yet",
     reversed, outcome::observed, [] { return run_local<neighbour_kernel<float, none, -1>>(8, 8, &out_word[7]); },
     "result 0xffffffff"},
    {"missing_barrier_read_higher_reverse_hides",
     "reads the next work-item's slot with no barrier, in reverse order: plausible but wrong (4 is right)", reversed,
     outcome::observed, [] { return run_local<neighbour_kernel<float, none, 1>>(8, 8, &out_word[7]); },
     "result 0x41000000"},
    {"fault_names_its_shuffle_seed", "the unordered read of the previous slot, checked in a shuffled order",
     {true, {sycl::detail::schedule_kind::shuffle, 1234}}, outcome::observed,
     [] { return run_local<neighbour_kernel<float, none, -1>>(8, 8, &out_word[7]); },
     "(work-group 0; SYCLCPU_SCHEDULE=shuffle:1234)"},
    {"slm_handoff_without_barrier", "reads another work-item's SLM block with no barrier", checked, outcome::observed,
     [] { return run_nd(4, 4, slm_handoff_without_barrier_kernel{&out_word[9]}, &out_word[9]); },
     "local memory race in {anonymous}::slm_handoff_without_barrier_kernel: work-item 1 reads byte 0 written by "
     "work-item 0 since the last barrier"},
    {"slm_unwritten_read", "reads SLM words that only work-item 0's word was written of", checked, outcome::observed,
     [] { return run_nd(2, 2, slm_unwritten_read_kernel{&out_word[10]}, &out_word[10]); },
     "read of unwritten local memory in {anonymous}::slm_unwritten_read_kernel: work-item 1 reads byte 4"},
    {"pointer_past_accessor", "writes through get_pointer() past the accessor's end", {}, outcome::observed,
     [] {
       return observe([&](sycl::handler& h) {
         // Two accessors of equal size, so that a write past the first one has other valid local
         // memory to land in.
         sycl::local_accessor<float, 1> a(sycl::range<1>(16), h), b(sycl::range<1>(16), h);
         h.parallel_for(sycl::nd_range<1>(2, 2), pointer_past_accessor_kernel{a, b});
       });
     },
     "local memory out of range in {anonymous}::pointer_past_accessor_kernel: index 16 in dimension 0 of extent 16"},
    {"select_outside_sub_group", "selects lane 8 of an 8-lane sub-group", checked, outcome::observed,
     [] { return run_nd(8, 8, select_outside_sub_group_kernel{&out_word[11]}, &out_word[11]); },
     "shuffle source outside the group in {anonymous}::select_outside_sub_group_kernel: lane 4 of 8 reads lane 8"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the bytes of the struct.
void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

// In the child of a death test: the sanitizer's report of the expected death goes to the child's own
// output, which the death assertion reads, even when the test run sends reports to files.
void reports_to_stderr() {
#if defined(FAULT_TEST_ASAN)
  __sanitizer_set_report_path("stderr");
#endif
}

// Runs one test per table row, with the row as its parameter.
class FaultyKernels : public ::testing::TestWithParam<fault_case> {};

TEST_P(FaultyKernels, FailLoudly) {
  const fault_case& c = GetParam();
  // Adds the description of the mistake to any failure message below.
  SCOPED_TRACE(c.wrong);
  // Must come before the launch and live until the end of the test, since the kernel runs under
  // these settings. In a threadsafe death test the child executes the test body again up to the
  // death statement, so this line applies the settings there too.
  const scoped_settings under(c.under);
  if (c.how == outcome::dies) {
    // This style starts the test binary afresh for the child instead of continuing from a bare
    // fork, which matters when worker threads already exist: a fork copies just the calling
    // thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
          reports_to_stderr();
          c.run();
        },
        c.expected);
  } else {
    // A substring match, so rows can leave out the tail of a message.
    EXPECT_THAT(c.run(), ::testing::HasSubstr(c.expected));
  }
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FaultyKernels, ::testing::ValuesIn(fault_cases),
                         [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

}  // namespace
