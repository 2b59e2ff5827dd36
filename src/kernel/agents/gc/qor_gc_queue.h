// The LEB processing states and the four queues through which LEBs wait
// for a scan or a groom.
//
// Contract:
// - The moves and the groom request's table are generated from
//   qor_leb_proc_moves.def; nothing else changes a LEB's processing state.
// - A LEB in PENDING_NORMAL_SCAN / PENDING_URGENT_SCAN is on the normal /
//   urgent scan queue, in PENDING_NORMAL_GROOM / PENDING_URGENT_GROOM on the
//   normal / urgent groom queue, in any other state on no queue. Every
//   queue operation keeps this, under the log's EB-maintenance lock
//   ("qor_eb_maintainence"), which the operations take themselves.
// - The normal groom queue is ordered by valid units, largest first
//   (signed 32-bit comparison), equal counts in arrival order; a pre-empted
//   groom goes back to its head. Other queues are first in, first out.
// - Requests for a LEB outside the log answer -EBADF, for an EB the LEB
//   map does not allow for data -ENOSPC, both without a change. Requests
//   that arrive while the log does not run set a deferred bit in the EB's
//   row (atomically); qor_gc_replay_deferred_requests replays them.
// - Results: see each function.
#pragma once

#include <cstdint>

#include "kernel/agents/gc/qor_gc.h"

#define QOR_LEB_P(s) (1u << QOR_LEB_PROC_##s)

enum qor_leb_proc_op {
#define QOR_LEB_PROC_MOVE(op, target, mask) QOR_LEB_OP_##op,
#include "kernel/agents/gc/qor_leb_proc_moves.def"
  QOR_LEB_PROC_OPS
};

// The move of an operation: target and allowed from-states.
struct qor_leb_proc_move_row {
  const char *name;
  uint32_t target;
  uint32_t from_mask;
};
extern const struct qor_leb_proc_move_row qor_leb_proc_moves[QOR_LEB_PROC_OPS];
// The groom request's rows, ended by a row with result QOR_STATE_TABLE_END.
extern const struct qor_state_transition_row qor_leb_groom_request_table[];

// The first row of `table` whose mask holds `state`: its result, with the
// new state in *next (the state itself for KEEP); -1 when none applies.
int qor_leb_proc_apply(const struct qor_state_transition_row *table, uint32_t state, uint32_t *next);

// Applies an operation's move to a LEB (caller holds the EB-maintenance
// lock). 1 moved, 0 refused.
int qor_leb_proc_move(struct qor_gc *gc, uint16_t eb, enum qor_leb_proc_op op);
static inline uint32_t qor_leb_proc_of(const struct qor_gc *gc, uint16_t eb) {
  return __atomic_load_n(&gc->log->lebs.lebs[eb].proc_state, __ATOMIC_ACQUIRE);
}
// The queue holding a LEB, or -1.
int qor_gc_queue_of(const struct qor_gc *gc, uint16_t eb);
// The LEBs of a queue, head first, into out (at most max); the count.
uint32_t qor_gc_queue_list(struct qor_gc *gc, enum qor_gc_queue q, uint16_t *out, uint32_t max);

// 0; -EBADF, -ENOSPC; -EBUSY when the LEB is not in an allowed state;
// -EINVAL when the log does not run (deferred). Without a scanner the
// request is deferred and answers 0.
int qor_leb_request_scan(struct qor_gc *gc, uint16_t leb, int urgent);
// Always urgent. 0 (also for an erased LEB, for one that ignores it, and
// when deferred); -EBADF, -ENOSPC; -EINVAL for any other table result.
int qor_leb_request_groom(struct qor_gc *gc, uint16_t leb);
// Normal queueing with a reason (selector, scanner): 0, or -1 when the
// LEB is not in an allowed state.
int qor_gc_queue_groom_leb(struct qor_gc *gc, uint16_t leb, uint32_t reason);
// The urgent head, else the normal head, moved to GROOM; *urgent tells
// which. QOR_LEB_NONE when both are empty. On a cache-format log the
// destager is asked to let go of the LEB first (qor_gc_ops.destager_claim):
// one the oldest-LEB pass or the selector chose is given back when the
// destager works on it (abandoned; the next is taken), any other is waited for.
// gc->ditch_mode tells how the LEB taken is groomed: 1 (ditch mode) for a
// cache-format LEB of the oldest-LEB pass claimed from the destager, else 0.
uint16_t qor_gc_take_groom_leb(struct qor_gc *gc, int *urgent);
// A pre-empted groom goes back to the head of the normal queue.
void qor_gc_requeue_groom_leb(struct qor_gc *gc, uint16_t leb);
// A groom given up: NORMAL, reason 0, the LEB thawed.
void qor_gc_abandon_groom_leb(struct qor_gc *gc, uint16_t leb);
// The urgent scan head, else the normal one, moved to SCAN; QOR_LEB_NONE.
uint16_t qor_gc_take_scan_leb(struct qor_gc *gc);
void qor_gc_scan_done(struct qor_gc *gc, uint16_t leb);
// A LEB that kept valid units after its last groom retry: DATA_INTEGRITY_FAIL,
// counted; five such LEBs slow writes, nine fail the device. The thaw's result.
int qor_leb_groom_failed(struct qor_gc *gc, uint16_t leb);
// A failed LEB whose valid units reached 0 goes back to NORMAL and leaves
// the count; the last one ends the slowed writes. 1 when it moved.
int qor_gc_failed_leb_emptied(struct qor_gc *gc, uint16_t leb);
// Replays the deferred requests of every usable EB (the device is
// attached, the log runs and a selector exists).
void qor_gc_replay_deferred_requests(struct qor_gc *gc);
