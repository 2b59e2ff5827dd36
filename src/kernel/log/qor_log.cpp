// The data log's core record: layout, log order, sequence numbers, failure,
// metadata block writes through the channel.
#include "kernel/log/qor_log.h"

#include <cerrno>
#include <cstring>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

#define QOR_MBLK_RECORD_OPCODE 0x8Au
#define QOR_MBLK_BLOCK_BYTES 4096u

int qor_log_basic_init(struct qor_log *log, const char *name, const char *bus_name,
                       uint16_t first_eb, uint16_t eb_count, uint32_t units_per_eb) {
  // Zeroing comes first because qor_log_basic_destroy, which also cleans up after a failed init,
  // tells from null pointers and a zero order_span what was never set up.
  memset(log, 0, sizeof(*log));
  strncpy(log->name, name ? name : "data", sizeof(log->name) - 1);
  log->bus_name = bus_name;
  log->sector_size = 512;
  log->units_per_eb = units_per_eb;
  log->stride = units_per_eb + 1;
  log->first_eb = first_eb;
  log->eb_count = eb_count;
  log->eb_under_reclaim = QOR_LOG_NO_EB;
  qor_state_init(&log->state, "qor_log_state", QOR_LOG_SETUP);
  qor_state_init(&log->block_writes, "qor_mblk_writes", 0);
  uint32_t span = (uint32_t)first_eb + eb_count;
  // At least 1, so the arrays never have size zero and a nonzero span can tell
  // qor_log_basic_destroy that both state objects exist. It must therefore be set after their
  // init.
  log->order_span = span ? span : 1;
  log->next_eb = (uint16_t *)kqor_malloc(sizeof(uint16_t) * log->order_span);
  log->leb_seq = (uint64_t *)kqor_malloc(sizeof(uint64_t) * log->order_span);
  if (!log->next_eb || !log->leb_seq) {
    qor_log_basic_destroy(log);
    return -ENOMEM;
  }
  // The arrays are indexed by absolute EB number, so the entries below first_eb are fillers. With
  // first_eb 2 and eb_count 3, EBs 2, 3 and 4 get sequences 64, 128 and 192, and the order runs 2,
  // 3, 4, end.
  for (uint32_t eb = 0; eb < span; eb++) {
    log->next_eb[eb] = eb + 1 < span && eb >= first_eb ? (uint16_t)(eb + 1) : QOR_LOG_NO_EB;
    log->leb_seq[eb] = eb >= first_eb ? (uint64_t)(eb - first_eb + 1) * 64 : 0;
  }
  int r = qor_mblk_table_init(log);
  if (r) {
    qor_log_basic_destroy(log);
    return r;
  }
  return 0;
}

void qor_log_basic_destroy(struct qor_log *log) {
  // The cached blocks go first, while the log's memory counter and mode are still in place for
  // their release. Null buckets mean the table was never set up or is already gone.
  if (log->mblk.buckets) qor_mblk_table_destroy(log);
  if (log->next_eb) kqor_free(log->next_eb, sizeof(uint16_t) * log->order_span);
  if (log->leb_seq) kqor_free(log->leb_seq, sizeof(uint64_t) * log->order_span);
  log->next_eb = nullptr;
  log->leb_seq = nullptr;
  if (log->order_span) {
    // Anyone still waiting on the state sees SETUP before it goes.
    norwyn_spin_lock_irqsave(&log->state.lock);
    __atomic_store_n(&log->state.value, QOR_LOG_SETUP, __ATOMIC_RELEASE);
    norwyn_condvar_broadcast(&log->state.cv);
    norwyn_spin_unlock_irqrestore(&log->state.lock);
    qor_state_destroy(&log->state);
    qor_state_destroy(&log->block_writes);
    log->order_span = 0;
  }
}

uint64_t qor_log_leb_sequence(const struct qor_log *log, uint32_t eb) {
  if (!log->leb_seq || eb < log->first_eb || eb >= (uint32_t)log->first_eb + log->eb_count) return 0;
  return log->leb_seq[eb];
}

uint64_t qor_log_addr_advance(const struct qor_log *log, uint64_t a, uint64_t n) {
  // Addresses below 16 are no positions and come back unchanged, as does any address while the
  // stride is still zero.
  if (a < 16 || !log->stride) return a;
  uint64_t rel = a - 16;
  uint64_t eb = rel / log->stride, off = rel % log->stride;
  const uint64_t u = log->units_per_eb;
  // With 100 units per EB the stride is 101. Address 308 is EB 2, offset 90; advancing by 25 gives
  // 115, so 100 is taken off and EB 3 follows at offset 15, address 334.
  if (off + n < u) return a + n;
  uint64_t rest = off + n;
  const uint32_t span = (uint32_t)log->first_eb + log->eb_count;
  // An offset equal to the units per EB already belongs to the next EB, so landing exactly on the
  // end of the last EB answers all ones.
  while (rest >= u) {
    if (eb >= span || !log->next_eb) return ~0ull;
    uint16_t next = log->next_eb[eb];
    if (next == QOR_LOG_NO_EB || next >= span) return ~0ull;
    rest -= u;
    eb = next;
  }
  return 16 + log->stride * eb + rest;
}

static int early_state(int32_t s) {
  return s == QOR_LOG_SETUP || s == QOR_LOG_READING_EBS || s == QOR_LOG_LINKING_EBS || s == QOR_LOG_SCANNING;
}

int qor_log_fail(struct qor_log *log, int reason, uint64_t a, uint64_t b) {
  // Read before the transition, which overwrites the state; it decides below whether the groomer
  // is woken.
  const int early = early_state(qor_state_value(&log->state));
  // Only the first failure goes on; a log that already failed stays as it is.
  if (!qor_transition_state(&log->state, QOR_LOG_UNRECOVERABLE_ERROR, 0)) return 0;
  __atomic_store_n(&log->fail_reason, reason, __ATOMIC_RELEASE);
  if (log->owner_ops && log->owner_ops->log_failed)
    log->owner_ops->log_failed(log->owner, log, reason, a, b);
  else
    kqor_print(KQOR_ERR_PREFIX "%s:%s: log failed (software)\n", kqor_dev_name(log->bus_name), log->name);
  // The owner may have waited on or changed the state meanwhile: the log
  // stays failed, and every waiter hears of it.
  norwyn_spin_lock_irqsave(&log->state.lock);
  __atomic_store_n(&log->state.value, QOR_LOG_UNRECOVERABLE_ERROR, __ATOMIC_RELEASE);
  norwyn_condvar_broadcast(&log->state.cv);
  norwyn_spin_unlock_irqrestore(&log->state.lock);
  if (!early && log->agents.wake_groomer) log->agents.wake_groomer(log->agents.ctx);
  const struct qor_log_channel *ch = &log->channel;
  if (ch->ops && ch->ops->set_client_state) ch->ops->set_client_state(ch->pipe, QOR_CLIENT_FAILED);
  return 0;
}

int qor_log_channel_append(const struct qor_log_channel *ch, uint8_t opcode, uint64_t addr, const void *data,
                           uint32_t len, void (*done)(void *cookie, int status), void *cookie) {
  // A basic log has no channel, so its appends end here with -ENODEV.
  if (!ch->ops || !ch->ops->append_record) return -ENODEV;
  // Only the low 56 bits of the address are passed on; the opcode travels as its own argument.
  return ch->ops->append_record(ch->pipe, opcode, addr & 0x00FFFFFFFFFFFFFFull, data, len, done, cookie);
}

namespace {
struct block_write {
  struct qor_log *log;
  void (*done)(void *cookie, int status);
  void *cookie;
};
} // namespace

static void block_write_done(void *cookie, int status) {
  block_write *w = (block_write *)cookie;
  struct qor_log *log = w->log;
  void (*done)(void *, int) = w->done;
  void *user = w->cookie;
  // The record is freed before the user's callback runs, so its fields are copied out first.
  kqor_free(w, sizeof(*w));
  if (status) {
    int32_t none = 0;
    // Stores the status only while no error is recorded, so later failures don't replace the first
    // one.
    __atomic_compare_exchange_n(&log->block_write_error, &none, status, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
  }
  if (done) done(user, status);
  // Counted down last: a thread in qor_log_wait_block_writes may go on as soon as the count is
  // zero, and by then the callback must have finished and the error be recorded.
  qor_state_down(&log->block_writes);
}

int qor_log_append_block(struct qor_log *log, uint64_t addr, const void *page,
                         void (*done)(void *cookie, int status), void *cookie) {
  block_write *w = (block_write *)kqor_malloc_atomic(sizeof(*w));
  if (!w) return -ENOMEM;
  w->log = log;
  w->done = done;
  w->cookie = cookie;
  // Counted before queueing, because the completion may run before the append returns. If the
  // append fails, the completion does not run, so the count and the record are undone here.
  qor_state_up(&log->block_writes);
  int r = qor_log_channel_append(&log->channel, QOR_MBLK_RECORD_OPCODE, addr, page, QOR_MBLK_BLOCK_BYTES,
                                 block_write_done, w);
  if (r) {
    kqor_free(w, sizeof(*w));
    qor_state_down(&log->block_writes);
  }
  return r;
}

int qor_log_wait_block_writes(struct qor_log *log) {
  // A nonzero answer means the wait came back with the state's lock held, so it is released here.
  if (__qor_wait_on_states(&log->block_writes, 1, "0", 0)) norwyn_spin_unlock_irqrestore(&log->block_writes.lock);
  return __atomic_exchange_n(&log->block_write_error, 0, __ATOMIC_ACQ_REL);
}
