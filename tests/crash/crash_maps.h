// What a rescan left behind, captured the moment it ends (through the
// rescan's watch, before the attach starts the agents or serves a read):
// every extent of the range tree (first LBA, length, log address of its
// first sector) and the validity bitmap (each EB's valid units, and the
// valid-unit count each LEB record keeps). Two roads over the same media
// must leave the same maps.
//
// Contract:
// - map_watch starts capturing when made and stops when destroyed; one at a
//   time. take() hands over the maps of the rescans since the last take,
//   in the order the attaches ran.
// - describe_difference(a, b) is empty when the two snapshots are equal,
//   else the first difference in words (the extent or the EB and unit).
//   Every unit of every EB counts, the units of notes included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace crash {

struct map_extent {
  uint64_t lba, length, addr;
  bool operator==(const map_extent &) const = default;
};

struct map_snapshot {
  bool from_checkpoint = false;  // the fast road loaded the maps
  bool fresh_format = false;     // the log held nothing but its format
  int road = 0;                  // the accelerator the full scan used
  uint32_t footer_ebs = 0;       // EBs the full scan replayed from their footers
  uint32_t fallback_ebs = 0;     // EBs the footer road read entry by entry
  int error = 0;                 // the enumeration's error, 0 when whole
  std::vector<map_extent> extents;
  // Per EB of the pipeline: the valid units, ascending, and the count the
  // LEB record holds.
  std::vector<std::vector<uint32_t>> valid;
  std::vector<uint32_t> valid_counts;
};

class map_watch {
 public:
  map_watch();
  ~map_watch();
  map_watch(const map_watch &) = delete;
  map_watch &operator=(const map_watch &) = delete;
  std::vector<map_snapshot> take();

 private:
  std::vector<map_snapshot> seen_;
};

std::string describe_difference(const map_snapshot &a, const map_snapshot &b);

}  // namespace crash
