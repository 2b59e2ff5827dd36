// LEB processing states and the scan and groom queues.
#include "kernel/agents/gc/qor_gc_queue.h"

#include <cerrno>

#include "kernel/log/object/qor_log_hold.h"
#include "kernel/port/shim/kqor_log.h"

// Built from the same list as enum qor_leb_proc_op, so an operation is the index of its own row.
const struct qor_leb_proc_move_row qor_leb_proc_moves[QOR_LEB_PROC_OPS] = {
#define QOR_LEB_PROC_MOVE(op, target, mask) {#op, QOR_LEB_PROC_##target, (mask)},
#include "kernel/agents/gc/qor_leb_proc_moves.def"
};

// The row macro pastes QOR_LEB_PROC_ in front of the target, so this name lets a row give KEEP as
// its target and get QOR_STATE_KEEP.
#define QOR_LEB_PROC_KEEP QOR_STATE_KEEP
const struct qor_state_transition_row qor_leb_groom_request_table[] = {
#define QOR_LEB_GROOM_ROW(mask, target, result) {(mask), (uint16_t)QOR_LEB_PROC_##target, (uint16_t)(result)},
#include "kernel/agents/gc/qor_leb_proc_moves.def"
    {0, QOR_STATE_KEEP, QOR_STATE_TABLE_END},
};

int qor_leb_proc_apply(const struct qor_state_transition_row *table, uint32_t state, uint32_t *next) {
  // Only the end row's result stops the walk, so a table without it would be read past its end.
  // Rows are tried in order, and an earlier match hides later ones.
  for (const struct qor_state_transition_row *r = table; r->result != QOR_STATE_TABLE_END; r++) {
    if (!(r->from_mask & QOR_STATE_BIT(state))) continue;
    *next = r->target == QOR_STATE_KEEP ? state : r->target;
    // Results are stored as unsigned 16-bit values; the cast brings a negative one back, for
    // example 65514 as -22.
    return (int16_t)r->result;
  }
  *next = state;
  return -1;
}

static struct qor_leb_record *rec(struct qor_gc *gc, uint16_t eb) { return &gc->log->lebs.lebs[eb]; }

int qor_leb_proc_move(struct qor_gc *gc, uint16_t eb, enum qor_leb_proc_op op) {
  if (eb >= gc->span || (uint32_t)op >= QOR_LEB_PROC_OPS) return 0;
  const struct qor_leb_proc_move_row *m = &qor_leb_proc_moves[op];
  uint32_t *word = &rec(gc, eb)->proc_state;
  const uint32_t cur = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  // The test against 32 keeps the shift defined for a state word out of range. A refused move
  // leaves the state as it was.
  if (cur >= 32 || !(m->from_mask & (1u << cur))) return 0;
  // The check and this store are separate steps, not a compare-and-exchange. The EB-maintenance
  // lock is what stops two callers from both passing the check on the same old state.
  __atomic_store_n(word, m->target, __ATOMIC_RELEASE);
  return 1;
}

// ---- queue links (caller holds the EB-maintenance lock) ----

static uint32_t head_of(const struct qor_gc *gc, enum qor_gc_queue q) { return gc->span + (uint32_t)q; }

// An entry that points to itself is on no queue; unlink_eb restores this form.
static int on_queue(const struct qor_gc *gc, uint16_t eb) { return gc->links[eb].next != eb; }

int qor_gc_queue_of(const struct qor_gc *gc, uint16_t eb) {
  if (eb >= gc->span || !on_queue(gc, eb)) return -1;
  return (int)gc->links[eb].queue;
}

// Does nothing for an EB that is on no queue, so callers may unlink without asking first.
static void unlink_eb(struct qor_gc *gc, uint16_t eb) {
  struct qor_gc_link *l = &gc->links[eb];
  if (l->next == eb) return;
  const uint32_t q = l->queue;
  gc->links[l->prev].next = l->next;
  gc->links[l->next].prev = l->prev;
  l->next = l->prev = eb;
  l->queue = QOR_GC_QUEUES;
  // Writers hold the lock, so a plain read and an atomic store are enough; the store keeps a
  // reader without the lock from seeing a torn count.
  if (q < QOR_GC_QUEUES) __atomic_store_n(&gc->queued[q], gc->queued[q] - 1, __ATOMIC_RELAXED);
}

// Inserts eb before entry `at` (a LEB or a head), on queue q.
static void insert_before(struct qor_gc *gc, uint32_t at, uint16_t eb, enum qor_gc_queue q) {
  struct qor_gc_link *l = &gc->links[eb];
  l->queue = (uint32_t)q;
  l->next = at;
  // The old predecessor is saved here because at's prev is overwritten below.
  l->prev = gc->links[at].prev;
  gc->links[l->prev].next = eb;
  gc->links[at].prev = eb;
  __atomic_store_n(&gc->queued[q], gc->queued[q] + 1, __ATOMIC_RELAXED);
}

// The lists are circular, so the place before the head entry is the tail. On an empty queue the
// head is its own neighbour, and append_tail and push_head do the same.
static void append_tail(struct qor_gc *gc, enum qor_gc_queue q, uint16_t eb) { insert_before(gc, head_of(gc, q), eb, q); }

static void push_head(struct qor_gc *gc, enum qor_gc_queue q, uint16_t eb) {
  insert_before(gc, gc->links[head_of(gc, q)].next, eb, q);
}

static uint16_t first_of(const struct qor_gc *gc, enum qor_gc_queue q) {
  const uint32_t n = gc->links[head_of(gc, q)].next;
  // On an empty queue the head's next is the head itself, which is not below span.
  return n < gc->span ? (uint16_t)n : QOR_LEB_NONE;
}

uint32_t qor_gc_queue_list(struct qor_gc *gc, enum qor_gc_queue q, uint16_t *out, uint32_t max) {
  uint32_t n = 0;
  norwyn_spin_lock(&gc->log->eb_maint);
  for (uint32_t i = gc->links[head_of(gc, q)].next; i < gc->span && n < max; i = gc->links[i].next) out[n++] = (uint16_t)i;
  norwyn_spin_unlock(&gc->log->eb_maint);
  return n;
}

// ---- requests ----

static void set_row_bit(struct qor_gc *gc, uint16_t eb, uint32_t bit) {
  struct qor_log_lebs *l = &gc->log->lebs;
  if (l->rows && eb < l->eb_span) __atomic_fetch_or(&l->rows[eb].flags, bit, __ATOMIC_ACQ_REL);
}

// 1 when the bit was set (and is now clear).
static int take_row_bit(struct qor_gc *gc, uint16_t eb, uint32_t bit) {
  struct qor_log_lebs *l = &gc->log->lebs;
  if (!l->rows || eb >= l->eb_span) return 0;
  // The old flags tell whether this call was the one that cleared the bit, so of two concurrent
  // takers just one sees 1.
  return (__atomic_fetch_and(&l->rows[eb].flags, ~bit, __ATOMIC_ACQ_REL) & bit) != 0;
}

static int log_takes_requests(const struct qor_log *log) {
  const int32_t s = qor_log_state_of(log);
  // Requests are still accepted while the agents quiesce; qor_leb_request_groom then changes the
  // state without queueing the LEB.
  return s == QOR_LOG_RUNNING || s == QOR_LOG_AGENTS_QUIESCING;
}

static int check_leb(struct qor_gc *gc, uint16_t leb) {
  if (!qor_log_in_range(&gc->log->lebs, leb)) return -EBADF;
  if (qor_gc_eb_status(gc, leb) != 0) return -ENOSPC;
  return 0;
}

int qor_leb_request_scan(struct qor_gc *gc, uint16_t leb, int urgent) {
  if (!gc->scanner) {
    set_row_bit(gc, leb, QOR_EB_ROW_SCAN_DEFERRED);
    return 0;
  }
  int rc = check_leb(gc, leb);
  if (rc) return rc;
  if (!log_takes_requests(gc->log)) {
    set_row_bit(gc, leb, QOR_EB_ROW_SCAN_DEFERRED);
    return -EINVAL;
  }
  norwyn_spin_lock(&gc->log->eb_maint);
  if (urgent) {
    // The state moves before the links, so a refusal leaves the LEB on whatever queue it was.
    if (!qor_leb_proc_move(gc, leb, QOR_LEB_OP_SCAN_URGENT)) {
      norwyn_spin_unlock(&gc->log->eb_maint);
      return -EBUSY;
    }
    // An urgent request may find the LEB already waiting on a queue, so it is taken off first. The
    // normal branch does not unlink, so SCAN_NORMAL may accept only states that are on no queue.
    unlink_eb(gc, leb);
    append_tail(gc, QOR_GC_Q_URGENT_SCAN, leb);
  } else {
    if (!qor_leb_proc_move(gc, leb, QOR_LEB_OP_SCAN_NORMAL)) {
      norwyn_spin_unlock(&gc->log->eb_maint);
      return -EBUSY;
    }
    append_tail(gc, QOR_GC_Q_NORMAL_SCAN, leb);
  }
  norwyn_spin_unlock(&gc->log->eb_maint);
  // The wake comes after the release, since taking a scan LEB needs the same lock.
  if (gc->ops.wake_scanner) gc->ops.wake_scanner(gc->ops.ctx);
  return 0;
}

int qor_leb_request_groom(struct qor_gc *gc, uint16_t leb) {
  if (!gc) return 0;
  int rc = check_leb(gc, leb);
  if (rc) return rc;
  if (rec(gc, leb)->func_state == QOR_LEB_FUNC_ERASED) return 0;
  if (!log_takes_requests(gc->log)) {
    set_row_bit(gc, leb, QOR_EB_ROW_GROOM_DEFERRED);
    return 0;
  }
  norwyn_spin_lock(&gc->log->eb_maint);
  uint32_t *word = &rec(gc, leb)->proc_state;
  uint32_t next = 0;
  // The result picks the handling: 0 ignores the request, 1 accepts a LEB that must first leave
  // its queue, and 2 accepts one that is on none. Anything else is an error and leaves the state
  // unchanged.
  const int result = qor_leb_proc_apply(qor_leb_groom_request_table, __atomic_load_n(word, __ATOMIC_ACQUIRE), &next);
  if (result == 0) {
    norwyn_spin_unlock(&gc->log->eb_maint);
    return 0;
  }
  if (result != 1 && result != 2) {
    norwyn_spin_unlock(&gc->log->eb_maint);
    return -EINVAL;
  }
  __atomic_store_n(word, next, __ATOMIC_RELEASE);
  // Result 2 skips the unlink, so its rows must cover only states without a queue, or
  // insert_before would corrupt the links.
  if (result == 1) unlink_eb(gc, leb);
  // While the agents quiesce the LEB waits on no queue: nobody would take it.
  const int running = qor_log_state_of(gc->log) == QOR_LOG_RUNNING;
  // The log's state is read once into running, so queueing the LEB and waking the groomer below
  // agree even if the log changes state in between.
  if (running) append_tail(gc, QOR_GC_Q_URGENT_GROOM, leb);
  gc->reason[leb] = QOR_GROOM_REASON_URGENT;
  norwyn_spin_unlock(&gc->log->eb_maint);
  if (running) qor_gc_wake_groomer(gc);
  return 0;
}

// Wakes nobody, unlike qor_leb_request_groom: a caller that wants the groomer to start at once has
// to wake it.
int qor_gc_queue_groom_leb(struct qor_gc *gc, uint16_t leb, uint32_t reason) {
  if (leb >= gc->span) return -1;
  norwyn_spin_lock(&gc->log->eb_maint);
  if (!qor_leb_proc_move(gc, leb, QOR_LEB_OP_QUEUE_GROOM)) {
    norwyn_spin_unlock(&gc->log->eb_maint);
    return -1;
  }
  // Only a LEB that was queued takes the reason: a refused request must not
  // change the reason of a groom in progress (an urgent groom's rate).
  gc->reason[leb] = reason;
  unlink_eb(gc, leb);
  const int32_t valid = (int32_t)__atomic_load_n(&rec(gc, leb)->valid_units, __ATOMIC_RELAXED);
  uint32_t at = head_of(gc, QOR_GC_Q_NORMAL_GROOM);
  // Finds the first LEB with fewer valid units. In a queue of 90, 70, 70, 40, a new 70 goes before
  // the 40, behind its equals; a new 10 finds none smaller, so at stays the head and it lands at
  // the tail. Counts are compared as they are now; a LEB already waiting is not moved when its
  // count changes.
  for (uint32_t i = gc->links[at].next; i < gc->span; i = gc->links[i].next) {
    if ((int32_t)__atomic_load_n(&rec(gc, (uint16_t)i)->valid_units, __ATOMIC_RELAXED) < valid) {
      at = i;
      break;
    }
  }
  insert_before(gc, at, leb, QOR_GC_Q_NORMAL_GROOM);
  norwyn_spin_unlock(&gc->log->eb_maint);
  return 0;
}

namespace {

uint16_t take_groom_leb(struct qor_gc *gc, int *urgent) {
  norwyn_spin_lock(&gc->log->eb_maint);
  static const struct {
    enum qor_gc_queue q;
    enum qor_leb_proc_op op;
    int urgent;
  } order[] = {{QOR_GC_Q_URGENT_GROOM, QOR_LEB_OP_TAKE_URGENT_GROOM, 1},
               {QOR_GC_Q_NORMAL_GROOM, QOR_LEB_OP_TAKE_NORMAL_GROOM, 0}};
  for (const auto &o : order) {
    uint16_t eb;
    // Each pass unlinks one LEB, so the loop ends even if every move is refused. The normal queue
    // is looked at only once the urgent one is empty.
    while ((eb = first_of(gc, o.q)) != QOR_LEB_NONE) {
      unlink_eb(gc, eb);
      // A LEB on a groom queue is in that queue's pending state; one that
      // is not (it cannot be taken) is dropped from the queue.
      if (!qor_leb_proc_move(gc, eb, o.op)) continue;
      norwyn_spin_unlock(&gc->log->eb_maint);
      if (urgent) *urgent = o.urgent;
      return eb;
    }
  }
  norwyn_spin_unlock(&gc->log->eb_maint);
  if (urgent) *urgent = 0;
  return QOR_LEB_NONE;
}

// On a cache-format log the destager lets go of a LEB before the groomer
// takes it: a LEB the oldest-LEB pass or the selector chose is given back
// when the destager works on it; any other is waited for.
bool claimed_from_destager(struct qor_gc *gc, uint16_t eb) {
  // Cleared first so that the mode of an earlier LEB cannot carry over; it is set again only after
  // a successful claim.
  __atomic_store_n(&gc->ditch_mode, 0u, __ATOMIC_RELEASE);
  if (!gc->log->lebs.info.cache_format) return true;
  // Kept in a local because qor_gc_abandon_groom_leb resets the stored reason, and the test after
  // it still needs the old one.
  const uint32_t reason = gc->reason[eb];
  // An oldest-LEB groom of a cache evicts: clean data of a storage unit
  // at its limit is dropped instead of copied.
  const uint32_t ditch = reason == QOR_GROOM_REASON_OLDEST ? 1u : 0u;
  const bool chosen = reason == QOR_GROOM_REASON_OLDEST || reason == QOR_GROOM_REASON_SELECTED;
  // The last argument says whether to wait: 0 for a LEB that was merely chosen, since another can
  // take its place, and 1 for the rest. Without a claim hook the LEB counts as claimed.
  if (!gc->ops.destager_claim || gc->ops.destager_claim(gc->ops.ctx, eb, chosen ? 0 : 1)) {
    __atomic_store_n(&gc->ditch_mode, ditch, __ATOMIC_RELEASE);
    return true;
  }
  qor_gc_abandon_groom_leb(gc, eb);
  // The oldest LEB was given back and no groom work is left, so the selector is asked for other
  // work. The flag is set before the wake so that the selector finds it.
  if (reason == QOR_GROOM_REASON_OLDEST && !qor_gc_has_groom_work(gc)) {
    __atomic_store_n(&gc->groom_harder, uint8_t(1), __ATOMIC_RELEASE);
    if (gc->ops.wake_selector) gc->ops.wake_selector(gc->ops.ctx);
  }
  return false;
}

}  // namespace

uint16_t qor_gc_take_groom_leb(struct qor_gc *gc, int *urgent) {
  for (;;) {
    // A LEB the destager keeps has been abandoned and is off its queue, so the next turn looks at
    // a different one. The loop ends with a claimed LEB or with empty queues.
    const uint16_t eb = take_groom_leb(gc, urgent);
    if (eb == QOR_LEB_NONE || claimed_from_destager(gc, eb)) return eb;
  }
}

// The stored reason is kept, so the groom resumes under it. A LEB first taken from the urgent
// queue also comes back to the normal one.
void qor_gc_requeue_groom_leb(struct qor_gc *gc, uint16_t leb) {
  norwyn_spin_lock(&gc->log->eb_maint);
  if (qor_leb_proc_move(gc, leb, QOR_LEB_OP_REQUEUE_GROOM)) {
    unlink_eb(gc, leb);
    push_head(gc, QOR_GC_Q_NORMAL_GROOM, leb);
  }
  norwyn_spin_unlock(&gc->log->eb_maint);
}

void qor_gc_abandon_groom_leb(struct qor_gc *gc, uint16_t leb) {
  norwyn_spin_lock(&gc->log->eb_maint);
  const int moved = qor_leb_proc_move(gc, leb, QOR_LEB_OP_ABANDON_GROOM);
  if (moved) gc->reason[leb] = QOR_GROOM_REASON_NONE;
  norwyn_spin_unlock(&gc->log->eb_maint);
  // Thawed only if this call ended the groom, so a refused call leaves the hold alone, and only
  // after the lock is released.
  if (moved && gc->log->held) qor_leb_thaw(gc->log, leb);
}

uint16_t qor_gc_take_scan_leb(struct qor_gc *gc) {
  norwyn_spin_lock(&gc->log->eb_maint);
  // A normal scan is handed out only when no urgent one can be taken.
  const enum qor_gc_queue order[] = {QOR_GC_Q_URGENT_SCAN, QOR_GC_Q_NORMAL_SCAN};
  for (enum qor_gc_queue q : order) {
    uint16_t eb;
    while ((eb = first_of(gc, q)) != QOR_LEB_NONE) {
      unlink_eb(gc, eb);
      if (!qor_leb_proc_move(gc, eb, QOR_LEB_OP_TAKE_SCAN)) continue;
      norwyn_spin_unlock(&gc->log->eb_maint);
      return eb;
    }
  }
  norwyn_spin_unlock(&gc->log->eb_maint);
  return QOR_LEB_NONE;
}

void qor_gc_scan_done(struct qor_gc *gc, uint16_t leb) {
  norwyn_spin_lock(&gc->log->eb_maint);
  qor_leb_proc_move(gc, leb, QOR_LEB_OP_SCAN_DONE);
  norwyn_spin_unlock(&gc->log->eb_maint);
}

int qor_leb_groom_failed(struct qor_gc *gc, uint16_t leb) {
  struct qor_log *log = gc->log;
  const char *bus = kqor_dev_name(log->bus_name);
  norwyn_spin_lock(&log->eb_maint);
  const int moved = qor_leb_proc_move(gc, leb, QOR_LEB_OP_GROOM_FAILED);
  norwyn_spin_unlock(&log->eb_maint);
  // Only a LEB that really entered DATA_INTEGRITY_FAIL counts: the count
  // must come back to 0 when every failed LEB has been emptied.
  if (moved) {
    // The value returned by the atomic add belongs to this call, so concurrent failures each act
    // on their own count: 1 to 4 only warn, 5 to 8 also slow writes, and 9 or more fail the
    // device.
    const uint32_t n = __atomic_add_fetch(&gc->failed_lebs, 1, __ATOMIC_ACQ_REL);
    if (n < 9) {
      kqor_print(KQOR_ERR_PREFIX
                 "%s: To ensure data integrity, LBAs in the failed LEB (%u) must be overwritten before reboot.\n",
                 bus, (unsigned)leb);
      if (n > 4) {
        int reason = 0;
        const int mode = gc->ops.write_mode ? gc->ops.write_mode(gc->ops.ctx, &reason) : 0;
        // The mode is set only if none is active, so one set for another reason keeps that reason,
        // and qor_gc_failed_leb_emptied will not lift it.
        if (mode == 0 && gc->ops.set_reduced_write)
          gc->ops.set_reduced_write(gc->ops.ctx, 1, QOR_GC_WRITE_MODE_REASON_FAILED_LEBS);
        kqor_print(KQOR_ERR_PREFIX "%s:*  Too many LEBs avoiding groom. Turning on write retardation. (writes will be slow)\n",
                   bus);
        kqor_print(KQOR_ERR_PREFIX "%s:*  Rewrite all bad sectors to remove this limitation.\n", bus);
      }
    } else {
      kqor_print(KQOR_ERR_PREFIX "%s: failing device due too many groom failures.\n", bus);
      if (gc->ops.fail_channel_quiet) gc->ops.fail_channel_quiet(gc->ops.ctx);
      qor_log_fail(log, QOR_GC_LOG_FAIL_GROOMER, leb, n);
    }
  }
  // The thaw does not depend on moved: it is done even when the LEB was not counted.
  return log->held ? qor_leb_thaw(log, leb) : 0;
}

int qor_gc_failed_leb_emptied(struct qor_gc *gc, uint16_t leb) {
  struct qor_log *log = gc->log;
  if (leb >= gc->span || __atomic_load_n(&rec(gc, leb)->valid_units, __ATOMIC_RELAXED) != 0) return 0;
  norwyn_spin_lock(&log->eb_maint);
  const int moved = qor_leb_proc_move(gc, leb, QOR_LEB_OP_FAILED_EMPTIED);
  norwyn_spin_unlock(&log->eb_maint);
  if (!moved) return 0;
  uint32_t n = __atomic_load_n(&gc->failed_lebs, __ATOMIC_ACQUIRE);
  // Lowers the count without passing below 0. A failed exchange reloads n; a successful one leaves
  // the old count in it, so going from 3 to 2 ends with n at 3, and n == 1 below means this was
  // the last failed LEB.
  while (n && !__atomic_compare_exchange_n(&gc->failed_lebs, &n, n - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  const char *bus = kqor_dev_name(log->bus_name);
  if (n == 1) {
    int reason = 0;
    const int mode = gc->ops.write_mode ? gc->ops.write_mode(gc->ops.ctx, &reason) : 0;
    // Only a slowdown that the failed LEBs caused is lifted; one with another reason stays.
    if (mode != 0 && reason == QOR_GC_WRITE_MODE_REASON_FAILED_LEBS) {
      if (gc->ops.set_reduced_write) gc->ops.set_reduced_write(gc->ops.ctx, 0, reason);
      kqor_print(KQOR_INFO_PREFIX "%s: removing write throttling due to data integrity failure.\n", bus);
    }
  }
  kqor_print(KQOR_INFO_PREFIX "%s: EB %d emptied of failed data\n", bus, (int)leb);
  return 1;
}

void qor_gc_replay_deferred_requests(struct qor_gc *gc) {
  struct qor_log *log = gc->log;
  const struct qor_log_channel *ch = &log->channel;
  // A channel without a client_state operation skips this check and counts as attached.
  if (ch->ops && ch->ops->client_state && ch->ops->client_state(ch->pipe) != QOR_CLIENT_ATTACHED) return;
  // lock_live is tested before gc->lock is taken below.
  if (qor_log_state_of(log) != QOR_LOG_RUNNING || !gc->lock_live) return;
  // The selector's presence is read under the gc lock, the requests are
  // made after it: a request wakes the groomer, the selector and the
  // scanner, which take the gc lock themselves (the lock does not nest).
  norwyn_spin_lock(&gc->lock);
  const bool selector = gc->selector != nullptr;
  norwyn_spin_unlock(&gc->lock);
  if (!selector) return;
  const uint32_t end = (uint32_t)log->lebs.first_eb + log->lebs.eb_count;
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 before reaching an end of
  // 65536.
  for (uint32_t eb = log->lebs.first_eb; eb < end; eb++) {
    if (qor_gc_eb_status(gc, (uint16_t)eb) != 0) continue;
    // The bit is cleared before the request is made, so a request that is deferred again sets it
    // anew and is not lost. If both bits are set, the groom goes now and the scan bit stays for a
    // later replay. A scan comes back as urgent, since the bit does not record how it was asked
    // for.
    if (take_row_bit(gc, (uint16_t)eb, QOR_EB_ROW_GROOM_DEFERRED))
      qor_leb_request_groom(gc, (uint16_t)eb);
    else if (take_row_bit(gc, (uint16_t)eb, QOR_EB_ROW_SCAN_DEFERRED))
      qor_leb_request_scan(gc, (uint16_t)eb, 1);
  }
}
