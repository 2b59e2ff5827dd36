// The groomer control object: life, flags, tunables and control.
#include "kernel/agents/gc/qor_gc.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/agents/groomer/qor_groomer.h"
#include "kernel/log/lostdie/qor_lost_die.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

// The log's agent slots, served by the gc.
static int agent_request_scan(void *ctx, uint16_t eb) { return qor_leb_request_scan((struct qor_gc *)ctx, eb, 1); }
// The ctx these slots get back is the gc pointer that qor_gc_alloc stores in log->agents.ctx, so
// the cast holds only while that table belongs to this gc.
static int agent_request_groom(void *ctx, uint16_t eb) { return qor_leb_request_groom((struct qor_gc *)ctx, eb); }
static void agent_replay_deferred(void *ctx) { qor_gc_replay_deferred_requests((struct qor_gc *)ctx); }
static void agent_credit_account(void *ctx, uint32_t bytes) { qor_gc_add_io_bytes((struct qor_gc *)ctx, bytes); }
static void agent_host_write(void *ctx, uint64_t bytes) { qor_gc_host_write((struct qor_gc *)ctx, bytes); }
static int64_t agent_pace(void *ctx) { return qor_gc_pace_value((struct qor_gc *)ctx); }
static void agent_wake(void *ctx) { qor_gc_kick((struct qor_gc *)ctx); }
static void agent_urgency(void *ctx, uint64_t free_units) { qor_gc_update_urgency((struct qor_gc *)ctx, free_units); }

// The log is touched only after every allocation has succeeded, so a failure leaves its agent
// table as it was and *out null. The gc comes back in state 0 without a live lock; qor_gc_init
// must run before qor_gc_start.
int qor_gc_alloc(struct qor_log *log, const struct qor_gc_ops *ops, struct qor_gc **out) {
  *out = nullptr;
  struct qor_gc *gc = (struct qor_gc *)kqor_malloc(sizeof(*gc));
  if (!gc) return -ENOMEM;
  memset(gc, 0, sizeof(*gc));
  gc->log = log;
  if (ops) gc->ops = *ops;
  gc->span = log->lebs.eb_span;
  gc->active_eb = QOR_LEB_NONE;
  // The queue heads share the array with the EBs and sit behind them. With a span of 1000, entries
  // 0 to 999 belong to EBs and 1000 to 1003 are the four heads.
  const size_t link_bytes = sizeof(struct qor_gc_link) * (gc->span + QOR_GC_QUEUES);
  gc->links = (struct qor_gc_link *)kqor_malloc(link_bytes);
  // A span of 0 still gets one entry, so the size asked for is never zero. Each kqor_free of this
  // array must repeat the same expression, because the allocator is handed the size back.
  gc->reason = (uint32_t *)kqor_malloc(sizeof(uint32_t) * (gc->span ? gc->span : 1));
  if (!gc->links || !gc->reason) {
    if (gc->links) kqor_free(gc->links, link_bytes);
    if (gc->reason) kqor_free(gc->reason, sizeof(uint32_t) * (gc->span ? gc->span : 1));
    kqor_free(gc, sizeof(*gc));
    return -ENOMEM;
  }
  for (uint32_t i = 0; i < gc->span + QOR_GC_QUEUES; i++) {
    // An entry linked to itself is an empty list for a head and "on no queue" for an EB. With a
    // span of 1000, entry 1002 becomes the head of queue 2, while entry 5 is marked QOR_GC_QUEUES.
    gc->links[i].next = gc->links[i].prev = i;
    gc->links[i].queue = i < gc->span ? (uint32_t)QOR_GC_QUEUES : i - gc->span;
  }
  memset(gc->reason, 0, sizeof(uint32_t) * (gc->span ? gc->span : 1));
  qor_state_init(&gc->state, "qor_gcs_state", 0);
  log->agents.ctx = gc;
  log->agents.request_scan = agent_request_scan;
  log->agents.request_groom = agent_request_groom;
  log->agents.replay_deferred = agent_replay_deferred;
  log->agents.groom_credit_account = agent_credit_account;
  log->agents.groom_host_write = agent_host_write;
  log->agents.groom_pace = agent_pace;
  log->agents.wake_groomer = agent_wake;
  log->agents.update_urgency = agent_urgency;
  qor_log_lost_die_open(log);
  *out = gc;
  return 0;
}

// Runs again after a halt, since that returns the state to 0. It resets tunables, pacing and
// statistics, but leaves the queue links and groom reasons as they are.
int qor_gc_init(struct qor_gc *gc, uint32_t attach_flags) {
  if (qor_state_value(&gc->state) != 0) return -EINVAL;
  struct qor_log *log = gc->log;
  // A halt from RUNNING destroys the lock, but a halt from INIT leaves it alive. The flag keeps a
  // second init from initialising a live lock.
  if (!gc->lock_live) {
    norwyn_init_spin(&gc->lock, "qor_ggc");
    gc->lock_live = 1;
  }
  gc->enabled = (disable_groomer == 0 && !(attach_flags & QOR_GC_ATTACH_NO_GROOM)) ? 1 : 0;
  gc->scanner_enabled = disable_scanner == 0;
  gc->paused = 0;
  gc->data_copied = gc->blocks_erased = gc->bytes_erased = 0;
  gc->consider_idle_rate = 1;
  gc->idle_groom_rate = 1;
  gc->groom_harder_threshold = groom_harder_threshold < 0 ? 0 : (uint32_t)groom_harder_threshold;
  gc->oldest_interval_ms = 30000;
  gc->oldest_count = log->lebs.info.cache_format ? 1 : 0;
  gc->cache_thresholds[0] = 15;
  gc->cache_thresholds[1] = 5;
  gc->cache_thresholds[2] = 2;
  gc->cache_thresholds[3] = 1;
  gc->last_oldest_pass = gc->idle_start = norwyn_get_lbolt();
  gc->idle_bytes = 0;
  __atomic_store_n(&gc->credit, 0, __ATOMIC_RELAXED);
  gc->urgent = 0;
  gc->groom_harder = 0;
  qor_gc_set_water_deltas(gc);
  gc->effect_samples = 0;
  // The averages are in hundredths of a percent, so all four windows start at 50%.
  for (uint32_t &a : gc->effect_avg) a = 5000;
  // Without an erased LEB grooming is switched off, yet init still succeeds and the state moves to
  // INIT.
  if (gc->enabled && log->lebs.erased_count == 0) {
    kqor_print(KQOR_INFO_PREFIX "%s: not enough free space in data log, gc is disabled.\n",
               kqor_dev_name(log->bus_name));
    gc->enabled = 0;
  }
  qor_transition_state(&gc->state, QOR_GCS_INIT, 1, 0);
  return 0;
}

// The state becomes RUNNING only after both hooks have succeeded. When the selector fails to
// start, the groomer is stopped again and the state stays INIT.
int qor_gc_start(struct qor_gc *gc) {
  if (gc->ops.start_groomer) {
    int rc = gc->ops.start_groomer(gc->ops.ctx, gc);
    if (rc) return rc;
  }
  if (gc->ops.start_selector) {
    int rc = gc->ops.start_selector(gc->ops.ctx, gc);
    if (rc) {
      if (gc->ops.stop_groomer) gc->ops.stop_groomer(gc->ops.ctx, gc);
      return rc;
    }
  }
  return qor_transition_state(&gc->state, QOR_GCS_RUNNING, 1, QOR_GCS_INIT) ? 0 : 1;
}

// The transition out of RUNNING lets a single caller do the teardown. Agents stop in the reverse
// order of their start, and the lock is destroyed only after both stop hooks have returned.
void qor_gc_halt(struct qor_gc *gc) {
  if (qor_transition_state(&gc->state, QOR_GCS_ENDING, 1, QOR_GCS_RUNNING)) {
    if (gc->ops.stop_selector) gc->ops.stop_selector(gc->ops.ctx, gc);
    if (gc->ops.stop_groomer) gc->ops.stop_groomer(gc->ops.ctx, gc);
    if (gc->lock_live) {
      norwyn_destroy_spin(&gc->lock);
      gc->lock_live = 0;
    }
    kqor_print("%s: %s gc halted.\n", kqor_dev_name(gc->log->bus_name), gc->log->name);
  }
  // Covers the gc that was just torn down (ENDING) as well as one that was never started (0 or
  // INIT).
  qor_transition_state(&gc->state, 0, 3, 0, QOR_GCS_INIT, QOR_GCS_ENDING);
}

void qor_gc_free(struct qor_gc **pgc) {
  struct qor_gc *gc = *pgc;
  if (!gc) return;
  struct qor_log *log = gc->log;
  // The worker's replay after a failed flush may be inside the slot: it
  // leaves before the table goes.
  if (log->agents.ctx == gc) {
    qor_log_lost_die_close(log);
    memset(&log->agents, 0, sizeof(log->agents));
  }
  // Still alive when the gc was initialised but not halted from RUNNING.
  if (gc->lock_live) norwyn_destroy_spin(&gc->lock);
  qor_state_destroy(&gc->state);
  kqor_free(gc->links, sizeof(struct qor_gc_link) * (gc->span + QOR_GC_QUEUES));
  kqor_free(gc->reason, sizeof(uint32_t) * (gc->span ? gc->span : 1));
  kqor_free(gc, sizeof(*gc));
  *pgc = nullptr;
}

int qor_log_agents_stopping(const struct qor_log *log) {
  const int32_t s = qor_log_state_of(log);
  return s == QOR_LOG_UNRECOVERABLE_ERROR || s == QOR_LOG_AGENTS_QUIESCING;
}

// The ops' hook wins over the log's own map. The map answers nonzero for usable, so its answer is
// inverted to fit the convention here, where 0 is usable.
int qor_gc_eb_status(const struct qor_gc *gc, uint16_t eb) {
  if (gc->ops.eb_status) return gc->ops.eb_status(gc->ops.ctx, eb);
  const struct qor_log_lebs *l = &gc->log->lebs;
  if (l->eb_usable) return l->eb_usable(l->usable_ctx, eb) ? 0 : 1;
  return 0;
}

void qor_gc_wake_groomer(struct qor_gc *gc) {
  if (gc->ops.wake_groomer) {
    gc->ops.wake_groomer(gc->ops.ctx);
    return;
  }
  // Before init and after a halt from RUNNING there is no lock to take, and the wake is dropped.
  if (!gc->lock_live) return;
  // The groomer's start and stop change the pointer under this lock, so it stays valid for the
  // length of the wake.
  norwyn_spin_lock(&gc->lock);
  if (gc->groomer[0]) qor_groomer_wake(gc->groomer[0]);
  norwyn_spin_unlock(&gc->lock);
}

void qor_gc_kick(struct qor_gc *gc) {
  qor_gc_wake_groomer(gc);
  if (gc->ops.wake_selector) gc->ops.wake_selector(gc->ops.ctx);
}

void qor_gc_pause(struct qor_gc *gc) {
  if (qor_state_value(&gc->state) != QOR_GCS_RUNNING) return;
  // The flag must be set before the wait; otherwise the groomer could start another LEB after it
  // was found idle.
  __atomic_store_n(&gc->paused, 1, __ATOMIC_RELEASE);
  if (gc->groomer[0]) qor_groomer_wait_idle(gc->groomer[0]);
}

void qor_gc_resume(struct qor_gc *gc) {
  // Cleared before the kick, so that a woken agent does not find the pause still in force. The
  // kick follows even when nothing was paused.
  if (__atomic_load_n(&gc->paused, __ATOMIC_ACQUIRE)) __atomic_store_n(&gc->paused, 0, __ATOMIC_RELEASE);
  if (qor_state_value(&gc->state) == QOR_GCS_RUNNING) qor_gc_kick(gc);
}

uint64_t qor_gc_compaction_wait_usec(int64_t timeout_ms) {
  if (timeout_ms <= 0) return 0;
  // At most 2^63 ms would overflow; the parameter is a 32-bit value, but
  // keep the product exact for any input by saturating.
  const uint64_t ms = (uint64_t)timeout_ms;
  // The limit is 18446744073709551 ms, which a large int64_t can exceed. An ordinary 300000 ms
  // gives 300000000 us.
  if (ms > UINT64_MAX / 1000) return UINT64_MAX;
  return ms * 1000;
}

void qor_gc_set_groom_harder_threshold(struct qor_gc *gc, uint32_t percent) {
  gc->groom_harder_threshold = percent > 98 ? 98 : percent;
}

int qor_gc_compact_for_metadata(struct qor_gc *gc, norwyn_spinlock *lock, uint64_t needed) {
  struct qor_log *log = gc->log;
  const char *bus = kqor_dev_name(log->bus_name);
  qor_gc_resume(gc);
  kqor_print(KQOR_INFO_PREFIX "%s: Compacting to free space for metadata storage.  This may take several minutes.\n", bus);
  gc->compaction_target = needed;
  const uint64_t wait = qor_gc_compaction_wait_usec(compaction_timeout_ms);
  norwyn_spin_lock(lock);
  // The condition is tested again under the lock after each wake-up, as a wake-up does not prove
  // that enough units are free. Each round waits the full time-out anew, so the total can be
  // longer than one time-out while wake-ups keep coming.
  while (__atomic_load_n(&log->lebs.free_units, __ATOMIC_ACQUIRE) < needed && !qor_log_failed(log)) {
    if (!norwyn_condvar_timedwait(&log->leb_avail, lock, wait)) break;
  }
  const uint64_t free_units = __atomic_load_n(&log->lebs.free_units, __ATOMIC_ACQUIRE);
  norwyn_spin_unlock(lock);
  if (qor_log_failed(log)) {
    kqor_print(KQOR_ERR_PREFIX "%s: Groomer error while making room for metadata (%lu free %lu needed)\n", bus,
               (unsigned long)free_units, (unsigned long)needed);
    qor_gc_pause(gc);
    return -EIO;
  }
  // A shortage is only logged and still returns 0, so the caller has to check the free units
  // itself.
  if (free_units < needed) kqor_print(KQOR_INFO_PREFIX "%s: Failed to reclaim enough space.\n", bus);
  qor_gc_pause(gc);
  return 0;
}
