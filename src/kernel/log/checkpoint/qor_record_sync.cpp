// Synchronous record appends; see qor_record_sync.h.
#include "kernel/log/checkpoint/qor_record_sync.h"

#include "kernel/log/qor_log.h"
#include "kernel/port/util/kqor_state.h"

namespace {

struct sync_record {
  struct qor_state pending; // 1 until the completion
  int32_t status;
};

void record_done(void *cookie, int status) {
  sync_record *s = static_cast<sync_record *>(cookie);
  __atomic_store_n(&s->status, status, __ATOMIC_RELEASE);
  qor_state_down(&s->pending);
}

}  // namespace

int qor_log_append_record_sync(struct qor_log *log, uint8_t opcode, uint64_t addr, const void *data, uint32_t len) {
  sync_record s;
  qor_state_init(&s.pending, "qor_record_sync", 1);
  s.status = 0;
  int rc = qor_log_channel_append(&log->channel, opcode, addr, data, len, record_done, &s);
  if (rc == 0) {
    // Returns with the state's lock held: the completion has let go of it.
    if (__qor_wait_on_states(&s.pending, 1, "0", 0)) norwyn_spin_unlock_irqrestore(&s.pending.lock);
    rc = __atomic_load_n(&s.status, __ATOMIC_ACQUIRE);
  }
  qor_state_destroy(&s.pending);
  return rc;
}
