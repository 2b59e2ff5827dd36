// The scan selector thread; see qor_scanner.h.
#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Runs a thread that periodically looks over the log's EBs and requests a scan of those that are
// due. The thread waits for the log to run, gives the EBs their slot times, then alternates a
// timed wait with a pass, which ends by waking the scanner if work is queued. Stop, wake and
// thread meet in the control word and the condition variable under the selector's lock. The
// scanner must be installed before the start, and the selector is freed only after its thread has
// set the exited bit.
uint64_t mono_us() { return norwyn_getmicrotime(); }
uint64_t tick_us() { return uint64_t(norwyn_hztousec(1)); }
uint64_t wall(const qor_scanner *sc) { return sc->io.now ? sc->io.now(sc->io.ctx) : kqor_get_seconds(); }

bool stopping(const qor_scan_selector *s) {
  return (__atomic_load_n(&s->t.control, __ATOMIC_ACQUIRE) & QOR_SCAN_STOP) != 0;
}

// The bit is set and broadcast under the lock so that a stopper in its timed wait sees it. The
// selector must not be touched after this returns, since the stopper then frees it.
void mark_exited(qor_scan_selector *s) {
  norwyn_spin_lock(&s->t.lock);
  s->t.awake = 0;
  __atomic_fetch_or(&s->t.control, QOR_SCAN_EXITED, __ATOMIC_ACQ_REL);
  norwyn_condvar_broadcast(&s->t.cv);
  norwyn_spin_unlock(&s->t.lock);
}

void free_selector(qor_scan_selector *s) {
  norwyn_condvar_destroy(&s->t.cv);
  norwyn_destroy_spin(&s->t.lock);
  kqor_free(s, sizeof(*s));
}

int selector_thread(void *arg) {
  auto *s = static_cast<qor_scan_selector *>(arg);
  qor_scanner *sc = s->sc;
  qor_log *log = sc->log;
  const uint64_t period = qor_scan_selector_period_us(sc->span);
  for (;;) {
    const int32_t st = qor_log_state_of(log);
    if (st == QOR_LOG_RUNNING) break;
    if (st == QOR_LOG_AGENTS_QUIESCING || st == QOR_LOG_UNRECOVERABLE_ERROR || st == QOR_LOG_AGENTS_STOPPED ||
        stopping(s)) {
      mark_exited(s);
      return 0;
    }
    norwyn_spin_lock(&s->t.lock);
    // The stop bit is tested again under the lock because the stopper sets it under the same lock;
    // otherwise its broadcast could fall between test and sleep and be missed.
    if (!stopping(s)) norwyn_condvar_timedwait(&s->t.cv, &s->t.lock, 10000);
    norwyn_spin_unlock(&s->t.lock);
  }
  const uint64_t now = wall(sc);
  const qor_log_lebs *l = &log->lebs;
  // Slot times start as 0 from the install, which would make the EBs look more than a day overdue
  // on the first pass.
  for (uint32_t eb = l->first_eb; eb < uint32_t(l->first_eb) + l->eb_count; eb++)
    qor_scan_schedule_eb(sc, uint16_t(eb), now);
  while (!stopping(s)) {
    if (period >= tick_us()) {
      const uint64_t t0 = mono_us();
      norwyn_spin_lock(&s->t.lock);
      while (!stopping(s)) {
        const uint64_t waited = mono_us() - t0;
        // Less than one tick left counts as elapsed, which also keeps `period - waited` from
        // wrapping. With a period of 20,000 and a tick of 1,000, the wait ends once more than
        // 19,000 have passed.
        if (waited + tick_us() > period) break;
        s->t.awake = 0;
        norwyn_condvar_timedwait(&s->t.cv, &s->t.lock, period - waited);
        s->t.awake = 1;
      }
      norwyn_spin_unlock(&s->t.lock);
    }
    if (stopping(s)) break;
    qor_scan_selector_pass(sc, wall(sc));
  }
  mark_exited(s);
  return 0;
}

}  // namespace

void qor_scan_selector_pass(struct qor_scanner *sc, uint64_t now) {
  qor_gc *gc = sc->gc;
  qor_log_lebs *l = &sc->log->lebs;
  if (sc->io.lebmap_refresh) sc->io.lebmap_refresh(sc->io.ctx);
  qor_scan_count(&sc->stats.selector_passes, 1);
  if (qor_gc_scanner_enabled(gc)) {
    // The bound on span protects slot_time and interval, which have span entries.
    for (uint32_t i = l->first_eb; i < uint32_t(l->first_eb) + l->eb_count && i < sc->span; i++) {
      const uint16_t eb = uint16_t(i);
      const qor_leb_record *r = &l->lebs[eb];
      if (__atomic_load_n(&r->proc_state, __ATOMIC_ACQUIRE) != QOR_LEB_PROC_NORMAL) continue;
      if (qor_gc_eb_status(gc, eb) != 0) continue;
      const uint32_t func = __atomic_load_n(&r->func_state, __ATOMIC_ACQUIRE);
      if (func != QOR_LEB_FUNC_WRITING && func != QOR_LEB_FUNC_CLOSED) continue;
      const uint64_t slot = __atomic_load_n(&sc->slot_time[eb], __ATOMIC_RELAXED);
      const uint32_t own = __atomic_load_n(&sc->interval[eb], __ATOMIC_RELAXED);
      if (qor_scan_eb_due(slot, own, now)) (void)qor_leb_request_scan(gc, eb, 0);
    }
  }
  // Outside the enabled test, so work that is already queued still gets the scanner woken when no
  // new requests are made.
  if (qor_gc_has_scan_work(gc)) qor_scanner_wake(gc);
}

int qor_scan_selector_start(struct qor_gc *gc) {
  if (!gc || !gc->lock_live) return -EINVAL;
  qor_scanner *sc = qor_scanner_of(gc);
  if (!sc) return -EINVAL;
  if (sc->selector) return -EBUSY;
  auto *s = static_cast<qor_scan_selector *>(kqor_malloc(sizeof(qor_scan_selector)));
  if (!s) {
    kqor_print(KQOR_ERR_PREFIX "%s ERROR: Unable to alloc memory for scan selector, thread exiting.\n",
               kqor_dev_name(gc->log->bus_name));
    return -ENOMEM;
  }
  std::memset(s, 0, sizeof(*s));
  s->sc = sc;
  norwyn_init_spin(&s->t.lock, "qor_ssel");
  norwyn_condvar_init(&s->t.cv, "qor_ssel_cv");
  s->t.awake = 1;
  s->t.threaded = 1;
  // Published before the thread exists and withdrawn if creation fails, so a selector without a
  // thread is not left behind.
  sc->selector = s;
  const int rc = norwyn_create_kthread(selector_thread, s, -1, "%s-sselect", kqor_dev_name(gc->log->bus_name));
  if (rc) {
    sc->selector = nullptr;
    free_selector(s);
  }
  return rc;
}

int qor_scan_selector_stop(struct qor_gc *gc) {
  qor_scanner *sc = gc ? qor_scanner_of(gc) : nullptr;
  if (!sc || !sc->selector) return 0;
  qor_scan_selector *s = sc->selector;
  // On a timeout the thread may still use the selector, so it stays allocated and attached, and a
  // later stop can try again.
  if (qor_scan_thread_stop(&s->t, sc->io.stop_wait_us)) return -ETIMEDOUT;
  sc->selector = nullptr;
  free_selector(s);
  return 0;
}

void qor_scan_selector_wake(struct qor_gc *gc) {
  qor_scanner *sc = gc ? qor_scanner_of(gc) : nullptr;
  if (!sc || !sc->selector) return;
  qor_scan_selector *s = sc->selector;
  norwyn_spin_lock(&s->t.lock);
  if (!s->t.awake) norwyn_condvar_broadcast(&s->t.cv);
  norwyn_spin_unlock(&s->t.lock);
}
