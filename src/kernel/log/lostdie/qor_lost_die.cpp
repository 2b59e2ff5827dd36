// The log's side of a die lost under its append stream; see qor_lost_die.h.
#include "kernel/log/lostdie/qor_lost_die.h"

#include "kernel/log/eb/qor_eb_row.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"

namespace {

bool lost_die(const struct qor_log_lebs *l, uint16_t eb) {
  if (!l->rows || !qor_log_in_range(l, eb)) return false;
  return (__atomic_load_n(&l->rows[eb].flags, __ATOMIC_ACQUIRE) & QOR_EB_ROW_LOST_DIE) != 0;
}

}  // namespace

void qor_log_lost_die_replay(void *vlog) {
  struct qor_log *log = static_cast<struct qor_log *>(vlog);
  if (!log || !log->created || qor_log_state_of(log) != QOR_LOG_RUNNING) return;
  if (log->agents.replay_deferred) log->agents.replay_deferred(log->agents.ctx);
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
