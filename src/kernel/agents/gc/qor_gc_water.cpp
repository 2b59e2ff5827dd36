// Water marks, urgency, groom rate, pacing credit and effectiveness.
#include "kernel/agents/gc/qor_gc_water.h"

#include <cerrno>

#include "kernel/port/shim/kqor_config.h"

// Compares a log's free units with two stacked marks and turns the result into an urgent flag and
// a groom rate. Starting a LEB clears the credit and stores a rate; host requests then add rate
// times units, groomer requests take away 100 times units, and the sign of the credit decides the
// sign of the pace value. The valid share of reclaimed LEBs feeds back into later rates through a
// moving average. The credit, the urgent flag and the idle byte count are shared through atomics,
// and the water deltas must be set before the marks mean anything.
uint32_t qor_groom_rate_exponent = 2;
uint32_t qor_groom_rate_max = 10000;
uint32_t qor_groom_rate_min = 10;
uint32_t qor_groom_valid_granule = 32;
uint32_t qor_groom_fewest_valid_pct = 20;

static uint64_t units_per_eb(const struct qor_gc *gc) { return gc->log->lebs.layout.units_per_eb; }

uint64_t qor_gc_runway(const struct qor_gc *gc) {
  const uint32_t sector = gc->log->lebs.layout.sector_size ? gc->log->lebs.layout.sector_size : 512;
  // Sectors per 4096 bytes, rounded up: 8 for 512-byte sectors, 1 for 4096. With 100 cached blocks
  // of 512-byte sectors the runway is 800 units plus five EBs.
  const uint64_t b = (4096 + sector - 1) / sector;
  const uint64_t m = gc->ops.cached_md_blocks ? gc->ops.cached_md_blocks(gc->ops.ctx) : 0;
  return m * b + 5 * units_per_eb(gc);
}
uint64_t qor_gc_low_water(const struct qor_gc *gc) { return qor_gc_runway(gc) + gc->low_water_delta; }
uint64_t qor_gc_high_water(const struct qor_gc *gc) { return qor_gc_low_water(gc) + gc->high_water_delta; }

// hp x base / 10000 without overflow for any base.
static uint64_t share_of(uint64_t base, int hp) {
  if (hp <= 0) return 0;
  const uint64_t h = (uint64_t)hp;
  // Quotient and remainder are scaled apart, which loses nothing: base 1234567 at 1000 gives 123 *
  // 1000 + 4567 * 1000 / 10000 = 123456.
  return base / 10000 * h + base % 10000 * h / 10000;
}

void qor_gc_set_water_deltas(struct qor_gc *gc) {
  const struct qor_log_lebs *l = &gc->log->lebs;
  const uint64_t base = (l->info.cache_format || l->info.sparse_format) ? qor_log_capacity(l) : l->info.capacity_sectors;
  const uint64_t u = units_per_eb(gc);
  gc->low_water_delta = share_of(base, groomer_low_water_delta_hpcnt);
  gc->high_water_delta = share_of(base, groomer_high_water_delta_hpcnt);
  // A small or zero parameter must not collapse the marks: a share of 10000 units with 65536 units
  // per EB is stored as 65536.
  if (gc->low_water_delta < u) gc->low_water_delta = u;
  if (gc->high_water_delta < u) gc->high_water_delta = u;
}

int qor_gc_set_low_water_delta(struct qor_gc *gc, uint64_t units) {
  // A refused value leaves the old delta in force. An accepted one moves the marks at once, but
  // the urgent flag follows only at the next urgency update.
  if (units < units_per_eb(gc)) return -EINVAL;
  gc->low_water_delta = units;
  return 0;
}
int qor_gc_set_high_water_delta(struct qor_gc *gc, uint64_t units) {
  if (units < units_per_eb(gc)) return -EINVAL;
  gc->high_water_delta = units;
  return 0;
}

void qor_gc_update_urgency(struct qor_gc *gc, uint64_t free_units) {
  // In other states the flag keeps its last value.
  if (qor_state_value(&gc->state) != QOR_GCS_RUNNING) return;
  if (free_units <= qor_gc_high_water(gc)) {
    // The flag is stored before the wake-up, so that a selector woken here finds it set.
    __atomic_store_n(&gc->urgent, 1, __ATOMIC_RELEASE);
    if (gc->ops.wake_selector) gc->ops.wake_selector(gc->ops.ctx);
  } else {
    __atomic_store_n(&gc->urgent, 0, __ATOMIC_RELEASE);
  }
}

bool qor_gc_needs_space(const struct qor_gc *gc) {
  struct qor_log_lebs *l = &gc->log->lebs;
  if (!gc->enabled) return false;
  // The log order changes under "qor_leb" (the reclaim unlinks, the append
  // path links).
  norwyn_spin_lock(&l->lock);
  const bool one_leb = l->head == l->tail;
  norwyn_spin_unlock(&l->lock);
  // The tail is the append LEB, so a lone LEB leaves nothing to groom, even when space is urgent.
  if (one_leb) return false;
  if (__atomic_load_n(&gc->urgent, __ATOMIC_ACQUIRE)) return true;
  if (qor_log_state_of(gc->log) == QOR_LOG_COMPACTING) return l->free_units < gc->compaction_target;
  return false;
}

uint32_t qor_gc_rate_factor(uint64_t f, uint64_t low, uint64_t high) {
  // Without a span between the marks the curve becomes a step, which also keeps the division below
  // from dividing by zero.
  if (high <= low) return f > low ? qor_groom_rate_min : qor_groom_rate_max;
  if (f < low) f = low;
  if (f > high) f = high;
  const uint64_t x = (high - f) * 1000 / (high - low); // 0 .. 1000
  const uint64_t c = x * x * x / 1000000;               // 0 .. 1000
  uint32_t e = qor_groom_rate_exponent;
  // At exponent 5 the numerator is at most 1000^6 = 10^18, which still fits 64 bits.
  if (e > 5) e = 5;
  uint64_t num = c, den = 1;
  for (uint32_t i = 0; i < e; i++) {
    num *= c;
    den *= 1000;
  }
  const uint64_t p = num / den; // 0 .. 1000
  const uint64_t lo = qor_groom_rate_min, hi = qor_groom_rate_max;
  // Less free space gives a higher rate, steeply so near the low mark. With the defaults and marks
  // 1000 and 2000, f = 1500 gives x 500, c 125, p 1 and r 19, while f = 1100 gives p 387 and r
  // 3876.
  const uint64_t r = hi >= lo ? lo + p * (hi - lo) / 1000 : lo;
  return r > QOR_GC_RATE_LIMIT ? QOR_GC_RATE_LIMIT : (uint32_t)r;
}

uint64_t qor_gc_rate_weight(uint32_t u) {
  // The clamp keeps the divisor at 1 or more. The weight climbs sharply for fuller LEBs: 5000
  // gives 199, 8000 gives 798 and 10000 gives 2000000.
  if (u > 10000) u = 10000;
  return 2ull * u * (1000000ull / (10001ull - u)) / 10000;
}

uint32_t qor_gc_rate_combine(uint64_t r, uint64_t w) {
  // r <= 2^31 and w <= 2,000,000: the product fits 64 bits.
  const uint64_t rate = r * w / 100;
  // A rate of 0 would let host requests earn no credit at all, so the floor is 1.
  if (rate == 0) return 1;
  return rate > QOR_GC_RATE_LIMIT ? QOR_GC_RATE_LIMIT : (uint32_t)rate;
}

uint32_t qor_gc_compute_rate(struct qor_gc *gc, uint16_t leb) {
  struct qor_log_lebs *l = &gc->log->lebs;
  __atomic_store_n(&gc->credit, 0, __ATOMIC_RELAXED);
  // An urgent LEB takes the fixed rate, whatever its valid share and the free space.
  if (leb < gc->span && gc->reason[leb] == QOR_GROOM_REASON_URGENT) {
    gc->rate = QOR_GC_URGENT_RATE;
    return QOR_GC_URGENT_RATE;
  }
  const uint64_t cap = qor_log_eb_capacity(l, leb);
  const uint64_t valid = leb < l->eb_span ? __atomic_load_n(&l->lebs[leb].valid_units, __ATOMIC_RELAXED) : 0;
  const int64_t share = cap ? (int64_t)(valid * 10000 / cap) : 10000;
  // The 10-sample average counts twice as much as this LEB's own share: 4000 with an average of
  // 7000 gives 6000.
  int64_t u = (share + 2 * (int64_t)gc->effect_avg[1]) / 3;
  if (u > 10000) u = 10000;
  if (u < 0) u = 0;
  // Free space counts the room left in the append LEB, read as one.
  uint64_t f = 0;
  for (int tries = 0; tries < 16; tries++) {
    const uint16_t app = __atomic_load_n(&l->tail, __ATOMIC_ACQUIRE);
    f = __atomic_load_n(&l->free_units, __ATOMIC_RELAXED);
    if (app != QOR_LEB_NONE && app < l->eb_span) {
      const uint64_t acap = qor_log_eb_capacity(l, app);
      const uint64_t avalid = __atomic_load_n(&l->lebs[app].valid_units, __ATOMIC_RELAXED);
      if (acap > avalid) f += acap - avalid;
    }
    // A tail that moved in between would pair the free count with another LEB's room, so the
    // reading is repeated. After 16 tries the last reading is used.
    if (__atomic_load_n(&l->tail, __ATOMIC_ACQUIRE) == app) break;
  }
  const uint64_t low = qor_gc_low_water(gc), high = qor_gc_high_water(gc);
  const uint32_t r = qor_gc_rate_factor(f, low, high);
  const uint32_t rate = qor_gc_rate_combine(r, qor_gc_rate_weight((uint32_t)u));
  gc->rate = rate;
  return rate;
}

void qor_gc_reset_rate(struct qor_gc *gc) {
  // With rate 0 host requests add nothing and the pace value is 0 until the next rate is computed.
  gc->rate = 0;
  __atomic_store_n(&gc->credit, 0, __ATOMIC_RELAXED);
}

void qor_gc_record_effectiveness(struct qor_gc *gc, uint32_t valid_at_start, uint16_t leb) {
  const uint64_t cap = qor_log_eb_capacity(&gc->log->lebs, leb);
  uint64_t pct = cap ? (uint64_t)valid_at_start * 10000 / cap : 10000;
  if (pct > 10000) pct = 10000;
  gc->effect_samples++;
  static const int32_t windows[4] = {1, 10, 100, 1000};
  for (int i = 0; i < 4; i++) {
    // The step below moves by 1.5 times the difference over the window, which would overshoot for
    // a window of 1.
    if (windows[i] == 1) {
      gc->effect_avg[i] = (uint32_t)pct;
      continue;
    }
    const int32_t d = (int32_t)pct - (int32_t)gc->effect_avg[i];
    // From 5000 a sample of 7000 moves the 10-window average by 3000 / 10 to 5300 and the
    // 100-window one to 5030. Differences too small for a whole step leave the average as it is.
    gc->effect_avg[i] = (uint32_t)((int32_t)gc->effect_avg[i] + (d + (d >> 1)) / windows[i]);
  }
}

void qor_gc_add_io_bytes(struct qor_gc *gc, uint64_t bytes) {
  if (!gc || !bytes) return;
  // Saturates instead of wrapping: a wrapped count would read as idle.
  uint64_t cur = __atomic_load_n(&gc->idle_bytes, __ATOMIC_RELAXED);
  uint64_t next;
  do {
    next = bytes > UINT64_MAX - cur ? UINT64_MAX : cur + bytes;
  } while (!__atomic_compare_exchange_n(&gc->idle_bytes, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

int64_t qor_gc_credit_step(uint32_t rate, uint64_t units, int groomer) {
  const uint64_t per = groomer ? 100u : rate;
  if (per == 0 || units == 0) return 0;
  const uint64_t lim = (uint64_t)INT64_MAX;
  // The limit is tested by division before multiplying. At rate 199, 8 host units earn 1592, while
  // 8 groomer units cost 800 at any rate.
  const uint64_t mag = units > lim / per ? lim : units * per;
  return groomer ? -(int64_t)mag : (int64_t)mag;
}

// credit += delta, held within [-INT64_MAX, INT64_MAX].
static void credit_add(struct qor_gc *gc, int64_t delta) {
  int64_t cur = __atomic_load_n(&gc->credit, __ATOMIC_RELAXED);
  int64_t next;
  do {
    // Each bound is tested on the side that cannot overflow, and a failed exchange reloads cur, so
    // the sum is formed again from the fresh credit.
    if (delta > 0)
      next = cur > INT64_MAX - delta ? INT64_MAX : cur + delta;
    else
      next = cur < -INT64_MAX - delta ? -INT64_MAX : cur + delta;
  } while (!__atomic_compare_exchange_n(&gc->credit, &cur, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

void qor_gc_account_request(struct qor_gc *gc, uint32_t type, uint32_t flags, uint64_t bytes, int force) {
  if (!gc) return;
  if (type != QOR_GC_REQ_APPEND && type != QOR_GC_REQ_READ && type != QOR_GC_REQ_MASKED_READ) return;
  const uint32_t sector = gc->log->lebs.layout.sector_size ? gc->log->lebs.layout.sector_size : 512;
  // A partly filled sector counts as a whole unit: 5000 bytes in 512-byte sectors are 10 units.
  const uint64_t units = bytes / sector + (bytes % sector != 0);
  if (flags & QOR_GC_REQ_FLAG_GROOMER) {
    credit_add(gc, qor_gc_credit_step(0, units, 1));
    return;
  }
  if (!force && __atomic_load_n(&gc->credit, __ATOMIC_RELAXED) > 0) return;
  credit_add(gc, qor_gc_credit_step(__atomic_load_n(&gc->rate, __ATOMIC_RELAXED), units, 0));
}

void qor_gc_host_write(struct qor_gc *gc, uint64_t bytes) {
  qor_gc_account_request(gc, QOR_GC_REQ_APPEND, 0, bytes, 0);
}

int32_t qor_gc_pace_value(const struct qor_gc *gc) {
  if (!gc) return 0;
  const int32_t rate = (int32_t)__atomic_load_n(&gc->rate, __ATOMIC_RELAXED);
  return __atomic_load_n(&gc->credit, __ATOMIC_RELAXED) > 0 ? rate : -rate;
}
