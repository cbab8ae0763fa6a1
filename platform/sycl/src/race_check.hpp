// The local memory race checker (setting SYCLCPU_RACECHECK=1): a shadow record per byte of a
// work-group's local_accessor memory and of its shared local memory, holding the barrier epoch and
// the work-item of the last write and of the reads since then.
//
// Epochs advance when a work-group barrier or collective completes; a sub-group barrier or
// collective orders only the members of its sub-group (a sub-group epoch). Within one epoch, a read
// of a byte another work-item wrote, or a write of a byte another work-item read or wrote, is a race
// and ends the launch; so does a read of a byte no work-item of the group has written.
//
// Shared local memory accesses say whether they read or write and are checked at once. Accessor
// elements are references, so a touch only records the bytes and their old value; an element whose
// bytes differ from that at a later touch or when the work-item reaches its next barrier (or returns)
// counts as written, one that never did as read. (A write of the very bytes already there therefore
// counts as a read.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sycl {
inline namespace _V1 {
namespace detail {

// Ends the launch: "<kind> in <kernel>: <detail> (work-group g)".
[[noreturn]] void group_fault(const char* kind, const std::string& detail);

class race_shadow {
 public:
  // A new work-group of `n` work-items in sub-groups of 2^sg_shift, with `local_bytes` of accessor
  // memory; nothing of it is written yet.
  void begin_group(std::size_t n, unsigned sg_shift, std::size_t local_bytes);
  void slm_resized(std::size_t bytes);
  void work_group_synced() { ++epoch_; }
  void sub_group_synced(std::size_t sg) { ++sg_epoch_[sg]; }

  void slm_access(std::size_t item, std::size_t offset, std::size_t bytes, bool write);
  void local_touch(std::size_t item, std::size_t offset, std::size_t bytes, const std::byte* local);
  // The work-item reached a barrier or returned: its accessor touches become reads and writes.
  void segment_end(std::size_t item, const std::byte* local);

 private:
  static constexpr std::uint16_t several = 0xFFFF;
  struct byte_rec {
    std::uint32_t w_epoch = 0, w_sg = 0;  // epoch and sub-group epoch of the last write
    std::uint32_t r_epoch = 0, r_sg = 0;  // of the latest read
    std::uint32_t touched = 0;            // segment of the latest accessor touch
    std::uint32_t touch_index = 0;        // its entry in touches_
    std::uint16_t writer = 0, reader = 0, reader_sg = 0;
  };
  struct touch {
    std::uint32_t offset, bytes, old_at;
    bool written;
  };
  bool changed(const touch& t, const std::byte* local) const;

  void check_read(std::vector<byte_rec>& mem, std::size_t item, std::size_t offset);
  void check_write(std::vector<byte_rec>& mem, std::size_t item, std::size_t offset);
  bool ordered(std::uint16_t other, std::uint32_t other_sg_epoch, std::size_t sg) const {
    return static_cast<std::size_t>(other >> sg_shift_) == sg && other_sg_epoch < sg_epoch_[sg];
  }

  std::vector<byte_rec> local_, slm_;
  std::vector<std::uint32_t> sg_epoch_;
  std::vector<touch> touches_;
  std::vector<std::byte> old_;
  std::uint32_t epoch_ = 0, group_start_ = 0, segment_ = 0;
  unsigned sg_shift_ = 5;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
