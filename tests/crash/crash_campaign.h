// The crash campaign: one recorded run of the workload over the in-process
// driver, then crash points replayed from that run's NAND journal, each
// attached by a fresh driver and checked against the oracle.
//
// Contract:
// - record_run(dir, seed, shape, out) formats a card over `dir`, attaches
//   it, puts the groomer under pressure (the water-mark settings
//   groomer_*_water_delta_hpcnt, left set for the replays, with a clean
//   detach and attach so the agents take it up), runs the workload (each clean detach and attach cycle checked
//   exactly: everything written reads back), detaches cleanly and keeps
//   the journal, the oracle and the spans of the driver's own work
//   (format, attach, detach). Live violations go to out->live; a detach or
//   attach that fails ends the workload there (a live violation) and the
//   journal so far is kept. False only when the format or the first attach
//   fails. `ack_durable` judges by the stricter rule (a returned write is
//   durable) instead of the flush rule.
// - sample_points picks about `budget` crash points: every clean-detach
//   end and the format's end, points spread over the format, the detaches
//   and the attaches, points inside the reclaims (reclaim_erases), every
//   n-th record over the rest, and a torn variant
//   (the last record cut by the power loss, the four ways of kTearKinds in
//   turn) of every fourth. Every
//   `road_every`-th point after the format (0: none) compares the roads.
// - replay_point rebuilds the media at the point in `scratch`, attaches a
//   fresh driver, checks the oracle, detaches cleanly, attaches again and
//   checks that the same values read back. A point whose attach answers
//   that a log scan is needed counts as skipped (never as passed), except
//   a clean-detach end, where it is a violation; a point before the
//   format's end may refuse the attach. At a point that compares the roads
//   the media is rebuilt again for each road (direct tree updates, reverse
//   map, sorted replay, chosen through the memory-limit parameters), and an
//   attach with a forced rescan must read every LBA as the first attach
//   did; a forced rescan refused for want of a log scan counts as skipped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cardsim/nand/nand_array.h"
#include "crash_oracle.h"
#include "crash_workload.h"

namespace crash {

struct counts {
  uint64_t tried = 0, passed = 0, violations = 0, skipped_rescan = 0, unformatted = 0;
  // Road comparisons: attaches by a forced rescan on each road compared
  // with the first attach's reads, disagreements, and those skipped for
  // want of a rescan.
  uint64_t roads_compared = 0, road_disagreements = 0, roads_skipped = 0;
  // Of the roads compared, those whose maps (range tree enumeration and
  // validity bitmap) were compared with the first attach's.
  uint64_t maps_compared = 0;
  // LBAs the fast road read as trimmed and a forced rescan read with their
  // older data (no trim notes without persistent trim).
  uint64_t trims_undone = 0;
  std::vector<std::string> messages;  // the first violations, described
  void violation(const std::string &what);
  void add(const counts &o);
  std::string summary() const;
};

struct span {
  enum Kind : uint8_t { format, attach, detach } kind;
  size_t start, done;
};

struct run_record {
  uint32_t run = 0;
  std::string dir;
  cardsim::NandGeometry geometry;
  cardsim::NandJournal journal;
  oracle truth{0};
  std::vector<span> spans;
  std::vector<size_t> clean_points;  // journal sizes after each clean detach
  size_t formatted_at = 0;           // journal size after the format
  uint64_t sectors = 0;              // the device's sectors
  bool persistent_trim = false;      // the format took persistent trim
  // The groomer's water-mark settings the run (and its replays) took (0:
  // left as they were).
  int groom_low_hpcnt = 0, groom_high_hpcnt = 0;
  uint64_t writes = 0, failed_writes = 0, trims = 0, flushes = 0, cycles = 0;
  counts live;
};

// The ways a torn variant cuts its last record: half of the raw page, none
// of it, only its first bytes, all but its last byte.
constexpr uint8_t kTearKinds = 4;

struct crash_point {
  size_t prefix = 0;
  bool torn = false;
  uint8_t tear = 0;     // how the last record was torn (kTearKinds ways)
  bool clean = false;  // a clean-detach end (or the format's end): must pass
  bool roads = false;  // compare the rebuild roads here
  uint8_t road_mask = 7;  // which of them (direct inserts 1, reverse map 2, sorted replay 4)
};

bool record_run(const std::string &dir, uint64_t seed, const workload_shape &shape, run_record *out,
                std::string *error, bool ack_durable = false);
// The erases of the workload outside the driver's own attaches and
// detaches (the reclaims of groomed EBs): each the first and the last
// journal record of one block's chips.
std::vector<std::pair<size_t, size_t>> reclaim_erases(const run_record &r);
std::vector<crash_point> sample_points(const run_record &r, size_t budget, uint64_t seed, size_t road_every = 8);
void replay_point(const run_record &r, const crash_point &p, const std::string &scratch, counts *c);

class driver_rig;
// Reads every LBA of the oracle's range through the attached device and
// checks it at `point`; the values seen (0 zeros, ~0 garbage, misplaced or
// unreadable) in `seen` when given.
void verify(driver_rig &rig, const oracle &o, uint32_t run, size_t point, const std::string &when, counts *c,
            std::vector<uint64_t> *seen);
// The recovery of a started driver after a crash at `point`: attach,
// verify, clean detach, attach again, verify the same values again.
// `clean`: the point is a clean end, which must attach; `before_format`:
// the format had not returned, so a refused attach is allowed.
// The values the first attach read in `first` (empty when it failed).
void recover_and_check(driver_rig &rig, const oracle &truth, uint32_t run, size_t point, const std::string &what,
                       bool clean, bool before_format, counts *c, std::vector<uint64_t> *first = nullptr);
// The card of `r` at point `p` in `scratch` (its files, the media rebuilt
// from the journal); false with the reason.
bool rebuild_media(const run_record &r, const crash_point &p, const std::string &scratch, std::string *err);
// Whether an attach answered that the log must be scanned first.
bool needs_rescan(int rc, const std::string &attach_log);

}  // namespace crash
