// The callbacks the rescan's two scans call for each kind of log entry
// (qor_rescan_ops for the full scan, qor_prescan_ops for the pre-scan),
// the recording of one run of units into the road the rescan took, and the
// flush of its accelerator into the trees.
//
// Contract:
// - The scan's owner (`ctx`) is a qor_rescan_ctx.
// - qor_rescan_record_packet(ctx, position, addr, units): a user address
//   (below 2^48) goes to the active reverse map or sorted replay (a full
//   sorted replay is flushed first and the run then goes to the tree);
//   otherwise the run is inserted into the tree with its log address, the
//   storage-unit usage follows the newly mapped sectors (-ENXIO is no
//   error), its units become valid and, in cache format, its packets are
//   recorded as written (kind 7 user, 6 system).
// - qor_rescan_skip_unit_run counts the units of one run: consecutive
//   packets of the same kind in the same EB with consecutive addresses,
//   cut at the end of the packet's reserved range and at the EB's discard
//   window. The reader ends behind the run. A metadata block record counts
//   as one unit of its own length. -EINVAL for an unknown kind or system
//   address.
// - Trim note entries unmap data older than their position (the note's own
//   position when 0); the note's unit becomes valid when an entry was
//   applied. EB notes give an erased EB its erase count and time stamp and
//   their unit becomes the LEB's note. An erase note that began an erase
//   of a corrupt EB re-erases it through the target's hook and makes it
//   erased again.
// - qor_rescan_flush_accelerator turns the reverse map or the sorted
//   replay into tree extents (85 per cent fill) and releases it.
#pragma once

#include <cstdint>

#include "kernel/log/logscan/qor_log_scan.h"

struct qor_rescan_target;
struct qor_rmap;
struct qor_rsort;

struct qor_rescan_ctx {
  struct qor_rescan_target *t;
  struct qor_log *log;
  struct qor_mdtree *md;
  struct qor_rmap *rmap;   // active while not null
  struct qor_rsort *rsort; // active while not null
  uint32_t corrupt_ebs;    // EBs the pre-scan found corrupt
  uint64_t rmap_sectors;   // sectors the reverse map covers
  uint16_t reclaim_eb;     // the pre-scan's EB under reclaim, 65535 none
};

extern const struct qor_log_scan_ops qor_rescan_ops;
extern const struct qor_log_scan_ops qor_prescan_ops;

int qor_rescan_record_packet(struct qor_rescan_ctx *ctx, uint64_t position, uint64_t addr, uint32_t units);
int qor_rescan_skip_unit_run(struct qor_log_scan *scan, uint32_t *count, const struct qor_packet_header *header);
int qor_rescan_flush_accelerator(struct qor_rescan_ctx *ctx);
// The footer road's run recorder: the run goes to qor_rescan_record_packet.
// The footer road's reservation: with the sorted replay active, room for
// `entries` more records; when there is none the sorted replay is flushed
// into the tree and the EB's runs go there directly. 0 or the flush's error.
int qor_rescan_reserve_runs(struct qor_log_scan *scan, uint64_t entries);
int qor_rescan_record_run(struct qor_log_scan *scan, uint64_t position, uint32_t kind, uint64_t addr,
                          uint32_t units);
// Corrupt EBs of the log (state CORRUPT).
uint32_t qor_rescan_count_corrupt(const struct qor_log *log);
