// The oracle of the crash program: what every LBA may read after the media
// was cut at a point of the NAND journal.
//
// Time is counted in journal records: an operation that was submitted when
// the journal held s records and returned when it held d records has start
// s and done d. A crash at point P keeps the first P records.
//
// Rules (one per LBA, over the events on that LBA in submission order; the
// format is the first event, zeros, durable at 0):
// - A write becomes durable when a flush submitted after it returned
//   completes (or a clean detach completes). So does a trim on a format
//   with persistent trim (its note is in the log). Without persistent trim
//   a trim never becomes durable: a rescan after an unclean stop replays
//   the log without the trims a checkpoint held, so a trimmed LBA may read
//   its data from before the trim again (never older than its last durable
//   write).
// - At point P, let D be the newest event durable at or before P. The LBA
//   may read D's value, or the value of any later event submitted before P
//   (in flight at the crash: a write not flushed yet, a write that failed,
//   a trim). A write's value is its generation; a trim's is zeros.
// - Anything else is a violation: an older generation, a generation of
//   another LBA, a generation not written yet, zeros where no trim or
//   format allows them, garbage.
// With ack_durable set, a write is durable as soon as it returned (the
// stricter promise of a device without a volatile cache).
//
// Atomic groups: each LBA a group's vectors cover gets one event, the value
// of the group's last vector over it (a value the group wrote and then
// replaced is never allowed), started and done with the group. Beyond the
// rules per LBA, after a crash a group reads wholly new or wholly old: over
// the LBAs where the value tells (the group's value, or one from before it
// that is not the group's, and no later event's), either all read the
// group's value or none does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "crash_sector.h"
#include "crash_workload.h"

namespace crash {

constexpr size_t kNever = std::numeric_limits<size_t>::max();

class oracle {
 public:
  explicit oracle(uint64_t lbas, bool persistent_trim = true, bool ack_durable = false)
      : lbas_(lbas), persistent_trim_(persistent_trim), ack_durable_(ack_durable), events_(lbas) {}

  uint64_t lbas() const { return lbas_; }
  // A write of [lba, lba + count) with generation gen, and its end (done =
  // kNever when it failed: it stays possible but never durable).
  void write(uint64_t lba, uint32_t count, uint64_t gen, size_t start, size_t done);
  void trim(uint64_t lba, uint32_t count, size_t start, size_t done);
  // An atomic group of `vecs` (writes gen > 0, trims gen 0), submitted at
  // `start`, returned at `done` (kNever when it failed).
  void atomic(const std::vector<workload_vec> &vecs, size_t start, size_t done);
  // Whether every group reads wholly old or wholly new after a crash at
  // `point`, given what each LBA read (`seen`: 0 zeros, a generation, ~0
  // garbage or unreadable, which tells nothing here); the first group that
  // does not in `why`.
  bool groups_whole(size_t point, const std::vector<uint64_t> &seen, std::string *why) const;
  size_t groups() const { return groups_.size(); }
  // A flush submitted at `start` completed at `done` (`clean`: it was a
  // clean detach, which keeps the same writes).
  void flush(size_t start, size_t done, bool clean = false);

  // Whether `seen` is allowed for `lba` after a crash at `point` (kNever:
  // a live read, no crash); the reason in `why` when it is not.
  bool allowed(uint64_t lba, size_t point, const sector_view &seen, std::string *why) const;
  // What a live read (no crash) must return: the value of the newest
  // event that returned, or of a failed event after it (either).
  std::vector<uint64_t> live_values(uint64_t lba) const;
  // The LBA's events in words (generation or trim, start, done, durable).
  std::string history(uint64_t lba) const;
  // The values allowed (0 = zeros), for messages and tests.
  std::vector<uint64_t> allowed_values(uint64_t lba, size_t point) const;

 private:
  struct event {
    uint64_t gen;  // 0: a trim
    size_t start, done, durable;
  };
  uint64_t lbas_;
  bool persistent_trim_, ack_durable_;
  std::vector<std::vector<event>> events_;
  // Events done but not yet durable (LBA, index), kept for the next flush.
  std::vector<std::pair<uint64_t, uint32_t>> pending_;
  struct group {
    size_t start, done;
    std::vector<std::pair<uint64_t, uint32_t>> events;  // (LBA, index of its event)
  };
  std::vector<group> groups_;
  // The values LBA may read at `point` from its events before `index`.
  std::vector<uint64_t> values_before(uint64_t lba, uint32_t index, size_t point) const;
};

}  // namespace crash
