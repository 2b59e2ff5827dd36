// Erase-block reclaim: a LEB whose valid data the groomer has moved out is
// taken out of the log order, erased, and put back on the free list as an
// erased EB, or retired when its chips fail. Around the erase the log
// writes an erase note with the LEB-map values before it, a second erase
// note after it and an EB note with the new erase count, so a later rescan
// or format can recover the EB's history.
//
// Contract:
// - `qor_reclaim` is the reclaim's view of one log: the log, its
//   validity-bitmap bookkeeping (null on a log without persistent trim),
//   and the counts of EBs erased and their bytes. The pipeline services
//   come from the log's channel (erase_eb, append_record and the reclaim
//   slots of qor_log_pipe_ops; a missing erase_eb or append_record makes
//   every reclaim -EOPNOTSUPP before anything changes).
// - qor_leb_reclaim(rc, eb) runs in the groomer thread or the rescan, one
//   EB at a time. Only a LEB of the log order (CLOSED, CORRUPT or UNKNOWN)
//   is reclaimed; any other answers -EINVAL and nothing changes.
//   Outcomes:
//   * usable EB: ERASED on the free list, counted as erased, the EB's
//     information row with erase count + 1 and its further value cleared;
//     the reserve recomputed; answers 0;
//   * retired EB (its chips failed): RETIRED, never on the free list, not
//     counted; answers 0;
//   * unlink refused: UNKNOWN, BRICK, then RETIRED, the log keeps running;
//     the unlink's error;
//   * an admin record (erase note before or after the erase, EB note)
//     cannot be written, no erase request can be had, the EB is neither
//     CLOSED nor CORRUPT after its erase, or its bitmap slot cannot be
//     invalidated: the log fails (reason 7) and the error is returned.
//     In every failing case the log's EB under reclaim is 65535 again, so
//     no later opener names an EB whose erase never happened; an EB whose
//     bitmap slot could not be invalidated was never erased and keeps its
//     state, so the next attach relinks it from its opener.
//   * a negative answer of the LEB map's retirement is returned as is
//     (the EB is erased and unlinked, and stays out of the free list).
// - The EB under reclaim is set from just before the first erase note
//   until the erase has been issued.
// - qor_leb_set_functional_state moves a LEB's functional state to
//   `state` when its current state is one of the `count` states given (any
//   state when count is 0): 1 when moved, 0 when not. Runs under "qor_leb".
#pragma once

#include <cstdint>

#include "kernel/log/qor_log.h"

struct qor_vbm;

#define QOR_LOG_FAIL_RECLAIM 7 // an admin record, erase or state move of reclaim failed

struct qor_reclaim {
  struct qor_log *log;
  struct qor_vbm *vbm;   // null: no bitmaps on media
  uint64_t erased_ebs;   // atomic
  uint64_t erased_bytes; // atomic: usable bytes of the EBs erased
};

void qor_reclaim_init(struct qor_reclaim *rc, struct qor_log *log, struct qor_vbm *vbm);
int qor_leb_reclaim(struct qor_reclaim *rc, uint16_t eb);
int qor_leb_set_functional_state(struct qor_log_lebs *lebs, uint16_t eb, uint32_t state, uint32_t count, ...);
