// Scan slots, due times, retention, tuning comparison, suspect pads.
#include "kernel/agents/scanner/qor_scan_slots.h"

// Holds the scanner's arithmetic and decisions as functions that work on their arguments alone,
// without locks, clock or allocation. Slot times feed the due test, and the sweep applies the
// single-bank pad choice to each bank. Running state, such as the die error counts, lives in
// arrays the caller owns.
uint64_t qor_scan_slot_time(uint32_t eb, uint32_t eb_count, uint64_t now) {
  if (!eb_count) return 0;
  const uint64_t s = (uint64_t)eb * QOR_SCAN_DAY / eb_count + now / QOR_SCAN_DAY * QOR_SCAN_DAY;
  // A slot still ahead today falls back to yesterday's, or to 0 on the first day. EB 3 of 10 has
  // offset 25,920; at now = 100,000 today's slot is 112,320, so the answer is 25,920.
  return now < s ? (s >= QOR_SCAN_DAY ? s - QOR_SCAN_DAY : 0) : s;
}

uint64_t qor_scan_selector_period_us(uint32_t eb_count) {
  if (!eb_count) return 0;
  return (uint64_t)(86400000u / eb_count) * 1000;
}

bool qor_scan_eb_due(uint64_t slot_time, uint32_t interval, uint64_t now) {
  if (now < slot_time) return false;
  const uint64_t age = now - slot_time;
  // An own interval can only bring the scan forward: one longer than a day is overruled by the
  // second test.
  return (interval != 0 && age > interval) || age > QOR_SCAN_DAY;
}

bool qor_scan_retention_ok(uint64_t retention_interval, uint64_t scaled_age_next_day, int64_t age,
                           uint32_t max_bank_errors, uint32_t error_limit) {
  // Signed, so a scaled age beyond the interval gives a negative remainder instead of a huge one.
  const int64_t left = (int64_t)retention_interval - (int64_t)scaled_age_next_day;
  return left > (int64_t)QOR_SCAN_RETENTION_MARGIN && age >= 0 && max_bank_errors <= error_limit;
}

bool qor_scan_pass_better(bool x_usable, uint32_t ax, uint32_t bx, uint32_t ay, uint32_t by) {
  // 64-bit products: bit counts reach billions, so 32-bit products would wrap.
  return x_usable && (uint64_t)ay * bx < (uint64_t)ax * by;
}

int qor_scan_suspect_pad(const uint32_t counts[QOR_SCAN_PADS], uint32_t planes) {
  if (!planes) planes = 1;
  int best = -1;
  uint32_t best_q = 0;
  for (uint32_t p = 0; p < QOR_SCAN_PADS; p++) {
    // The division rounds down: with 2 planes a count of 9 gives 4, not suspect, and 10 gives 5,
    // suspect.
    const uint32_t q = counts[p] / planes;
    if (best < 0 || q > best_q) {
      best = (int)p;
      best_q = q;
    }
  }
  return best_q >= QOR_SCAN_SUSPECT_MIN ? best : -1;
}

uint32_t qor_scan_sweep_suspects(const uint8_t counts[][QOR_SCAN_PADS], uint32_t banks, uint32_t planes,
                                 int suspect[]) {
  uint32_t n = 0;
  for (uint32_t b = 0; b < banks; b++) {
    uint32_t wide[QOR_SCAN_PADS];
    for (uint32_t p = 0; p < QOR_SCAN_PADS; p++) wide[p] = counts[b][p];
    suspect[b] = qor_scan_suspect_pad(wide, planes);
    if (suspect[b] >= 0) n++;
  }
  return n;
}

uint32_t qor_scan_die_limit(uint64_t *accum, uint8_t *done, const uint32_t *pass_errors, uint32_t dies,
                            uint32_t limit, uint32_t *out) {
  if (!limit) return 0;
  uint32_t n = 0;
  for (uint32_t d = 0; d < dies; d++) {
    accum[d] += pass_errors[d];
    if (!done[d] && accum[d] >= limit) {
      done[d] = 1;
      out[n++] = d;
    }
  }
  return n;
}
