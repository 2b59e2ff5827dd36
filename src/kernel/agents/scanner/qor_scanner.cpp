// The scanner thread and its read passes; see qor_scanner.h.
#include "kernel/agents/scanner/qor_scanner.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/log/object/qor_log_state.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Runs the scanner thread, which takes queued LEBs from the gc, reads them plane by plane into
// sc->pass and decides whether each is tuned, groomed or released. With the queue empty it sweeps
// for suspect pads. The steps of a scan share sc->pass, so their order matters: tuning replaces it
// and the marking assessment alters it. Install publishes the scanner under the gc lock, and stop
// ends the selector first, withdraws the scanner, then waits for the thread. The scanner is freed
// by the stopper, or by the thread itself if the stopper gave up waiting.
uint64_t mono_us() { return norwyn_getmicrotime(); }
uint64_t tick_us() { return uint64_t(norwyn_hztousec(1)); }

uint64_t wall(const qor_scanner *sc) { return sc->io.now ? sc->io.now(sc->io.ctx) : kqor_get_seconds(); }

// Null when the log has no rows or the EB is outside them; callers treat that as an EB with
// nothing recorded.
qor_eb_row *row(qor_scanner *sc, uint16_t eb) {
  qor_log_lebs *l = &sc->log->lebs;
  return l->rows && eb < l->eb_span ? &l->rows[eb] : nullptr;
}

// The EB's row records a failed chip.
bool row_has_failure(qor_scanner *sc, uint16_t eb) {
  const qor_eb_row *r = row(sc, eb);
  if (!r) return false;
  for (uint32_t w = 0; w < sizeof(r->failed_chips) / sizeof(r->failed_chips[0]); w++)
    if (__atomic_load_n(&r->failed_chips[w], __ATOMIC_RELAXED)) return true;
  return false;
}

// Atomic, so a change to another flag of the same row at the same moment is not lost.
void row_clear(qor_scanner *sc, uint16_t eb, uint32_t bit) {
  if (qor_eb_row *r = row(sc, eb)) __atomic_fetch_and(&r->flags, ~bit, __ATOMIC_ACQ_REL);
}

void mark_chip(qor_scanner *sc, uint16_t eb, uint32_t chip, uint8_t level) {
  if (sc->io.mark_chip && chip < QOR_SCAN_MAX_CHIPS) sc->io.mark_chip(sc->io.ctx, eb, chip, level);
}

// The header pad of `bank` failed in every plane of the EB.
void mark_header_pad(qor_scanner *sc, uint16_t eb, uint32_t bank) {
  const uint32_t planes = sc->io.planes ? sc->io.planes : 1;
  for (uint32_t pl = 0; pl < planes; pl++)
    mark_chip(sc, eb, (bank * planes + pl) * sc->io.pads + sc->io.header_pad, QOR_SCAN_CHIP_FAILED);
  qor_scan_count(&sc->stats.header_pads, 1);
}

// ---- the assessment's view of this scanner ----
void assess_mark(void *ctx, uint16_t eb, uint32_t chip) {
  mark_chip(static_cast<qor_scanner *>(ctx), eb, chip, QOR_SCAN_CHIP_DEGRADED);
}
void assess_set_action(void *ctx, uint16_t eb) {
  auto *sc = static_cast<qor_scanner *>(ctx);
  if (qor_eb_row *r = row(sc, eb)) __atomic_fetch_or(&r->flags, QOR_EB_ROW_NEEDS_ACTION, __ATOMIC_ACQ_REL);
}
// An interval of 0 leaves the EB to the daily rule in qor_scan_eb_due.
void assess_clear_interval(void *ctx, uint16_t eb) {
  auto *sc = static_cast<qor_scanner *>(ctx);
  if (eb < sc->span) __atomic_store_n(&sc->interval[eb], 0u, __ATOMIC_RELAXED);
}

// Judges whatever sc->pass holds at the moment. With test_only 0 it also zeroes the bits of the
// chips it marks, so a later call on the same pass sees fewer chips.
int assess(qor_scanner *sc, uint16_t eb, uint64_t now, int test_only) {
  qor_scan_assess_ops o{};
  o.ctx = sc;
  o.banks = sc->io.banks;
  o.planes = sc->io.planes;
  o.pads = sc->io.pads;
  o.rate_threshold[0] = sc->io.rate_threshold[0];
  o.rate_threshold[1] = sc->io.rate_threshold[1];
  o.mark_degraded = assess_mark;
  o.set_action = assess_set_action;
  o.clear_interval = assess_clear_interval;
  const qor_eb_row *r = row(sc, eb);
  // Signed, so a time stamp later than `now` gives a negative age, which counts as inside the
  // window. Without a row the age is 0, also inside it.
  const int64_t age = r ? int64_t(now) - int64_t(r->time_stamp) : 0;
  return qor_eb_scan_assess_error_rates(&o, eb, &sc->pass, age, QOR_SCAN_DAY, test_only);
}

void thread_init(qor_scan_thread *t, const char *lock, const char *cv) {
  norwyn_init_spin(&t->lock, lock);
  norwyn_condvar_init(&t->cv, cv);
  t->awake = 1;
}

void thread_fini(qor_scan_thread *t) {
  norwyn_condvar_destroy(&t->cv);
  norwyn_destroy_spin(&t->lock);
}

// Multiplied in 64 bits and capped, because the result bounds loops over arrays indexed by chip.
uint32_t chips(const qor_scanner *sc) {
  const uint64_t n = uint64_t(sc->io.banks) * sc->io.planes * sc->io.pads;
  return n > QOR_SCAN_MAX_CHIPS ? QOR_SCAN_MAX_CHIPS : uint32_t(n);
}

// Sizes passed to kqor_free come from span, so span must equal the allocated count by now.
// `release` stays false when an install or start fails, which leaves ctx with the caller.
void free_scanner(qor_scanner *sc, bool release = false) {
  // The callback and its ctx are copied out first because sc is gone by the time they are used.
  void (*rel)(void *) = release ? sc->io.release : nullptr;
  void *ctx = sc->io.ctx;
  if (sc->slot_time) kqor_free(sc->slot_time, sizeof(uint64_t) * sc->span);
  if (sc->interval) kqor_free(sc->interval, sizeof(uint32_t) * sc->span);
  thread_fini(&sc->t);
  kqor_free(sc, sizeof(*sc));
  // Last: the release tells the owner of ctx that nothing uses it any more.
  if (rel) rel(ctx);
}

// Reads every plane of bank `bank`'s first page of the EB (page index
// `bank`), plainly or restricted to the bank's good pads: 1 when a plane
// read uncorrectable, 0 when all read, or the first other error (-EINTR at
// the stop bit).
int bank_page_check(qor_scanner *sc, uint16_t eb, uint32_t bank, bool good_pads) {
  // An EB with too few pages has no first page for this bank, which counts as a good read.
  if (bank >= sc->io.pages) return 0;
  // A separate block keeps these reads out of sc->pass, which still describes the full scan.
  qor_scan_stats *scratch = static_cast<qor_scan_stats *>(kqor_malloc(sizeof(qor_scan_stats)));
  if (!scratch) return -ENOMEM;
  int result = 0;
  for (uint32_t pl = 0; pl < sc->io.planes; pl++) {
    if (qor_scanner_stopping(sc)) {
      result = -EINTR;
      break;
    }
    std::memset(scratch, 0, sizeof(*scratch));
    const int rc = good_pads ? sc->io.read_plane_good_pads(sc->io.ctx, eb, bank, pl, scratch)
                             : sc->io.read_plane(sc->io.ctx, eb, bank, pl, nullptr, scratch);
    qor_scan_count(&sc->stats.page_reads, 1);
    if (rc == QOR_SCAN_UNCORRECTABLE) {
      result = 1;
      break;
    }
    if (rc) {
      result = rc;
      break;
    }
  }
  kqor_free(scratch, sizeof(*scratch));
  return result;
}

// After a pass without uncorrectable reads: each bank's first page once
// more. A bank that reads uncorrectable gets its header pad marked failed;
// true then (the LEB is groomed).
bool header_pages_fail(qor_scanner *sc, uint16_t eb) {
  for (uint32_t b = 0; b < sc->io.banks; b++) {
    const int rc = bank_page_check(sc, eb, b, false);
    if (rc == 1) {
      mark_header_pad(sc, eb, b);
      return true;
    }
    // Another error, such as a failed allocation or the stop bit, is no evidence against the pad,
    // so it asks for no groom.
    if (rc) return false;
  }
  return false;
}

// Adds the pass's errors of every die to its count; a die that reaches the
// die error limit is marked degraded in every EB of the pipeline, once.
void die_limit(qor_scanner *sc) {
  if (!sc->io.die_error_limit) return;
  const uint32_t n = chips(sc);
  uint32_t *errors = sc->die_scratch[0], *worn = sc->die_scratch[1];
  // The marking assessment clears a chip's bits but not its err_sum, so errors of chips just
  // marked still count towards their die.
  for (uint32_t c = 0; c < n; c++) errors[c] = sc->pass.chip[c].err_sum;
  const uint32_t k = qor_scan_die_limit(sc->die_accum, sc->die_worn, errors, n, sc->io.die_error_limit, worn);
  for (uint32_t i = 0; i < k; i++) {
    kqor_print(KQOR_INFO_PREFIX "%s: die %u reached the die error limit (%u bit errors): marked in every EB\n",
               kqor_dev_name(sc->log->bus_name), worn[i], sc->io.die_error_limit);
    for (uint32_t eb = 0; eb < sc->span; eb++) mark_chip(sc, uint16_t(eb), worn[i], QOR_SCAN_CHIP_DEGRADED);
    qor_scan_count(&sc->stats.dies_worn, 1);
  }
}

// The retention test of a CLOSED LEB whose scan began at wall-clock `start`:
// true when it may stay.
bool retention_ok(qor_scanner *sc, uint16_t eb, uint64_t start) {
  const qor_eb_row *r = row(sc, eb);
  if (!r) return true;
  const int64_t age = int64_t(start) - int64_t(r->time_stamp);
  const uint64_t interval =
      sc->io.retention_interval ? sc->io.retention_interval(sc->io.ctx, r->erase_count) : QOR_SCAN_RETENTION_DEFAULT;
  // A negative age is scaled as if it were 0 to avoid a wrapped unsigned value; the signed age
  // passed on below still fails the test.
  const uint64_t next_day = age < 0 ? QOR_SCAN_DAY : uint64_t(age) + QOR_SCAN_DAY;
  const uint64_t scaled = sc->io.scaled_age ? sc->io.scaled_age(sc->io.ctx, next_day) : next_day;
  // The worst bank decides: one counter above the limit is enough to fail, however low the others
  // are.
  uint32_t worst = 0;
  for (uint32_t i = 0; i < 8; i++)
    if (r->counters[i] > worst) worst = r->counters[i];
  return qor_scan_retention_ok(interval, scaled, age, worst, sc->io.retention_error_limit);
}

// Takes one LEB through the whole decision: scan, tuning if the pass looks suspect, marking
// assessment, header page check, then groom or release. The stop bit is tested after each long
// step, and a stop skips the remaining decisions because the pass may be incomplete.
void scan_leb(qor_scanner *sc, uint16_t eb) {
  qor_gc *gc = sc->gc;
  const uint64_t t0 = mono_us();
  const uint64_t start = wall(sc);
  // Cleared before the reads so that the flag, if set afterwards, comes from this scan and not
  // from an earlier one.
  row_clear(sc, eb, QOR_EB_ROW_NEEDS_ACTION);
  __atomic_store_n(&sc->active_eb, eb, __ATOMIC_RELEASE);
  // Moves the slot time to the latest slot not after `start`, so the selector does not find the EB
  // due again for the slot being served.
  qor_scan_schedule_eb(sc, eb, start);
  (void)qor_scanner_scan_eb(sc, eb, nullptr);
  if (qor_scanner_stopping(sc)) goto stopped;
  if (sc->io.eq_refresh) {
    // Half the correction threshold already counts: with a threshold of 60, a largest correction
    // of 30 starts the tuning. The assessment runs with test_only so that it marks nothing before
    // the tuning has had its chance.
    const bool suspect = sc->pass.uncorrectable ||
                         (sc->io.correction_threshold && sc->pass.max_correction >= sc->io.correction_threshold / 2) ||
                         assess(sc, eb, start, 1);
    if (suspect) {
      qor_scan_eq base{};
      qor_scan_count(&sc->stats.tunings, 1);
      // The tuning leaves its own last pass in sc->pass, so the assessment below judges the EB
      // with the tuned values. If the refresh fails, the first pass stands.
      if (sc->io.eq_refresh(sc->io.ctx, eb, &base) == 0) (void)qor_scanner_tune(sc, eb, &base);
      if (qor_scanner_stopping(sc)) goto stopped;
    }
  }
  qor_scan_count(&sc->stats.scan_ms, (mono_us() - t0) / 1000);
  {
    bool groom = assess(sc, eb, start, 0) != 0;
    die_limit(sc);
    bool retention = true;
    // The extra reads are made only while nothing else has condemned the LEB.
    if (!groom && !sc->pass.uncorrectable) {
      groom = header_pages_fail(sc, eb);
      if (qor_scanner_stopping(sc)) goto stopped;
    }
    if (groom) {
      qor_scan_count(&sc->stats.grooms_errors, 1);
      // A refused request leaves `retention` true, so the LEB goes on to the branch below and its
      // scan is still ended there.
      if (qor_leb_request_groom(gc, eb) == 0) retention = false;
    }
    if (retention) {
      const uint32_t func = __atomic_load_n(&sc->log->lebs.lebs[eb].func_state, __ATOMIC_ACQUIRE);
      // A LEB still being written skips the retention test. If the retention groom cannot be
      // queued, the scan is ended the normal way.
      if (func == QOR_LEB_FUNC_CLOSED && !retention_ok(sc, eb, start) &&
          qor_gc_queue_groom_leb(gc, eb, QOR_GROOM_REASON_SCANNER) == 0) {
        qor_scan_count(&sc->stats.grooms_retention, 1);
      } else {
        qor_gc_scan_done(gc, eb);
      }
    }
  }
stopped:
  // A stopped scan leaves the LEB in SCAN: the gc goes with the detach.
  __atomic_store_n(&sc->active_eb, QOR_LEB_NONE, __ATOMIC_RELEASE);
}

// One step of the wait for a running log. True means it runs; false with *end set means give up;
// false alone means a timed wait has passed and the caller should ask again.
bool log_runs(qor_scanner *sc, qor_scan_thread *t, bool *end) {
  const int32_t st = qor_log_state_of(sc->log);
  if (st == QOR_LOG_RUNNING) return true;
  if (st == QOR_LOG_AGENTS_QUIESCING || st == QOR_LOG_UNRECOVERABLE_ERROR || st == QOR_LOG_AGENTS_STOPPED ||
      (__atomic_load_n(&t->control, __ATOMIC_ACQUIRE) & QOR_SCAN_STOP)) {
    *end = true;
    return false;
  }
  norwyn_spin_lock(&t->lock);
  // Tested again under the lock that the stopper holds while it sets the bit, so its broadcast
  // cannot slip in before the sleep.
  if (!(__atomic_load_n(&t->control, __ATOMIC_ACQUIRE) & QOR_SCAN_STOP)) norwyn_condvar_timedwait(&t->cv, &t->lock, 10000);
  norwyn_spin_unlock(&t->lock);
  return false;
}

int scanner_thread(void *arg) {
  auto *sc = static_cast<qor_scanner *>(arg);
  bool end = false;
  // The body is empty because log_runs does the sleeping.
  while (!log_runs(sc, &sc->t, &end) && !end) {
  }
  uint64_t period = QOR_SCAN_PERIOD_US;
  while (!end && !qor_scanner_stopping(sc)) {
    const uint64_t t0 = mono_us();
    norwyn_spin_lock(&sc->t.lock);
    for (;;) {
      // Queued work ends the wait at once. The test is repeated under the lock before each sleep,
      // which is what lets qor_scanner_wake skip the broadcast for a thread that is awake.
      if (qor_scanner_stopping(sc) || qor_gc_has_scan_work(sc->gc)) break;
      const uint64_t waited = mono_us() - t0;
      // `waited > 0` forces at least one sleep attempt when the period is shorter than a tick, so
      // a short remainder does not turn into a loop without sleep. The test also keeps `period -
      // waited` from wrapping.
      if (waited + tick_us() > period && waited > 0) break;
      sc->t.awake = 0;
      const int woke = norwyn_condvar_timedwait(&sc->t.cv, &sc->t.lock, period - waited);
      sc->t.awake = 1;
      if (!woke) break;
    }
    norwyn_spin_unlock(&sc->t.lock);
    if (qor_scanner_stopping(sc)) break;
    qor_scanner_run_queue(sc);
    const uint64_t spent = mono_us() - t0;
    // `spent` covers both wait and work, so the next wait makes up the rest of the period. If work
    // arrived early and the round took 30% of the period, the next wait is the other 70%; a round
    // that took a full period or longer starts a new one.
    period = spent < QOR_SCAN_PERIOD_US ? QOR_SCAN_PERIOD_US - spent : QOR_SCAN_PERIOD_US;
  }
  norwyn_spin_lock(&sc->t.lock);
  sc->t.awake = 0;
  __atomic_fetch_or(&sc->t.control, QOR_SCAN_EXITED, __ATOMIC_ACQ_REL);
  // Read under the lock in the same section that sets the exited bit. The stopper sets `abandoned`
  // under this lock only if it does not see that bit, so exactly one side frees the scanner.
  const bool abandoned = sc->t.abandoned != 0;
  norwyn_condvar_broadcast(&sc->t.cv);
  norwyn_spin_unlock(&sc->t.lock);
  // Abandoned by a stop that could not wait: this thread is the last owner.
  if (abandoned) free_scanner(sc, true);
  return 0;
}

}  // namespace

// Charges one read of one chip. Here the pass totals add the square of that chip's errors, while
// qor_scan_stats_tally squares the sum over all pads of a read. A chip out of range is dropped
// from the totals too.
void qor_scan_stats_charge(struct qor_scan_stats *st, uint32_t chip, uint32_t bits, uint32_t errors) {
  if (chip >= QOR_SCAN_MAX_CHIPS) return;
  qor_scan_chip_stats *c = &st->chip[chip];
  c->bits += bits;
  c->err_sum += errors;
  c->err_sq += errors * errors;
  c->reads++;
  st->bits += bits;
  st->err_total += errors;
  st->err_sq_total += errors * errors;
  if (errors > st->max_correction) st->max_correction = errors;
}

// Charges one read that spans several pads. Each chip gets its own square, but the pass gets the
// square of the whole read: errors 1, 2 and 3 add 6 to err_total and 36 to err_sq_total, not 14.
// Pads past the chip table are left out.
void qor_scan_stats_tally(struct qor_scan_stats *st, uint32_t first_chip, uint32_t pads, uint32_t bits,
                          const uint32_t *errors, uint32_t largest) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < pads && first_chip + i < QOR_SCAN_MAX_CHIPS; i++) {
    qor_scan_chip_stats *c = &st->chip[first_chip + i];
    c->bits += bits;
    c->err_sum += errors[i];
    c->err_sq += errors[i] * errors[i];
    c->reads++;
    st->bits += bits;
    total += errors[i];
  }
  st->err_total += total;
  st->err_sq_total += total * total;
  st->reads++;
  if (largest > st->max_correction) st->max_correction = largest;
}

// The acquire load pairs with the release in qor_scan_thread_stop, which sets the bit.
bool qor_scanner_stopping(const struct qor_scanner *sc) {
  return (__atomic_load_n(&sc->t.control, __ATOMIC_ACQUIRE) & QOR_SCAN_STOP) != 0;
}

void qor_scan_schedule_eb(struct qor_scanner *sc, uint16_t eb, uint64_t now) {
  if (eb < sc->span) __atomic_store_n(&sc->slot_time[eb], qor_scan_slot_time(eb, sc->span, now), __ATOMIC_RELAXED);
}

// Fills sc->pass from zero, so the previous pass is lost unless the caller copied it. Any nonzero
// result ends the pass, and the statistics then cover just the pages read up to there.
int qor_scanner_scan_eb(struct qor_scanner *sc, uint16_t eb, const struct qor_scan_eq *eq) {
  std::memset(&sc->pass, 0, sizeof(sc->pass));
  const uint32_t banks = sc->io.banks ? sc->io.banks : 1;
  // A page limit for the EB, where the op is given, replaces the full page count, so a partly
  // written EB can be scanned up to its limit.
  const uint32_t limit = sc->io.page_limit ? sc->io.page_limit(sc->io.ctx, eb) : sc->io.pages;
  int rc = 0;
  for (uint32_t page = 0; page < limit && rc == 0; page++) {
    (void)banks;
    for (uint32_t pl = 0; pl < sc->io.planes; pl++) {
      if (qor_scanner_stopping(sc)) {
        rc = -EINTR;
        break;
      }
      // Tested before each read because the LEB can leave the SCAN state while the pass runs; its
      // pages are then no longer the scanner's to judge.
      if (qor_leb_proc_of(sc->gc, eb) != QOR_LEB_PROC_SCAN) {
        rc = -EAGAIN;
        break;
      }
      rc = sc->io.read_plane(sc->io.ctx, eb, page, pl, eq, &sc->pass);
      qor_scan_count(&sc->stats.page_reads, 1);
      if (rc == QOR_SCAN_UNCORRECTABLE) sc->pass.uncorrectable++;
      if (rc) break;
    }
  }
  // Charged for partial passes as well, and for each tuning pass: an EB that is tuned in 5 passes
  // adds 5 to ebs_scanned on top of its first scan.
  qor_scan_count(&sc->stats.bits, sc->pass.bits);
  qor_scan_count(&sc->stats.errors, sc->pass.err_total);
  qor_scan_count(&sc->stats.uncorrectable, sc->pass.uncorrectable);
  const uint32_t n = chips(sc);
  for (uint32_t c = 0; c < n; c++) {
    qor_scan_count(&sc->stats.die_bits[c], sc->pass.chip[c].bits);
    qor_scan_count(&sc->stats.die_errors[c], sc->pass.chip[c].err_sum);
  }
  qor_scan_count(&sc->stats.ebs_scanned, 1);
  return rc;
}

// Drains the queue before sweeping, so requested scans come ahead of the suspect pad check. A stop
// between two LEBs leaves the rest queued.
void qor_scanner_run_queue(struct qor_scanner *sc) {
  while (!qor_scanner_stopping(sc)) {
    const uint16_t eb = qor_gc_take_scan_leb(sc->gc);
    if (eb == QOR_LEB_NONE) break;
    scan_leb(sc, eb);
  }
  if (!qor_scanner_stopping(sc)) (void)qor_scanner_sweep(sc);
}

uint32_t qor_scanner_sweep(struct qor_scanner *sc) {
  if (!sc->io.take_pad_counters) return 0;
  const uint32_t banks = sc->io.banks < QOR_SCAN_MAX_BANKS ? sc->io.banks : QOR_SCAN_MAX_BANKS;
  uint8_t counts[QOR_SCAN_MAX_BANKS][QOR_SCAN_PADS] = {};
  sc->io.take_pad_counters(sc->io.ctx, counts);
  // Resets all entries, since the sweep below writes only those of the banks in use and old
  // suspects must not linger.
  for (int &p : sc->suspect) p = -1;
  const uint32_t n = qor_scan_sweep_suspects(counts, banks, sc->io.planes, sc->suspect);
  if (!n) return 0;
  qor_scan_count(&sc->stats.sweeps, 1);
  // Nothing returns between this call and the matching one with 0. A stop ends the loops instead,
  // so the hold is given back then too.
  if (sc->io.map_hold) sc->io.map_hold(sc->io.ctx, 1);
  const qor_log_lebs *l = &sc->log->lebs;
  for (uint32_t b = 0; b < banks && !qor_scanner_stopping(sc); b++) {
    if (sc->suspect[b] < 0) continue;
    kqor_print(KQOR_INFO_PREFIX "%s: bank %u pad %d is suspect: checking its EBs\n", kqor_dev_name(sc->log->bus_name),
               b, sc->suspect[b]);
    for (uint32_t i = 0; i < l->eb_count && !qor_scanner_stopping(sc); i++) {
      const uint16_t eb = uint16_t(l->first_eb + i);
      if (eb >= l->eb_span) break;
      const uint32_t func = __atomic_load_n(&l->lebs[eb].func_state, __ATOMIC_ACQUIRE);
      if (func == QOR_LEB_FUNC_ERASED) {
        // An erased EB has no pages to check, so it is flagged for action instead.
        if (qor_eb_row *r = row(sc, eb)) __atomic_fetch_or(&r->flags, QOR_EB_ROW_NEEDS_ACTION, __ATOMIC_ACQ_REL);
        continue;
      }
      if (func != QOR_LEB_FUNC_WRITING && func != QOR_LEB_FUNC_CLOSED) continue;
      int rc = bank_page_check(sc, eb, b, false);
      // The second read, restricted to good pads, is made only if the plain one succeeded, the
      // suspect is the header pad and the row records no failed chip yet. An uncorrectable result
      // from either read fails the header pad; other errors mark nothing.
      if (rc == 0 && sc->io.read_plane_good_pads && uint32_t(sc->suspect[b]) == sc->io.header_pad &&
          !row_has_failure(sc, eb))
        rc = bank_page_check(sc, eb, b, true);
      if (rc == 1) mark_header_pad(sc, eb, b);
    }
    // The marks of this bank's EBs are not evidence for the next bank.
    sc->io.take_pad_counters(sc->io.ctx, counts);
  }
  if (sc->io.map_hold) sc->io.map_hold(sc->io.ctx, 0);
  return n;
}

int qor_scanner_install(struct qor_gc *gc, const struct qor_scan_io *io, struct qor_scanner **out) {
  // read_plane is the one op required here; the optional ones are tested for null where they are
  // used.
  if (!gc || !gc->lock_live || !io || !io->read_plane) return -EINVAL;
  auto *sc = static_cast<qor_scanner *>(kqor_malloc(sizeof(qor_scanner)));
  if (!sc) {
    kqor_print(KQOR_ERR_PREFIX "%s ERROR: Unable to alloc memory for scanner, thread exiting.\n",
               kqor_dev_name(gc->log->bus_name));
    return -ENOMEM;
  }
  std::memset(sc, 0, sizeof(*sc));
  sc->gc = gc;
  sc->log = gc->log;
  // A copy, so the caller's struct need not outlive this call, but what ctx points to must stay
  // valid while the scanner uses it.
  sc->io = *io;
  // Banks and pads are capped before any use because they index fixed arrays such as the suspect
  // list and the pad counters.
  if (sc->io.banks > QOR_SCAN_MAX_BANKS) sc->io.banks = QOR_SCAN_MAX_BANKS;
  if (sc->io.pads > QOR_SCAN_PADS) sc->io.pads = QOR_SCAN_PADS;
  sc->span = gc->log->lebs.eb_span;
  sc->active_eb = QOR_LEB_NONE;
  for (int &p : sc->suspect) p = -1;
  thread_init(&sc->t, "qor_scan", "qor_scan_cv");
  // At least one entry, so a log without EBs does not ask for an allocation of size 0.
  const uint32_t n = sc->span ? sc->span : 1;
  sc->slot_time = static_cast<uint64_t *>(kqor_malloc(sizeof(uint64_t) * n));
  sc->interval = static_cast<uint32_t *>(kqor_malloc(sizeof(uint32_t) * n));
  if (!sc->slot_time || !sc->interval) {
    // Set before the free so that an array which did get allocated is released with its true size.
    sc->span = n;
    free_scanner(sc);
    kqor_print(KQOR_ERR_PREFIX "%s ERROR: Unable to alloc memory for scanner, thread exiting.\n",
               kqor_dev_name(gc->log->bus_name));
    return -ENOMEM;
  }
  sc->span = n;
  std::memset(sc->slot_time, 0, sizeof(uint64_t) * n);
  std::memset(sc->interval, 0, sizeof(uint32_t) * n);
  norwyn_spin_lock(&gc->lock);
  // Tested and set under one hold of the gc lock, so of two installs at the same time one wins and
  // the other frees its own scanner.
  if (gc->scanner) {
    norwyn_spin_unlock(&gc->lock);
    free_scanner(sc);
    return -EBUSY;
  }
  gc->scanner = sc;
  norwyn_spin_unlock(&gc->lock);
  if (out) *out = sc;
  return 0;
}

int qor_scanner_start(struct qor_gc *gc, const struct qor_scan_io *io) {
  qor_scanner *sc = nullptr;
  int rc = qor_scanner_install(gc, io, &sc);
  if (rc) return rc;
  // Set before the thread is created: a stop that found it 0 would return without waiting for the
  // thread.
  sc->t.threaded = 1;
  rc = norwyn_create_kthread(scanner_thread, sc, -1, "%s-scan", kqor_dev_name(gc->log->bus_name));
  if (rc) {
    // The scanner is already published at this point, so it is withdrawn under the lock before it
    // is freed.
    norwyn_spin_lock(&gc->lock);
    gc->scanner = nullptr;
    norwyn_spin_unlock(&gc->lock);
    free_scanner(sc);
  }
  return rc;
}

// Asks a thread to stop and waits for its exited bit, at most the stop
// wait. 0, or -ETIMEDOUT when the thread is still inside.
int qor_scan_thread_stop(struct qor_scan_thread *t, uint64_t wait_us) {
  // 0 selects the default wait; it does not mean "do not wait".
  if (!wait_us) wait_us = QOR_SCAN_STOP_WAIT_US;
  norwyn_spin_lock(&t->lock);
  __atomic_fetch_or(&t->control, QOR_SCAN_STOP, __ATOMIC_ACQ_REL);
  // Without a thread nobody would ever set the exited bit, so waiting for it would only run into
  // the timeout.
  if (!t->threaded) {
    norwyn_spin_unlock(&t->lock);
    return 0;
  }
  norwyn_condvar_broadcast(&t->cv);
  const uint64_t t0 = mono_us();
  while (!(__atomic_load_n(&t->control, __ATOMIC_ACQUIRE) & QOR_SCAN_EXITED)) {
    const uint64_t waited = mono_us() - t0;
    if (waited >= wait_us) break;
    // Sleeps in slices of at most 100,000 and never beyond the deadline: a wait of 250,000 is cut
    // into 100,000, 100,000 and 50,000 if no wake-up comes earlier.
    norwyn_condvar_timedwait(&t->cv, &t->lock, wait_us - waited < 100000 ? wait_us - waited : 100000);
  }
  const bool exited = (__atomic_load_n(&t->control, __ATOMIC_ACQUIRE) & QOR_SCAN_EXITED) != 0;
  // Hands ownership to the thread, under the lock so that it cannot set its exited bit between the
  // test and this store. Whoever gets -ETIMEDOUT must not free what the thread uses.
  if (!exited) t->abandoned = 1;
  norwyn_spin_unlock(&t->lock);
  return exited ? 0 : -ETIMEDOUT;
}

// The order matters. The selector goes first because its passes use the scanner; the scanner is
// then withdrawn under the gc lock so that a wake can no longer find it; its own thread is stopped
// last, and only then is the memory freed.
int qor_scanner_stop(struct qor_gc *gc) {
  if (!gc || !gc->lock_live) return 0;
  qor_scanner *sc = qor_scanner_of(gc);
  if (!sc) return 0;
  const int sel = qor_scan_selector_stop(gc);
  norwyn_spin_lock(&gc->lock);
  gc->scanner = nullptr;
  norwyn_spin_unlock(&gc->lock);
  if (sel) {
    // The selector still reads the scanner: both stay.
    kqor_print(KQOR_ERR_PREFIX "%s: scan selector did not stop in time\n", kqor_dev_name(gc->log->bus_name));
    return -ETIMEDOUT;
  }
  if (qor_scan_thread_stop(&sc->t, sc->io.stop_wait_us)) {
    // The thread frees the scanner when its read comes back.
    kqor_print(KQOR_ERR_PREFIX "%s: scanner did not stop in time\n", kqor_dev_name(gc->log->bus_name));
    return -ETIMEDOUT;
  }
  free_scanner(sc, true);
  return 0;
}

void qor_scanner_wake(struct qor_gc *gc) {
  if (!gc || !gc->lock_live) return;
  // Under "qor_ggc": a stop takes the scanner out under it before freeing.
  norwyn_spin_lock(&gc->lock);
  if (qor_scanner *sc = qor_scanner_of(gc)) {
    norwyn_spin_lock(&sc->t.lock);
    // `awake` changes under this lock. A thread found awake tests the queue again before it
    // sleeps, so it needs no broadcast to notice work queued before this call.
    if (!sc->t.awake) norwyn_condvar_broadcast(&sc->t.cv);
    norwyn_spin_unlock(&sc->t.lock);
  }
  norwyn_spin_unlock(&gc->lock);
}

// Answers QOR_LEB_NONE both without a scanner and between scans. The value is a snapshot: the scan
// may end right after the load.
uint16_t qor_scanner_active_eb(const struct qor_gc *gc) {
  const qor_scanner *sc = gc ? qor_scanner_of(gc) : nullptr;
  return sc ? __atomic_load_n(&sc->active_eb, __ATOMIC_ACQUIRE) : QOR_LEB_NONE;
}
