// The log's side of a die lost under its append stream; see qor_lost_die.h.
#include "kernel/log/lostdie/qor_lost_die.h"

#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

bool lost_die(const struct qor_log_lebs *l, uint16_t eb) {
  if (!l->rows || !qor_log_in_range(l, eb)) return false;
  return (__atomic_load_n(&l->rows[eb].flags, __ATOMIC_ACQUIRE) & QOR_EB_ROW_LOST_DIE) != 0;
}

}  // namespace

void qor_log_lost_die_replay(void *vlog) {
  struct qor_log *log = static_cast<struct qor_log *>(vlog);
  if (!log || !log->created) return;
  // In before the gate is looked at: a close that shuts the gate after
  // this sees the replay and waits for it.
  __atomic_add_fetch(&log->lost_die_replays, 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&log->lost_die_gate, __ATOMIC_SEQ_CST) && qor_log_state_of(log) == QOR_LOG_RUNNING &&
      log->agents.replay_deferred)
    log->agents.replay_deferred(log->agents.ctx);
  __atomic_sub_fetch(&log->lost_die_replays, 1u, __ATOMIC_SEQ_CST);
}

void qor_log_lost_die_open(struct qor_log *log) { __atomic_store_n(&log->lost_die_gate, 1u, __ATOMIC_SEQ_CST); }

void qor_log_lost_die_close(struct qor_log *log) {
  __atomic_store_n(&log->lost_die_gate, 0u, __ATOMIC_SEQ_CST);
  // A replay runs one pass over the rows: the wait is short.
  while (__atomic_load_n(&log->lost_die_replays, __ATOMIC_SEQ_CST) != 0) kqor_msleep(1);
}

void qor_log_lost_die_forget(struct qor_log *log, uint16_t eb) {
  struct qor_log_lebs *l = &log->lebs;
  if (!l->rows || eb >= l->eb_span) return;
  __atomic_fetch_and(&l->rows[eb].flags, ~QOR_EB_ROW_LOST_DIE, __ATOMIC_ACQ_REL);
}

uint16_t qor_log_lost_die_between(struct qor_log *log, uint16_t single, uint16_t first, uint16_t last) {
  struct qor_log_lebs *l = &log->lebs;
  if (lost_die(l, single)) return single;
  uint16_t found = QOR_LOG_NO_EB;
  norwyn_spin_lock(&l->lock);
  // Every LEB is met once at most: the walk is bounded by the range.
  uint16_t eb = first;
  for (uint32_t n = 0; n <= l->eb_count && qor_log_in_range(l, eb); n++) {
    if (lost_die(l, eb)) {
      found = eb;
      break;
    }
    if (eb == last) break;
    eb = l->lebs[eb].next;
  }
  norwyn_spin_unlock(&l->lock);
  return found;
}
