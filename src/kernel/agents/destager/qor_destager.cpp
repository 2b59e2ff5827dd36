// The destager's control of a cache-format log; see qor_destager.h.
#include "kernel/agents/destager/qor_destager.h"

#include <cerrno>
#include <cstring>

#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/log/digest/qor_digest.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/qor_log.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// Microseconds from the ops clock, or the system's when none is given; leb_start, the pause and
// the deadline are compared with one another, so they must all come from this one clock.
uint64_t now(const qor_destager *ds) { return ds->ops.now_us ? ds->ops.now_us(ds->ops.ctx) : norwyn_getmicrotime(); }

const char *dev(const qor_destager *ds) { return kqor_dev_name(ds->log->bus_name); }

uint64_t dirty_of(const qor_destager *ds, uint16_t eb) {
  if (ds->ops.dirty_packets) return ds->ops.dirty_packets(ds->ops.ctx, eb);
  return qor_destager_dirty_packets(&ds->log->lebs, eb);
}

// Drops the job (the caller holds "qor_dstg") and tells the product.
void drop_job(qor_destager *ds) {
  qor_destage_job *job = ds->job;
  ds->job = nullptr;
  // The pause belongs to the job that earned it: its flag, deadline and delay go together, so a
  // job installed next starts without waiting out the old one's pacing.
  ds->blocking |= QOR_DSTG_BLOCK_NO_JOB;
  ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_PAUSE);
  ds->deadline = 0;
  ds->pending_delay = 0;
  // Called with "qor_dstg" still held by the caller, after ds->job is cleared; callers do not
  // touch the job again after this.
  if (job) qor_ambryl_job_finished(job);
}

struct clean_ctx {
  qor_destager *ds;
  int error;
};

// Clears `n` packets from position `pos` of `eb`, going on in the next EBs
// of the log order; bounded by the log's LEB count.
int clear_run(qor_destager *ds, uint16_t eb, uint32_t pos, uint64_t n) {
  qor_log_lebs *l = &ds->log->lebs;
  for (uint32_t hops = 0; n > 0; hops++) {
    if (hops > l->leb_count || !qor_log_in_range(l, eb)) {
      kqor_print(KQOR_ERR_PREFIX "%s: failed to get end packet for enumeration range\n", dev(ds));
      return -1;
    }
    const uint32_t units = qor_log_eb_data_units(l, eb);
    // A position at or past the data units counts nothing off `n`; the whole remainder moves to
    // the start of the next EB.
    if (pos >= units) {
      eb = qor_log_next_eb(l, eb);
      pos = 0;
      continue;
    }
    // With 100 data units, pos 90 and n 25, this pass takes packets 90 to 99 and the next EB gives
    // 15 from position 0.
    const uint32_t here = n < units - pos ? uint32_t(n) : units - pos;
    if (ds->ops.clear_dirty) {
      const int rc = ds->ops.clear_dirty(ds->ops.ctx, eb, pos, here);
      if (rc) return rc;
    }
    n -= here;
    pos = 0;
    // Steps on only while packets remain, so a run ending exactly at the last EB's end does not
    // need a successor.
    if (n) eb = qor_log_next_eb(l, eb);
  }
  return 0;
}

int on_data(uint64_t, uint64_t length, void *context, uint64_t addr, qor_lrbtree_extent *) {
  auto *c = static_cast<clean_ctx *>(context);
  qor_destager *ds = c->ds;
  norwyn_spin_lock(&ds->lock);
  const qor_destage_job *job = ds->job;
  const bool full = job && job->count >= job->limit;
  norwyn_spin_unlock(&ds->lock);
  if (full) return -EAGAIN;
  qor_log_lebs *l = &ds->log->lebs;
  // A mapped address is 16 + eb * stride + pos. With 1023 units per EB the stride is 1024, so
  // address 3093 less 16 is 3077, which gives EB 3, packet 5.
  const uint64_t stride = uint64_t(l->layout.units_per_eb) + 1;
  if (addr < 16) return 0;  // unmapped
  const uint64_t eb = (addr - 16) / stride;
  const uint32_t pos = uint32_t((addr - 16) % stride);
  // The span is tested on the 64-bit quotient first, so the cast and the table index below work on
  // a number inside the table.
  if (eb >= l->eb_span || !qor_log_in_range(l, uint32_t(eb))) {
    kqor_print(KQOR_ERR_PREFIX "%s: enumeratin range points to an erase block outside of log: %d\n", dev(ds), int(eb));
    return -1;
  }
  if (__atomic_load_n(&l->lebs[eb].proc_state, __ATOMIC_ACQUIRE) == QOR_LEB_PROC_DATA_INTEGRITY_FAIL) return -EIO;
  return clear_run(ds, uint16_t(eb), pos, length);
}

// The groomer's LEB, with its sequence number: once the LEB is reclaimed
// and written again it is no longer passed over.
void record_claim(qor_destager *ds, uint16_t leb) {
  qor_log_lebs *l = &ds->log->lebs;
  ds->groomer_leb = leb;
  ds->groomer_seq = l->lebs && leb < l->eb_span ? __atomic_load_n(&l->lebs[leb].sequence, __ATOMIC_RELAXED) : 0;
}

}  // namespace

// Copies the ops, so the caller's struct may go away, but keeps the log by pointer. Null ops leave
// every hook null, which selects the fallbacks. The LEB fields need QOR_LEB_NONE set explicitly,
// because the zero left by memset does not mean none.
int qor_destager_init(struct qor_destager *ds, struct qor_log *log, const struct qor_destager_ops *ops) {
  std::memset(ds, 0, sizeof(*ds));
  ds->log = log;
  if (ops) ds->ops = *ops;
  norwyn_init_spin(&ds->lock, "qor_dstg");
  norwyn_condvar_init(&ds->cv, "qor_dstg_cv");
  ds->leb = QOR_LEB_NONE;
  ds->groomer_leb = QOR_LEB_NONE;
  ds->blocking = QOR_DSTG_BLOCK_NO_JOB;
  ds->sector_size = log->lebs.layout.sector_size ? log->lebs.layout.sector_size : 512;
  return 0;
}

void qor_destager_fini(struct qor_destager *ds) {
  norwyn_condvar_destroy(&ds->cv);
  norwyn_destroy_spin(&ds->lock);
}

// The job is kept by pointer, not copied: it must stay valid until the destager lets go of it, and
// its counters are written in place under "qor_dstg".
int qor_destager_install_job(struct qor_destager *ds, struct qor_destage_job *job) {
  if (!job || job->kind > 1) return -EINVAL;
  norwyn_spin_lock(&ds->lock);
  if (ds->job) {
    norwyn_spin_unlock(&ds->lock);
    return -EBUSY;
  }
  if (job->kind == 0) {
    job->lebs_finished = 0;
    job->destaged = 0;
  }
  ds->job = job;
  ds->blocking &= ~uint64_t(QOR_DSTG_BLOCK_NO_JOB);
  norwyn_condvar_broadcast(&ds->cv);
  norwyn_spin_unlock(&ds->lock);
  return 0;
}

// A new rate counts from the next finished LEB; a deadline already set stays as it is.
int qor_destager_update_job(struct qor_destager *ds, uint64_t rate, uint64_t param) {
  norwyn_spin_lock(&ds->lock);
  const bool installed = ds->job != nullptr;
  if (installed) {
    ds->job->rate = rate;
    ds->job->param = param;
  }
  norwyn_spin_unlock(&ds->lock);
  return installed ? 0 : -ENOENT;
}

uint64_t qor_destager_dirty_packets(struct qor_log_lebs *lebs, uint16_t eb) {
  // Every state with bit 0 set is dirty (writes store 7).
  if (eb == QOR_LEB_NONE) {
    norwyn_spin_lock(&lebs->cachebits);
    const uint64_t n = qor_digest_hist_sum_matching(lebs->log_hist, 1, 1);
    norwyn_spin_unlock(&lebs->cachebits);
    return n;
  }
  if (!lebs->lebs || eb >= lebs->eb_span) return 0;
  return qor_digest_hist_sum_matching(lebs->lebs[eb].hist, 1, 1);
}

int qor_destager_choose_leb(struct qor_destager *ds, uint16_t append_eb) {
  qor_log_lebs *l = &ds->log->lebs;
  (void)append_eb;
  norwyn_spin_lock(&ds->lock);
  norwyn_spin_lock(&l->lock);
  // A finished LEB stays in ds->leb, so the walk resumes there and takes it again if it still has
  // dirty packets. Only a walk from the head restarts the passed-over count.
  uint16_t eb = ds->leb;
  if (eb == QOR_LEB_NONE) {
    eb = l->leb_count ? l->head : QOR_LEB_NONE;
    ds->passed_over = 0;
  }
  uint16_t chosen = QOR_LEB_NONE;
  // A link of 0 ends the walk just as QOR_LEB_NONE does.
  for (uint32_t seen = 0; seen < l->leb_count && eb != 0 && eb != QOR_LEB_NONE && eb < l->eb_span; seen++) {
    const qor_leb_record *r = &l->lebs[eb];
    if (__atomic_load_n(&r->valid_units, __ATOMIC_RELAXED) != 0 &&
        __atomic_load_n(&r->proc_state, __ATOMIC_RELAXED) != QOR_LEB_PROC_DATA_INTEGRITY_FAIL &&
        dirty_of(ds, eb) != 0 && !(eb == ds->groomer_leb && r->sequence == ds->groomer_seq)) {
      chosen = eb;
      break;
    }
    ds->passed_over++;
    eb = r->next;
  }
  // Read while the log's lock still holds the record steady; the thread stamps it on its buffers
  // and compares it on their return to notice a LEB reused meanwhile.
  const uint64_t seq = chosen != QOR_LEB_NONE ? l->lebs[chosen].sequence : 0;
  norwyn_spin_unlock(&l->lock);
  if (chosen == QOR_LEB_NONE) {
    ds->mode = QOR_DSTG_IDLE;
    ds->leb = QOR_LEB_NONE;
    // Only the length of the pause is set here; the reading thread turns it into a deadline. If
    // the job is dropped just below, drop_job takes both flag and delay back.
    ds->blocking |= QOR_DSTG_BLOCK_PAUSE;
    ds->pending_delay = QOR_DSTG_NO_LEB_PAUSE_US;
    if (ds->job && ds->job->kind == 0 && ds->job->lebs_to_go == 0) drop_job(ds);
    norwyn_spin_unlock(&ds->lock);
    return 0;
  }
  ds->mode = QOR_DSTG_CHOSEN;
  ds->leb = chosen;
  ds->leb_seq = seq;
  ds->leb_start = now(ds);
  ds->dirty_read_leb = 0;
  norwyn_spin_unlock(&ds->lock);
  return 1;
}

// The result is the larger of the product's delay and the time left at the rate, not their sum.
// 2048 packets of 4096 bytes at 4194304 bytes per second are due after 2000000 µs; with 500000
// already spent, 1500000 remain.
uint64_t qor_destager_pause_us(uint32_t product_delay, uint64_t rate, uint64_t dirty, uint32_t sector_size,
                               uint64_t start, uint64_t now_us) {
  uint64_t pause = product_delay;
  if (!rate) return pause;
  // bytes x 1,000,000 / rate in 128 bits: a large LEB at a low rate would
  // wrap 64 bits.
  const unsigned __int128 t = (unsigned __int128)dirty * sector_size * 1000000u / rate;
  const unsigned __int128 due = t + start;
  // A LEB that already took its full time owes nothing more; returning here also keeps the
  // unsigned subtraction below from wrapping.
  if (due <= now_us) return pause;
  const unsigned __int128 left = due - now_us;
  const uint64_t t64 = left > (unsigned __int128)UINT64_MAX ? UINT64_MAX : uint64_t(left);
  return t64 > pause ? t64 : pause;
}

void qor_destager_finish_leb(struct qor_destager *ds, uint32_t dirty) {
  norwyn_spin_lock(&ds->lock);
  // Must be looked at before the mode is overwritten below. The woken claimer needs "qor_dstg" to
  // go on, so it sees the mode as FINISHED and takes the LEB.
  if (ds->mode == QOR_DSTG_GIVEN_UP) {
    ds->requests &= ~uint64_t(QOR_DSTG_REQ_GROOMER);
    norwyn_condvar_broadcast(&ds->cv);
  }
  ds->dirty_read_total += dirty;
  qor_destage_job *job = ds->job;
  if (job) {
    // Zero is not decremented, since it would wrap to QOR_DSTG_ENDLESS; a job at 1 drops to 0 here
    // and is finished below.
    if (job->lebs_to_go != 0 && job->lebs_to_go != QOR_DSTG_ENDLESS) job->lebs_to_go--;
    job->destaged += dirty;
    job->lebs_finished++;
    if (job->lebs_to_go == 0) {
      drop_job(ds);
    } else if (ds->product_delay == 0 && job->rate == 0) {
      ds->pending_delay = 0;
      ds->deadline = 0;
    } else {
      const uint64_t t = now(ds);
      const uint64_t pause = qor_destager_pause_us(ds->product_delay, job->rate, dirty, ds->sector_size, ds->leb_start, t);
      ds->pending_delay = pause;
      ds->deadline = pause > UINT64_MAX - t ? UINT64_MAX : t + pause;
    }
  }
  ds->mode = QOR_DSTG_FINISHED;
  norwyn_spin_unlock(&ds->lock);
}

int qor_destager_claim_leb(struct qor_destager *ds, uint16_t leb, int wait) {
  norwyn_spin_lock(&ds->lock);
  ds->claimers++;
  int answer = 1;
  for (;;) {
    // Relies on the enum's order: CHOSEN, READING, READ and GIVEN_UP are the modes in which the
    // destager still has a hold on its LEB.
    const bool working = ds->mode >= QOR_DSTG_CHOSEN && ds->mode <= QOR_DSTG_GIVEN_UP;
    if (!working || ds->leb != leb) {
      if (leb != QOR_LEB_NONE) record_claim(ds, leb);
      // The destager is done with this LEB but would resume its walk from it; forgetting it makes
      // the next walk start at the head.
      if (ds->leb == leb) {
        ds->mode = QOR_DSTG_IDLE;
        ds->leb = QOR_LEB_NONE;
      }
      break;
    }
    // A destager that is stopping reads nothing more: the LEB is free.
    if (ds->requests & (QOR_DSTG_REQ_STOP | QOR_DSTG_REQ_EXITED)) break;
    if (!wait) {
      answer = 0;
      break;
    }
    // Recorded before the wait, so a destager that gives the LEB up and chooses again before this
    // claimer wakes passes it over.
    record_claim(ds, leb);
    ds->requests |= QOR_DSTG_REQ_GROOMER;
    norwyn_condvar_broadcast(&ds->cv);
    // Woken by the destager's finish of the LEB; a time-out looks again.
    norwyn_condvar_timedwait(&ds->cv, &ds->lock, 100000);
  }
  ds->claimers--;
  // A stop waits for the last claimer before it frees the destager.
  if (!ds->claimers) norwyn_condvar_broadcast(&ds->cv);
  norwyn_spin_unlock(&ds->lock);
  return answer;
}

int qor_destager_clean_range(struct qor_destager *ds, struct qor_mdtree *md, const struct qor_clean_range_record *rec) {
  // A null range array is accepted only with a count of 0, which cleans nothing and answers 0.
  if (!rec || (!rec->ranges && rec->count)) return -EINVAL;
  qor_mdtree_enum_ops ops{};
  ops.on_data_range = on_data;
  clean_ctx c{ds, 0};
  int rc = 0;
  // Each range once: nothing here lowers the record's count. The map is
  // walked without "qor_dstg" (the handler takes the LEBs' bitmap locks,
  // which come before it); the handler takes it to read the job.
  for (uint32_t i = 0; i < rec->count && rc == 0; i++) {
    const qor_clean_range_entry &e = rec->ranges[i];
    if (!e.length) continue;
    rc = qor_mdtree_enumerate(md, e.start, e.length, &ops, &c, 2);
  }
  if (rc && rc != -EAGAIN) kqor_print(KQOR_ERR_PREFIX "%s: destager error %d during clean of dirty data\n", dev(ds), rc);
  // Reaching the job's limit is an early stop, not a failure, so an answer of 0 does not mean that
  // every range was cleaned.
  return rc == -EAGAIN ? 0 : rc;
}
