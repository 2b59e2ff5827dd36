// Error-rate assessment of a scan pass.
#include "kernel/agents/scanner/qor_scan_assess.h"

// Judges one EB from the per-chip counts of a scan pass, in two stages. The first tests how each
// chip's errors are distributed over its reads and ends the assessment when it finds bursts. The
// second averages the error rates over the pads of each bank and plane and compares them with a
// threshold chosen by the EB's age. Marking a chip zeroes its bits, which drops it from later
// averages, so the caller's statistics change unless test_only is set.
static uint32_t chip_index(const struct qor_scan_assess_ops *o, uint32_t bank, uint32_t plane, uint32_t pad) {
  return (bank * o->planes + plane) * o->pads + pad;
}

static void mark(const struct qor_scan_assess_ops *o, uint16_t eb, struct qor_scan_stats *st, uint32_t c) {
  if (o->mark_degraded) o->mark_degraded(o->ctx, eb, c);
  st->chip[c].marks++;
  st->chip[c].bits = 0;
}

// Average rate of a bank's plane over the pads with bits examined, and the
// worst pad; false when no pad examined anything.
static bool row_rate(const struct qor_scan_assess_ops *o, const struct qor_scan_stats *st, uint32_t bank, uint32_t plane,
                     uint64_t *avg, uint32_t *worst) {
  uint64_t sum = 0, best = 0;
  uint32_t n = 0;
  for (uint32_t pad = 0; pad < o->pads; pad++) {
    const uint32_t c = chip_index(o, bank, plane, pad);
    const struct qor_scan_chip_stats *s = &st->chip[c];
    if (!s->bits) continue;
    // Errors per million bits, widened before the product: 3 errors in 200,000 bits give 15.
    const uint64_t rate = (uint64_t)s->err_sum * 1000000 / s->bits;
    if (n == 0 || rate > best) {
      best = rate;
      *worst = c;
    }
    sum += rate;
    n++;
  }
  if (!n) return false;
  *avg = sum / n;
  return true;
}

int qor_eb_scan_assess_error_rates(const struct qor_scan_assess_ops *o, uint16_t eb, struct qor_scan_stats *st,
                                   int64_t age, int64_t window, int test_only) {
  if (age >= window && test_only) return 0;
  if (st->uncorrectable) return 1;
  if (!st->bits) return 0;
  const uint32_t chips = o->banks * o->planes * o->pads;
  if (o->banks > 8 || o->planes > 2 || o->pads > 30 || chips > QOR_SCAN_MAX_CHIPS) return 0;
  // Bursty chips: many reads with errors whose squares say the errors came
  // in bursts rather than spread over the reads.
  bool bursty = false;
  for (uint32_t c = 0; c < chips; c++) {
    struct qor_scan_chip_stats *s = &st->chip[c];
    if (!s->bits) continue;
    const unsigned __int128 e = s->err_sum, r = s->reads;
    // Needs about one error per four reads and a mean square above twice the squared mean. With 4
    // reads and 8 errors, 2 per read gives 128 < 64, not bursty; all 8 in one read gives 128 <
    // 256, bursty. 128 bits are needed because 2 * e * e can exceed 64.
    if (!(e >= r / 4 && 2 * e * e < r * s->err_sq)) continue;
    bursty = true;
    if (age < window) {
      if (test_only) return 1;
      mark(o, eb, st, c);
    }
  }
  if (bursty) {
    if (o->set_action) o->set_action(o->ctx, eb);
    return 1;
  }
  int result = 0;
  for (uint32_t bank = 0; bank < o->banks; bank++) {
    for (uint32_t plane = 0; plane < o->planes; plane++) {
      uint64_t avg = 0;
      uint32_t worst = 0;
      if (!row_rate(o, st, bank, plane, &avg, &worst)) continue;
      if (age >= window) {
        if (avg > o->rate_threshold[1]) {
          if (o->set_action) o->set_action(o->ctx, eb);
          if (o->clear_interval) o->clear_interval(o->ctx, eb);
          return 1;
        }
        continue;
      }
      // Each mark removes the worst pad, so the loop ends at the latest when no pad is left. Rates
      // 10, 20 and 90 average 40; with a threshold of 25 the 90 is marked and the remaining
      // average of 15 stops it.
      while (avg > o->rate_threshold[0]) {
        if (test_only) return 1;
        mark(o, eb, st, worst);
        result = 1;
        if (!row_rate(o, st, bank, plane, &avg, &worst)) break;
      }
    }
  }
  if (o->clear_interval) o->clear_interval(o->ctx, eb);
  return result;
}
