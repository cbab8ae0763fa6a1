/*
 * Keeps a record per byte of a work-group's local memory and turns unordered accesses into faults.
 * Shared local memory accesses go straight to check_read or check_write, while accessor touches
 * are logged by local_touch and classified in segment_end, which feeds them to the same two
 * checks. Both checks compare the byte's stored epochs with the current ones, so a barrier costs
 * one counter increment and no record is cleared. A work-item's segment_end has to run before the
 * epoch advances for the barrier it reached, or its accesses would be filed under the next epoch.
 */
#include "race_check.hpp"

#include <algorithm>
#include <cstring>

#include <sycl/exception.hpp>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

std::string item_text(std::size_t i) { return "work-item " + std::to_string(i); }

}  // namespace

void race_shadow::begin_group(std::size_t n, unsigned sg_shift, std::size_t local_bytes) {
  // Item ids are stored in 16 bits and 0xFFFF is reserved for `several`, so a larger group would
  // make the casts below ambiguous.
  if (n >= several)
    throw sycl::exception(errc::kernel_not_supported, "the local memory race checker takes work-groups of at most " +
                                                          std::to_string(several - 1) + " work-items");
  // A new epoch: every record of an earlier group is older than anything this group does.
  group_start_ = ++epoch_;
  ++segment_;
  sg_shift_ = sg_shift;
  // One counter per sub-group, the last possibly partial: 33 items with shift 5 give (32 >> 5) + 1
  // = 2. `n` must be at least 1, since n - 1 is unsigned.
  sg_epoch_.assign(((n - 1) >> sg_shift) + 1, 0);
  if (local_.size() < local_bytes) local_.resize(local_bytes);
  touches_.clear();
  old_.clear();
}

void race_shadow::slm_resized(std::size_t bytes) {
  if (slm_.size() < bytes) slm_.resize(bytes);
}

void race_shadow::check_read(std::vector<byte_rec>& mem, std::size_t item, std::size_t offset) {
  byte_rec& r = mem[offset];
  const std::size_t sg = item >> sg_shift_;
  const std::uint32_t sg_now = sg_epoch_[sg];
  // A fresh record has w_epoch 0 and group_start_ is at least 1 by now, so never-written bytes and
  // those last written by an earlier group both fail here.
  if (r.w_epoch < group_start_)
    group_fault("read of unwritten local memory",
                item_text(item) + " reads byte " + std::to_string(offset) +
                    ", which no work-item of the work-group has written");
  if (r.w_epoch == epoch_ && r.writer != item && !ordered(r.writer, r.w_sg, sg))
    group_fault("local memory race", item_text(item) + " reads byte " + std::to_string(offset) + " written by " +
                                         item_text(r.writer) + " since the last barrier");
  const std::uint16_t me = static_cast<std::uint16_t>(item);
  if (r.r_epoch != epoch_ || r.reader == me || (r.reader_sg == sg && r.r_sg < sg_now)) {
    // The first read of this epoch, or the earlier ones are ordered before it by a sub-group barrier
    // of the reader's own sub-group.
    r.reader = me;
    r.reader_sg = static_cast<std::uint16_t>(sg);
  } else {
    // No item id equals `several`, so a later write in this epoch faults unless a sub-group
    // barrier orders it. With sub-groups of 32, readers 3 and 5 keep reader_sg 0, and item 7 may
    // write after their sub-group barrier; readers 3 and 40 set it to `several`, and only a
    // work-group barrier helps.
    r.reader = several;
    if (r.reader_sg != sg) r.reader_sg = several;
  }
  r.r_epoch = epoch_;
  r.r_sg = sg_now;
}

void race_shadow::check_write(std::vector<byte_rec>& mem, std::size_t item, std::size_t offset) {
  byte_rec& r = mem[offset];
  const std::size_t sg = item >> sg_shift_;
  const std::uint32_t sg_now = sg_epoch_[sg];
  if (r.w_epoch == epoch_ && r.writer != item && !ordered(r.writer, r.w_sg, sg))
    group_fault("local memory race", item_text(item) + " writes byte " + std::to_string(offset) + " written by " +
                                         item_text(r.writer) + " since the last barrier");
  // An item may overwrite what it alone has read.
  if (r.r_epoch == epoch_ && r.reader != item && !(r.reader_sg == sg && r.r_sg < sg_now)) {
    const std::string readers = r.reader == several ? std::string("several work-items") : item_text(r.reader);
    group_fault("local memory race", item_text(item) + " writes byte " + std::to_string(offset) + " read by " +
                                         readers + " since the last barrier");
  }
  r.writer = static_cast<std::uint16_t>(item);
  r.w_epoch = epoch_;
  r.w_sg = sg_now;
}

void race_shadow::slm_access(std::size_t item, std::size_t offset, std::size_t bytes, bool write) {
  for (std::size_t b = offset; b < offset + bytes; ++b)
    write ? check_write(slm_, item, b) : check_read(slm_, item, b);
}

bool race_shadow::changed(const touch& t, const std::byte* local) const {
  return std::memcmp(old_.data() + t.old_at, local + t.offset, t.bytes) != 0;
}

void race_shadow::local_touch(std::size_t, std::size_t offset, std::size_t bytes, const std::byte* local) {
  byte_rec& first = local_[offset];
  if (first.touched == segment_) {
    // Touched again: a change since the first touch is a write, whatever comes after it.
    touch& t = touches_[first.touch_index];
    // The flag sticks: a value seen changed at one touch and restored later still counts as
    // written.
    if (!t.written) t.written = changed(t, local);
    return;
  }
  const std::uint32_t index = static_cast<std::uint32_t>(touches_.size());
  for (std::size_t b = offset; b < offset + bytes; ++b) local_[b].touched = segment_, local_[b].touch_index = index;
  // old_at is the size of old_ before the insert below, so the entry must be pushed first.
  touches_.push_back({static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(bytes),
                      static_cast<std::uint32_t>(old_.size()), false});
  old_.insert(old_.end(), local + offset, local + offset + bytes);
}

void race_shadow::segment_end(std::size_t item, const std::byte* local) {
  // Makes every `touched` mark stale at once, so the next item's first touch takes a new snapshot.
  ++segment_;
  if (touches_.empty()) return;
  for (touch& t : touches_) t.written = t.written || changed(t, local);
  // Taken out first: a fault below leaves the log empty for the next launch.
  std::vector<touch> done;
  done.swap(touches_);
  for (const touch& t : done)
    for (std::size_t b = t.offset; b < std::size_t(t.offset) + t.bytes; ++b)
      t.written ? check_write(local_, item, b) : check_read(local_, item, b);
  done.clear();
  done.swap(touches_);  // keep the capacity
  old_.clear();
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
