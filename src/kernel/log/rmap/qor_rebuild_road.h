// The choice of how a rescan rebuilds the forward map: direct tree updates,
// the reverse map (qor_rmap.h) or the sorted replay (qor_rsort.h).
//
// Contract: a pure function of the facts below, no side effects.
// - The reverse map is chosen when the first tree maps nothing, the log is
//   not freshly formatted nor sparse-formatted, the device has at most
//   0xFFFFFFFE sectors, the map (4 bytes per sector, N = capacity + 2
//   sectors) stays below rmap_limit_mib, and the log's last log address
//   fits in 32 bits: the map's entries are u32, and a larger log would have
//   its addresses truncated and sectors mapped onto wrong media.
// - Otherwise the sorted replay when it is allowed (first tree, and with
//   three trees the second too, map nothing), R = rsort_limit_mib x 2^20 / 32
//   records is at least min(N, 0xA00000), the log is not freshly formatted
//   and the device has at most 0xFFFFFFFFFE sectors.
// - Otherwise direct tree updates.
#pragma once

#include <cstdint>

enum qor_rebuild_road {
  QOR_REBUILD_TREE = 0,
  QOR_REBUILD_RMAP = 1,
  QOR_REBUILD_RSORT = 2,
};

struct qor_rebuild_facts {
  uint32_t tree_count;         // trees of the tree set (2 or 3)
  uint64_t first_tree_mapped;  // sectors the first and second trees map
  uint64_t second_tree_mapped;
  uint64_t capacity;           // the tree set's capacity in sectors
  uint64_t sector_count;       // the device's sector count
  uint64_t last_log_addr;      // the log's last log address
  uint8_t fresh_format;        // the log ends with its format stamp
  uint8_t sparse_format;
  int64_t rmap_limit_mib;      // rmap_memory_limit_MiB
  int64_t rsort_limit_mib;     // rsort_memory_limit_MiB
};

#define QOR_RMAP_MAX_LOG_ADDR 0xFFFFFFFFull
#define QOR_RSORT_MAX_SECTORS 0xFFFFFFFFFEull

// Records an rsort of the given memory limit holds.
uint64_t qor_rebuild_rsort_records(int64_t rsort_limit_mib);
int qor_rebuild_rmap_allowed(const struct qor_rebuild_facts *f);
int qor_rebuild_rsort_allowed(const struct qor_rebuild_facts *f);
enum qor_rebuild_road qor_rebuild_choose_road(const struct qor_rebuild_facts *f);
