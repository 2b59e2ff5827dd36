// The groom selector thread; see qor_groom_selector.h.
#include "kernel/agents/selector/qor_groom_selector.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc.h"
#include "kernel/agents/selector/qor_gc_idle.h"
#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/agents/selector/qor_gc_select.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// The value comes from the tick counter, so it moves in steps of one tick; due times are compared
// with a tick of slack for that reason.
uint64_t now_us() { return uint64_t(norwyn_hztousec(int64_t(norwyn_get_lbolt()))); }
uint64_t tick_us() { return uint64_t(norwyn_hztousec(1)); }

// The acquire load lets the thread poll the bit without s->lock, while the store in
// qor_groom_selector_stop is made under that lock.
bool stop_bit(const qor_groom_selector *s) {
  return (__atomic_load_n(&s->control, __ATOMIC_ACQUIRE) & QOR_SELECTOR_STOP) != 0;
}

uint64_t interval_us(const qor_gc *gc) { return uint64_t(gc->oldest_interval_ms) * 1000; }

// The first candidate choice falls due after 5 s and the first oldest-LEB pass after one
// configured interval. awake starts at 1, so a wake sends no broadcast until the main loop marks
// itself asleep.
qor_groom_selector *alloc_selector(qor_gc *gc) {
  auto *s = static_cast<qor_groom_selector *>(kqor_malloc(sizeof(qor_groom_selector)));
  if (!s) return nullptr;
  std::memset(s, 0, sizeof(*s));
  s->gc = gc;
  s->log = gc->log;
  norwyn_init_spin(&s->lock, "qor_groom_selector");
  norwyn_condvar_init(&s->cv, "qor_slct_cv");
  s->awake = 1;
  const uint64_t t0 = now_us();
  s->next_select = t0 + QOR_SELECTOR_FIRST_US;
  s->next_oldest = t0 + interval_us(gc);
  return s;
}

void free_selector(qor_groom_selector *s) {
  norwyn_condvar_destroy(&s->cv);
  norwyn_destroy_spin(&s->lock);
  kqor_free(s, sizeof(*s));
}

// The product is widened to 64 bits before the division, and the result rounds down: 509 erased of
// 1000 gives 50, which does not pass the "> 50" test in the step. A log without LEBs counts as 0
// percent.
uint32_t free_leb_pct(const qor_log *log) {
  const qor_log_lebs *l = &log->lebs;
  return l->eb_count ? uint32_t(uint64_t(l->erased_count) * 100 / l->eb_count) : 0;
}

// A gc without a write_mode callback counts as normal; the reason the callback fills in is not
// used.
bool write_mode_normal(const qor_gc *gc) {
  if (!gc->ops.write_mode) return true;
  int reason = 0;
  return gc->ops.write_mode(gc->ops.ctx, &reason) == 0;
}

// The bit is set and broadcast with s->lock held. The stopper tests it under the same lock, so it
// cannot go on to free s before this function has let go of the lock.
void mark_exited(qor_groom_selector *s) {
  norwyn_spin_lock(&s->lock);
  s->awake = 0;
  __atomic_fetch_or(&s->control, QOR_SELECTOR_EXITED, __ATOMIC_ACQ_REL);
  norwyn_condvar_broadcast(&s->cv);
  norwyn_spin_unlock(&s->lock);
}

}  // namespace

uint64_t qor_groom_selector_step(struct qor_groom_selector *s, uint64_t t) {
  qor_gc *gc = s->gc;
  qor_log *log = s->log;
  const bool cache = log->lebs.info.cache_format != 0;
  const uint64_t tick = tick_us();
  s->rounds++;
  if (qor_gc_needs_space(gc)) {
    if (!qor_gc_has_groom_work(gc)) {
      if (!cache) {
        (void)qor_gc_select_candidate(gc);
      } else if (gc->groom_harder) {
        // The flag buys one candidate selection: it is cleared first, and later rounds return to
        // the oldest-LEB pass until it is set again.
        gc->groom_harder = 0;
        (void)qor_gc_select_candidate(gc);
      } else {
        (void)qor_gc_oldest_pass(gc);
      }
    }
    s->next_select = t + QOR_SELECTOR_SPACE_US;
  } else if (cache) {
    // Cache-format logs get no idle grooming; without a need for space the round just sets the
    // next look 10 s ahead.
    s->next_select = t + QOR_SELECTOR_CACHE_US;
  } else if (s->next_select < t + tick) {
    // This period stands when idle grooming is ruled out or the device does not measure as idle;
    // just an idle measurement replaces it.
    uint64_t period = QOR_GC_PERIOD_BUSY_US;
    const uint32_t pct = free_leb_pct(log);
    if (gc->idle_groom_rate == 0 || !write_mode_normal(gc) || pct > 50) {
      gc->idle = 0;
    } else if (qor_gc_idle_measure(gc, norwyn_get_lbolt())) {
      uint64_t selected = 0;
      // Queued work suppresses a new selection, and selected stays 0. The queue is asked again for
      // the period because the selection may have added work.
      if (!qor_gc_has_groom_work(gc)) selected = qor_gc_select_candidate(gc);
      period = qor_gc_idle_period_us(gc->idle_groom_rate, gc->groom_harder_threshold, pct, selected,
                                     qor_gc_has_groom_work(gc));
    }
    s->next_select = t + period;
  }
  // Due means less than one tick away. With a 10,000 µs tick, a round at 5,000,000 runs a pass set
  // for 5,005,000 instead of sleeping for part of a tick.
  if (!cache && gc->oldest_count && s->next_oldest < t + tick) {
    (void)qor_gc_oldest_pass(gc);
    s->next_oldest = qor_gc_next_oldest_pass(s->next_oldest, t, gc->oldest_interval_ms, gc->oldest_count);
  } else if (!cache && s->next_oldest < t + tick) {
    // With no oldest LEBs asked for, the due time still has to move on. Left in the past it would
    // be returned as the next round and the thread would loop without sleeping.
    s->next_oldest = t + interval_us(gc);
  }
  if (qor_gc_has_groom_work(gc)) qor_gc_wake_groomer(gc);
  // next_oldest is not advanced on cache logs, so it must not take part in the minimum there; once
  // past, it would make each delay zero.
  return cache || s->next_select < s->next_oldest ? s->next_select : s->next_oldest;
}

// Runs in two phases: it waits for the log to reach the running state, then alternates sleeping
// with qor_groom_selector_step. Both ways out go through mark_exited, which a stopper waits for.
int qor_groom_selector_thread(void *arg) {
  auto *s = static_cast<qor_groom_selector *>(arg);
  qor_gc *gc = s->gc;
  qor_log *log = s->log;
  __atomic_store_n(&s->started, 1, __ATOMIC_RELEASE);
  for (;;) {
    const int32_t st = qor_log_state_of(log);
    if (st == QOR_LOG_RUNNING) break;
    if (st == QOR_LOG_AGENTS_QUIESCING || st == QOR_LOG_UNRECOVERABLE_ERROR || st == QOR_LOG_AGENTS_STOPPED ||
        stop_bit(s)) {
      mark_exited(s);
      return 0;
    }
    norwyn_spin_lock(&s->lock);
    // The stop bit is tested under the lock that the stopper holds while setting it, so its
    // broadcast cannot slip in between test and wait. The 10 ms timeout makes the loop read the
    // log state again.
    if (!stop_bit(s)) norwyn_condvar_timedwait(&s->cv, &s->lock, 10000);
    norwyn_spin_unlock(&s->lock);
  }
  uint64_t next = s->next_select < s->next_oldest ? s->next_select : s->next_oldest;
  while (!stop_bit(s) && !qor_log_agents_stopping(log)) {
    const bool running = gc->enabled && !gc->paused;
    // Worked out before s->lock is taken. qor_groom_selector_wake takes gc->lock and then s->lock,
    // so code holding s->lock must not go for gc->lock.
    const bool urgent_now = running && qor_gc_needs_space(gc) && !qor_gc_has_groom_work(gc);
    norwyn_spin_lock(&s->lock);
    const uint64_t t = now_us();
    uint64_t delay = next > t ? next - t : 0;
    // This replaces even a zero delay, so an overdue round cannot turn the paused state into a
    // busy loop.
    if (!running) delay = QOR_SELECTOR_PAUSED_US;
    if (delay && !urgent_now && !stop_bit(s) && !qor_log_agents_stopping(log)) {
      s->awake = 0;
      norwyn_condvar_timedwait(&s->cv, &s->lock, delay);
      s->awake = 1;
    }
    norwyn_spin_unlock(&s->lock);
    if (stop_bit(s) || qor_log_agents_stopping(log)) break;
    // Enabled and paused are read again because they may have changed during the sleep. next is
    // kept, so an overdue round runs as soon as grooming resumes.
    if (!gc->enabled || gc->paused) continue;
    const uint64_t now = now_us();
    // Woken early (space needed): choose now.
    if (qor_gc_needs_space(gc) && !qor_gc_has_groom_work(gc)) s->next_select = now;
    next = qor_groom_selector_step(s, now);
  }
  mark_exited(s);
  return 0;
}

// The selector is built before gc->lock is taken, and the check for an existing one happens under
// the lock; of two racing callers the loser frees its own copy. Deferred requests are replayed
// after the selector is published and the lock released.
int qor_groom_selector_install(struct qor_gc *gc, struct qor_groom_selector **out) {
  if (!gc || !gc->lock_live) return -EINVAL;
  qor_groom_selector *s = alloc_selector(gc);
  if (!s) {
    kqor_print(KQOR_ERR_PREFIX "%s ERROR: Unable to alloc memory for groom selector, thread exiting.\n",
               kqor_dev_name(gc->log->bus_name));
    return -ENOMEM;
  }
  norwyn_spin_lock(&gc->lock);
  if (gc->selector) {
    norwyn_spin_unlock(&gc->lock);
    free_selector(s);
    return -EBUSY;
  }
  gc->selector = s;
  norwyn_spin_unlock(&gc->lock);
  qor_gc_replay_deferred_requests(gc);
  if (out) *out = s;
  return 0;
}

int qor_groom_selector_start(struct qor_gc *gc) {
  qor_groom_selector *s = nullptr;
  int rc = qor_groom_selector_install(gc, &s);
  if (rc) return rc;
  // Set before the thread exists, because qor_groom_selector_stop waits for the exit bit just when
  // this is set; a selector installed without a thread is freed without waiting.
  s->threaded = 1;
  rc = norwyn_create_kthread(qor_groom_selector_thread, s, -1, "%s-gselect", kqor_dev_name(gc->log->bus_name));
  if (rc) {
    // The pointer is withdrawn under gc->lock before the free, so a concurrent wake finds either a
    // live selector or none.
    norwyn_spin_lock(&gc->lock);
    gc->selector = nullptr;
    norwyn_spin_unlock(&gc->lock);
    free_selector(s);
  }
  return rc;
}

// Detaching under gc->lock makes a second stop a no-op and waits out any wake in progress, since
// wake holds that lock while it uses the selector. It must not be called on the selector thread,
// which would wait for its own exit.
void qor_groom_selector_stop(struct qor_gc *gc) {
  if (!gc || !gc->lock_live) return;
  norwyn_spin_lock(&gc->lock);
  auto *s = static_cast<qor_groom_selector *>(gc->selector);
  gc->selector = nullptr;
  norwyn_spin_unlock(&gc->lock);
  if (!s) return;
  norwyn_spin_lock(&s->lock);
  __atomic_fetch_or(&s->control, QOR_SELECTOR_STOP, __ATOMIC_ACQ_REL);
  norwyn_condvar_broadcast(&s->cv);
  // The exit bit stays set, so a thread that ended earlier, for example on a log error, causes no
  // wait.
  while (s->threaded && !(__atomic_load_n(&s->control, __ATOMIC_ACQUIRE) & QOR_SELECTOR_EXITED))
    norwyn_condvar_wait(&s->cv, &s->lock);
  norwyn_spin_unlock(&s->lock);
  free_selector(s);
}

// gc->lock is held throughout, which keeps the selector from being detached and freed during the
// broadcast.
void qor_groom_selector_wake(struct qor_gc *gc) {
  if (!gc || !gc->lock_live) return;
  norwyn_spin_lock(&gc->lock);
  auto *s = static_cast<qor_groom_selector *>(gc->selector);
  if (s) {
    norwyn_spin_lock(&s->lock);
    if (!s->awake) norwyn_condvar_broadcast(&s->cv);
    norwyn_spin_unlock(&s->lock);
  }
  norwyn_spin_unlock(&gc->lock);
}
