// Re-recording data the groomer moved: the compare-and-replace of a run of
// logical sectors from its old log address to the copy's new one.
//
// Contract:
// - qor_groom_rerecord(md, log, lba, n, old_addr, new_addr, out) holds the
//   tree's semaphore for writing across the whole run, so no host write's
//   recording can come between the comparison and the replacement.
//   Sector lba + i is re-recorded at the copy's address for i (new_addr
//   advanced by i units in log order) only where the tree still maps it
//   to old_addr + i (the run's old copy lies in one EB); the replaced old
//   pieces are released through the tree's release callback as for any
//   write, and the copy's units become valid before the semaphore is let
//   go (so a later write of the same sectors finds them valid to clear).
// - Sectors mapped elsewhere (a host write recorded meanwhile) or
//   unmapped (trimmed meanwhile) keep their mapping; each maximal stretch
//   of them counts as one skipped run, and the copy's units there stay
//   invalid.
// - The run must lie within one sub-range of the tree (-EINVAL else) and
//   be at most 64 sectors. 0, or the tree's or the bitmap's error (the
//   caller fails the log); `out` counts what was done up to an error.
#pragma once

#include <cstdint>

struct qor_log;
struct qor_mdtree;

#define QOR_GROOM_RERECORD_MAX 64u

struct qor_groom_rerecord_result {
  uint32_t moved;   // sectors re-recorded at the copy
  uint32_t skipped; // sectors left as they were
  uint32_t skipped_runs;
};

// 1 when every sector of the run still maps to old_addr + i, else 0. The
// caller holds the tree's semaphore (the groomer holds it, with the
// submission order, from this check until its copy is submitted: a run a
// newer write replaced meanwhile is not copied at all, since a copy
// written after that write would be the newer one in the log's order for
// a later rescan).
int qor_groom_still_mapped_held(struct qor_mdtree *md, uint64_t lba, uint32_t n, uint64_t old_addr);
int qor_groom_rerecord(struct qor_mdtree *md, struct qor_log *log, uint64_t lba, uint32_t n, uint64_t old_addr,
                       uint64_t new_addr, struct qor_groom_rerecord_result *out);
