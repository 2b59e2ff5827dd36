// Moves of the data log's state, from the table of allowed moves.
#include "kernel/log/object/qor_log_state.h"

#include "kernel/log/qor_log.h"

uint32_t qor_log_move_sources(int32_t target) {
  switch (target) {
#define QOR_LOG_MOVE(to, from) \
  case to:                     \
    return from;
#include "kernel/log/object/qor_log_moves.def"
#undef QOR_LOG_MOVE
  default:
    return 0;
  }
}

int qor_log_move(struct qor_log *log, int32_t target) {
  const uint32_t from = qor_log_move_sources(target);
  if (!from) return 0;
  struct qor_state *s = &log->state;
  norwyn_spin_lock_irqsave(&s->lock);
  const int32_t now = s->value;
  const int ok = now >= 0 && now < 32 && ((from >> now) & 1u);
  if (ok) {
    __atomic_store_n(&s->value, target, __ATOMIC_RELEASE);
    norwyn_condvar_broadcast(&s->cv);
  }
  norwyn_spin_unlock_irqrestore(&s->lock);
  return ok;
}
