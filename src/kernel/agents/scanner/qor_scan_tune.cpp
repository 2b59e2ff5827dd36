// The tuning of an EB's read equalization after a refresh: every pad is
// stepped in the direction that lowers its error rate until a step no
// longer helps; see qor_scanner.h.
#include <cstring>

#include "kernel/agents/scanner/qor_scanner.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Searches for each pad's equalization value by scanning the EB again and again. It scans with the
// base values, then with all values one step down and one step up, and picks for each pad the
// direction that beat the base. The moving pads then step together, one pass at a time, until none
// improves, and the result is recorded and scanned once more. Each scan overwrites sc->pass, so
// passes needed later are copied into the work block.
struct pad_rate {
  uint32_t a, b;  // bits examined, bit errors (over the planes)
};

// Allocated rather than kept on the stack: each statistics block holds 480 chips of 24 bytes, so
// the four take over 46,000 bytes.
struct tune_work {
  qor_scan_stats refreshed, down, up, prev;
  qor_scan_eq work, trial;
  int8_t dir[QOR_SCAN_EQ_VALUES];
};

// Sums over the planes because an equalization value belongs to a bank and pad, not to one plane.
pad_rate rate_of(const qor_scanner *sc, const qor_scan_stats *st, uint32_t bank, uint32_t pad) {
  pad_rate r{0, 0};
  for (uint32_t pl = 0; pl < sc->io.planes; pl++) {
    const uint32_t c = (bank * sc->io.planes + pl) * sc->io.pads + pad;
    if (c >= QOR_SCAN_MAX_CHIPS) continue;
    r.a += st->chip[c].bits;
    r.b += st->chip[c].err_sum;
  }
  return r;
}

bool better(const qor_scanner *sc, const qor_scan_stats *x, const qor_scan_stats *y, uint32_t bank, uint32_t pad) {
  const pad_rate rx = rate_of(sc, x, bank, pad), ry = rate_of(sc, y, bank, pad);
  return qor_scan_pass_better(x->uncorrectable == 0, rx.a, rx.b, ry.a, ry.b);
}

// Steps one value; false when it is at its bound.
bool step(const qor_scanner *sc, qor_scan_eq *eq, uint32_t i, int dir) {
  // Computed as int so that the bounds are tested before the value is narrowed to int8_t.
  const int v = eq->v[i] + dir;
  if (v < sc->io.eq_min || v > sc->io.eq_max) return false;
  eq->v[i] = int8_t(v);
  return true;
}

bool step_all(const qor_scanner *sc, qor_scan_eq *eq, int dir) {
  bool any = false;
  for (uint32_t b = 0; b < sc->io.banks; b++)
    for (uint32_t p = 0; p < sc->io.pads; p++) any |= step(sc, eq, b * QOR_SCAN_PADS + p, dir);
  return any;
}

}  // namespace

uint32_t qor_scanner_tune(struct qor_scanner *sc, uint16_t eb, const struct qor_scan_eq *base) {
  auto *w = static_cast<tune_work *>(kqor_malloc(sizeof(tune_work)));
  if (!w) return 0;
  std::memset(w, 0, sizeof(*w));
  uint32_t passes = 1;
  (void)qor_scanner_scan_eb(sc, eb, base);
  w->refreshed = sc->pass;
  if (w->refreshed.uncorrectable) {
    qor_scan_count(&sc->stats.uncorrectable_after_refresh, 1);
    qor_scan_count(&sc->stats.tuning_passes, passes);
    kqor_free(w, sizeof(*w));
    return passes;
  }
  bool down_ok = false, up_ok = false;
  w->trial = *base;
  // When no value could move, the trial equals the base and another scan would tell nothing new.
  if (step_all(sc, &w->trial, -1) && !qor_scanner_stopping(sc)) {
    (void)qor_scanner_scan_eb(sc, eb, &w->trial);
    passes++;
    w->down = sc->pass;
    down_ok = w->down.uncorrectable == 0;
  }
  w->trial = *base;
  if (step_all(sc, &w->trial, +1) && !qor_scanner_stopping(sc)) {
    (void)qor_scanner_scan_eb(sc, eb, &w->trial);
    passes++;
    w->up = sc->pass;
    up_ok = w->up.uncorrectable == 0;
  }
  if (!down_ok && !up_ok) {
    // Puts back the base pass, since a failed trial may have overwritten it and the caller goes on
    // to judge sc->pass.
    sc->pass = w->refreshed;
    qor_scan_count(&sc->stats.tuning_passes, passes);
    kqor_free(w, sizeof(*w));
    return passes;
  }
  w->work = *base;
  bool moving = false;
  for (uint32_t b = 0; b < sc->io.banks; b++) {
    for (uint32_t p = 0; p < sc->io.pads; p++) {
      const uint32_t i = b * QOR_SCAN_PADS + p;
      const bool d = down_ok && better(sc, &w->down, &w->refreshed, b, p);
      const bool u = up_ok && better(sc, &w->up, &w->refreshed, b, p);
      // A pad moves only if exactly one direction helped; otherwise its dir stays 0 and it keeps
      // the base value.
      if (d && !u && step(sc, &w->work, i, -1)) w->dir[i] = -1;
      else if (u && !d && step(sc, &w->work, i, +1)) w->dir[i] = +1;
      moving |= w->dir[i] != 0;
    }
  }
  if (moving) {
    w->prev = w->refreshed;
    while (moving && !qor_scanner_stopping(sc)) {
      (void)qor_scanner_scan_eb(sc, eb, &w->work);
      passes++;
      moving = false;
      for (uint32_t b = 0; b < sc->io.banks; b++) {
        for (uint32_t p = 0; p < sc->io.pads; p++) {
          const uint32_t i = b * QOR_SCAN_PADS + p;
          if (!w->dir[i]) continue;
          // Each pad is compared with its own previous pass. If 6 beat 5 the pad goes on to 7; if
          // 7 does not beat 6 it steps back to 6 and rests. At a bound it rests on the value just
          // measured.
          if (better(sc, &sc->pass, &w->prev, b, p)) {
            if (step(sc, &w->work, i, w->dir[i])) moving = true;
            else w->dir[i] = 0;
          } else {
            (void)step(sc, &w->work, i, -w->dir[i]);
            w->dir[i] = 0;
          }
        }
      }
      w->prev = sc->pass;
    }
  }
  if (sc->io.eq_record) sc->io.eq_record(sc->io.ctx, eb, &w->work);
  // The last round may have stepped pads back, so without this scan sc->pass would describe values
  // other than the final ones.
  if (!qor_scanner_stopping(sc)) (void)qor_scanner_scan_eb(sc, eb, sc->io.eq_record ? nullptr : &w->work);
  passes++;
  qor_scan_count(&sc->stats.tuning_passes, passes);
  kqor_free(w, sizeof(*w));
  return passes;
}
