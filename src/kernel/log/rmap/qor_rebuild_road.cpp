// The rescan's choice of road for rebuilding the forward map.
#include "kernel/log/rmap/qor_rebuild_road.h"

// Settles the road by testing the reverse map first, then the sorted replay, and falls back to
// tree updates when both tests fail; each test reads only the facts passed in.
uint64_t qor_rebuild_rsort_records(int64_t rsort_limit_mib) {
  if (rsort_limit_mib <= 0) return 0;
  // Each record costs 32 bytes, a 16-byte slot in each of the sort's two stores: 320 MiB holds
  // 10,485,760 records, which is exactly 0xA00000.
  return ((uint64_t)rsort_limit_mib << 20) / 32;
}

int qor_rebuild_rmap_allowed(const struct qor_rebuild_facts *f) {
  if (f->tree_count != 2 || f->first_tree_mapped) return 0;
  if (f->fresh_format || f->sparse_format) return 0;
  if (f->sector_count > 0xFFFFFFFEull) return 0;
  const uint64_t n = f->capacity + 2;
  if (n > 0xFFFFFFFFull) return 0;
  // The size is rounded down to MiB and one is added, so 262,144 sectors count as 2 MiB and need a
  // limit of at least 3.
  if (f->rmap_limit_mib <= 0 || ((n * 4) >> 20) + 1 >= (uint64_t)f->rmap_limit_mib) return 0;
  // Entries are 32 bits wide: every log address must fit.
  return f->last_log_addr <= QOR_RMAP_MAX_LOG_ADDR;
}

int qor_rebuild_rsort_allowed(const struct qor_rebuild_facts *f) {
  if (f->first_tree_mapped) return 0;
  if (f->tree_count == 3 && f->second_tree_mapped) return 0;
  if (f->fresh_format || f->sector_count > QOR_RSORT_MAX_SECTORS) return 0;
  const uint64_t n = f->capacity + 2;
  const uint64_t r = qor_rebuild_rsort_records(f->rsort_limit_mib);
  return r > 0 && r >= (n < 0xA00000ull ? n : 0xA00000ull);
}

enum qor_rebuild_road qor_rebuild_choose_road(const struct qor_rebuild_facts *f) {
  if (qor_rebuild_rmap_allowed(f)) return QOR_REBUILD_RMAP;
  if (qor_rebuild_rsort_allowed(f)) return QOR_REBUILD_RSORT;
  return QOR_REBUILD_TREE;
}
