// The groom selector's candidate choice and the oldest-LEB pass.
#include "kernel/agents/selector/qor_gc_select.h"

#include "kernel/agents/gc/qor_gc_queue.h"
#include "kernel/agents/gc/qor_gc_water.h"
#include "kernel/port/shim/kqor_time.h"

namespace {
// The defaults are meant to lose: valid and wear start at the maximum, reclaimable at 0, and eb
// tells whether anything was found.
struct candidate {
  uint16_t eb = QOR_LEB_NONE;
  uint32_t valid = 0xFFFFFFFFu;
  uint32_t wear = 0xFFFFFFFFu;
  int64_t capacity = 0;
  int64_t reclaimable = 0;
};
} // namespace

// One walk keeps two leaders, f with the fewest valid units and r with the most reclaimable, and
// chooses between them at the end. If queueing the choice fails, the answer is 0 and the other
// leader is not tried.
uint64_t qor_gc_select_candidate(struct qor_gc *gc) {
  struct qor_log *log = gc->log;
  struct qor_log_lebs *l = &log->lebs;
  const uint32_t unit = l->layout.unit_size ? l->layout.unit_size : 1;
  // Half a page, in units, is taken off each capacity: 16384-byte pages with 512-byte units give
  // 16.
  const int64_t slack = (int64_t)(log->channel.geo.page_bytes / unit / 2);
  const uint32_t granule = qor_groom_valid_granule ? qor_groom_valid_granule : 1;
  const uint16_t destager = (l->info.cache_format && gc->ops.destager_eb) ? gc->ops.destager_eb(gc->ops.ctx) : QOR_LEB_NONE;
  candidate f, r;
  const uint32_t end = (uint32_t)l->first_eb + l->eb_count;
  // The 32-bit index lets the loop end even when the bound is 65536, where a 16-bit one would
  // wrap.
  for (uint32_t i = l->first_eb; i < end; i++) {
    const uint16_t eb = (uint16_t)i;
    struct qor_leb_record *rec = &l->lebs[eb];
    const uint32_t proc = __atomic_load_n(&rec->proc_state, __ATOMIC_ACQUIRE);
    const uint32_t valid = __atomic_load_n(&rec->valid_units, __ATOMIC_RELAXED);
    if (proc == QOR_LEB_PROC_DATA_INTEGRITY_FAIL && valid == 0) {
      qor_gc_failed_leb_emptied(gc, eb);
      continue;
    }
    if (qor_gc_eb_status(gc, eb) != 0) continue;
    if (proc != QOR_LEB_PROC_NORMAL && proc != QOR_LEB_PROC_PENDING_NORMAL_SCAN && proc != QOR_LEB_PROC_PENDING_URGENT_SCAN)
      continue;
    if (__atomic_load_n(&rec->func_state, __ATOMIC_ACQUIRE) != QOR_LEB_FUNC_CLOSED) continue;
    const int64_t capacity = (int64_t)qor_log_eb_capacity(l, eb) - slack;
    // Signed, because valid units above the reduced capacity make this negative.
    const int64_t reclaimable = capacity - (int64_t)valid;
    const uint32_t wear = l->rows ? l->rows[eb].erase_count : 0;
    if (l->info.cache_format) {
      // A cache-format LEB must offer at least a quarter of its capacity: with 1000 units, 249
      // reclaimable is skipped and 250 qualifies.
      if (eb == destager || reclaimable < capacity / 4) continue;
    } else if (reclaimable < 1) {
      continue;
    }
    // With a granule of 32, 65 and 90 valid units both fall in granule 2, so the lower erase count
    // decides.
    const uint32_t g = valid / granule, fg = f.valid / granule;
    if (g < fg || (g == fg && f.wear > wear)) f = {eb, valid, wear, capacity, reclaimable};
    if (reclaimable > r.reclaimable) r = {eb, valid, wear, capacity, reclaimable};
  }
  if (f.eb == QOR_LEB_NONE || r.eb == QOR_LEB_NONE) return 0;
  const bool fewest = f.capacity > 0 && (uint64_t)f.valid * 100 / (uint64_t)f.capacity < qor_groom_fewest_valid_pct;
  const candidate &c = fewest ? f : r;
  if (qor_gc_queue_groom_leb(gc, c.eb, QOR_GROOM_REASON_SELECTED) != 0) return 0;
  const uint32_t sector = l->layout.sector_size ? l->layout.sector_size : 512;
  return (uint64_t)sector * c.valid;
}

uint32_t qor_gc_oldest_pass(struct qor_gc *gc) {
  struct qor_log_lebs *l = &gc->log->lebs;
  uint32_t queued = 0, steps = 0;
  norwyn_spin_lock(&l->lock);
  // The step bound ends the walk even if the links form a loop, and a skipped LEB counts as a step
  // too.
  for (uint16_t eb = l->head; eb != 0 && eb != QOR_LEB_NONE && eb < l->eb_span && eb != l->tail &&
                              queued < gc->oldest_count && steps <= l->eb_span;
       eb = l->lebs[eb].next, steps++) {
    struct qor_leb_record *rec = &l->lebs[eb];
    const uint32_t proc = __atomic_load_n(&rec->proc_state, __ATOMIC_ACQUIRE);
    if (proc == QOR_LEB_PROC_DATA_INTEGRITY_FAIL) {
      qor_gc_failed_leb_emptied(gc, eb);
      continue;
    }
    if (proc == QOR_LEB_PROC_NORMAL && rec->func_state == QOR_LEB_FUNC_CLOSED &&
        qor_gc_queue_groom_leb(gc, eb, QOR_GROOM_REASON_OLDEST) == 0)
      queued++;
  }
  norwyn_spin_unlock(&l->lock);
  // Stamped even when nothing was queued.
  gc->last_oldest_pass = norwyn_get_lbolt();
  return queued;
}
