// The pre-scan of the rescan: finds an EB a reclaim left half erased and
// marks it corrupt, so that the full scan re-erases it when it meets the
// erase note that began the erase.
//
// Contract:
// - qor_log_prescan(scan, ctx, stop): the tail EB's opener names the EB
//   under reclaim when its opener was written; the erase notes of the stop
//   EB (the tail EB when stop is QOR_LOG_POS_NONE), walked in every case,
//   then tell whether an erase began later (the note carries the EB's
//   LEB-map values) or the last one ended. An EB
//   whose erase began and did not end becomes CORRUPT (a CLOSED one is
//   first unlinked from the log order); a retired one is no candidate.
//   More than one corrupt EB, or a corrupt EB without such a candidate,
//   fails with -EIO after "too many corrupt ebs". 0 otherwise.
// - With bitmap records on media (the target's qor_vbm) and a stream
//   source, the log's bitmap records and discard records are replayed
//   through qor_prescan_ops and the record list rebuilt.
#pragma once

#include <cstdint>

struct qor_log_scan;
struct qor_rescan_ctx;

int qor_log_prescan(struct qor_log_scan *scan, struct qor_rescan_ctx *ctx, uint64_t stop);
