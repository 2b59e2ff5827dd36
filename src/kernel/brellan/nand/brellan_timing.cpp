/*
 * Turns the channel's timing values into controller register writes and programs the NAND clock.
 * Array times come from a table row and bus timings from one of three sets picked by iface[0];
 * nanosecond values become cycles through nand_clock_hz. The clock therefore has to be set up
 * before brellan_program_timing, since a successful brellan_program_mmcm changes that frequency.
 * brellan_timing_defaults belongs before identification, whose edits it would erase, and the
 * overrides after it, when the active set is known. The dump reads the registers back rather than
 * the record.
 */
#include "kernel/brellan/nand/brellan_timing.h"

#include <cstring>

#include "kernel/brellan/nand/brellan_direct.h"
#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

// Times every part shares: fourth array time, tSTAT, and the read, program
// and erase command time-outs (ns).
#define BRELLAN_PART_TIMING_COMMON 3000, 1000, 550000, 4840000, 22000000

namespace {

// Rows 0 and 1 are the generic rows that brellan_part_timing_row falls back to, for SLC and MLC,
// so the .def must keep them first.
const brellan_part_timing part_rows[] = {
#define BRELLAN_PART_TIMING(b0, b1, b2, b3, b4, cell, tread, tprog, terase) \
  {{b0, b1, b2, b3, b4}, cell, tread, tprog, terase, BRELLAN_PART_TIMING_COMMON},
#include "kernel/brellan/nand/brellan_part_timing.def"
#undef BRELLAN_PART_TIMING
};
constexpr uint32_t part_row_count = sizeof part_rows / sizeof part_rows[0];

// Default timing sets: bytes 4..25 in order, the five nanosecond words and
// bus_hold.
const brellan_timing_set default_sets[3] = {
    {0, 1, 0, 0, 1, 0, 2, 0, 0, 4, 2, 0, 0, 6, 0, 4, 0, 1, 10, 0, 1, 0, 5, 500, 500, 70, 156, 120, 8192},
    {1, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 13, 11, 3, 0, 1, 10, 0, 5, 3, 2, 300, 300, 70, 156, 120, 8192},
    {2, 3, 0, 1, 2, 2, 4, 0, 4, 4, 4, 0, 0, 7, 6, 3, 0, 1, 10, 0, 5, 3, 2, 500, 500, 70, 156, 120, 8192},
};

// Build-time overrides: all ones is "none" (255 for bytes).
constexpr uint8_t no_byte = 0xFF;
constexpr uint16_t no_word = 0xFFFF;
constexpr uint32_t no_time = 0xFFFFFFFFu;
struct timing_overrides {
  uint8_t bytes[22];  // set bytes 4..25 (only 4-17 and 21-23 apply)
  uint16_t words[5];
  uint32_t bus_hold;
  uint32_t times[5];  // first five array times of the row
};
const timing_overrides overrides = {
    {no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte,
     no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte, no_byte},
    {no_word, no_word, no_word, no_word, no_word},
    no_time,
    {no_time, no_time, no_time, no_time, no_time}};
brellan_part_timing overridden_row;

// An iface[0] above 2 falls back to set 0 to keep the index in range. The answer changes when
// identification picks another interface.
brellan_timing_set &active_set(brellan_nand *ch) { return ch->timing[ch->iface[0] < 3 ? ch->iface[0] : 0]; }

uint32_t clock_hz(const brellan_nand *ch) { return ch->nand_clock_hz ? ch->nand_clock_hz : 125000000u; }

// Without this cast -1 would sign-extend and spill into the neighbouring fields of a packed
// register; with it the value is 0xFF.
uint32_t u8(int8_t v) { return uint8_t(v); }

// Polls about once per microsecond and gives up after BRELLAN_DRP_READY_POLLS tries. data may be
// null when only completion matters.
bool drp_ready(brellan_nand *ch, uint32_t *data) {
  for (uint32_t i = 0; i < BRELLAN_DRP_READY_POLLS; i++) {
    uint32_t s = brellan_nand_read(ch, BRELLAN_REG_DRP_STATUS);
    if (s & BRELLAN_DRP_READY) {
      if (data) *data = s & 0xFFFFu;
      return true;
    }
    kqor_udelay(1);
  }
  return false;
}

// Read-modify-write of one DRP register: `keep` holds the bits kept.
bool drp_rmw(brellan_nand *ch, uint32_t address, uint32_t value, uint32_t keep) {
  const uint32_t a = address << 16;
  // The enable bit is raised by one write and dropped by the next, with the address held in both;
  // the old value then arrives along with the ready bit.
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, BRELLAN_DRP_HOLD | BRELLAN_DRP_ENABLE | a);
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, BRELLAN_DRP_HOLD | a);
  uint32_t old = 0;
  if (!drp_ready(ch, &old)) return false;
  const uint32_t nv = ((old & keep) | value) & 0xFFFFu;
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, BRELLAN_DRP_HOLD | BRELLAN_DRP_ENABLE | BRELLAN_DRP_WRITE | a | nv);
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, BRELLAN_DRP_HOLD | a | nv);
  return drp_ready(ch, nullptr);
}

}  // namespace

uint32_t brellan_ns_to_cycles(uint32_t ns, uint32_t hz) {
  // Rounds up so that a time is not cut short: 20 ns at 125 MHz is 2.5 cycles and gives 3. The
  // 64-bit product keeps long times from overflowing.
  return uint32_t((uint64_t(ns) * hz + 999999999ull) / 1000000000ull);
}

uint32_t brellan_ns_to_sync_cycles(uint32_t ns, uint32_t hz) {
  const uint32_t c = brellan_ns_to_cycles(ns, hz);
  // At 125 MHz, 70 ns is 9 cycles and gives 3, 40 ns is 5 and gives 1, and 30 ns is 4 and gives 0.
  return c < 5 ? 0u : c <= 6 ? 1u : c - 6u;
}

uint32_t brellan_part_timing_rows(void) { return part_row_count; }

// A matching ID wins and cell is then ignored; cell only picks the generic row when the ID is
// null, all zero or not listed.
const brellan_part_timing *brellan_part_timing_row(const uint8_t *id, uint32_t cell) {
  const brellan_part_timing *fallback = &part_rows[cell ? 1 : 0];
  if (!id) return fallback;
  bool zero = true;
  for (int i = 0; i < 5; i++) zero = zero && id[i] == 0;
  if (zero) return fallback;
  for (uint32_t r = 2; r < part_row_count; r++)
    if (std::memcmp(part_rows[r].id, id, 5) == 0) return &part_rows[r];
  return fallback;
}

void brellan_timing_defaults(brellan_nand *ch) {
  std::memcpy(ch->timing, default_sets, sizeof ch->timing);
  // Zeroes the clock too, and brellan_program_mmcm rejects a zero period, so identification or the
  // PROM has to supply one afterwards.
  ch->clock_period_ps = ch->clock_phase_ps = ch->drive = 0;
}

void brellan_select_part_timing(brellan_nand *ch, uint32_t cell) {
  // Looks up ch->nand_id, not the ID given to the identification call, so nand_id must be filled
  // before.
  ch->part_timing = brellan_part_timing_row(ch->nand_id, cell);
}

void brellan_timing_overrides(brellan_nand *ch) {
  brellan_timing_set &s = active_set(ch);
  // Treats the 22 adjacent int8_t fields as one array, so their order in brellan_timing_set must
  // stay as it is.
  int8_t *bytes = &s.tread_lo;
  for (uint32_t i = 0; i < 22; i++) {
    const uint32_t field = 4 + i;
    // The offsets left out, 18 to 20 and 24 to 25, are the three tsel fields, tmisc_m and tmisc_l.
    const bool applies = field <= 17 || (field >= 21 && field <= 23);
    if (applies && overrides.bytes[i] != no_byte) bytes[i] = int8_t(overrides.bytes[i]);
  }
  uint16_t *words = &s.tdelay1_ns;
  for (int i = 0; i < 5; i++)
    if (overrides.words[i] != no_word) words[i] = overrides.words[i];
  if (overrides.bus_hold != no_time) s.bus_hold = overrides.bus_hold;
  bool any = false;
  for (int i = 0; i < 5; i++) any = any || overrides.times[i] != no_time;
  if (any && ch->part_timing) {
    overridden_row = *ch->part_timing;
    uint32_t *t = &overridden_row.tread_ns;
    for (int i = 0; i < 5; i++)
      if (overrides.times[i] != no_time) t[i] = overrides.times[i];
    ch->part_timing = &overridden_row;
  }
}

void brellan_program_timing(brellan_nand *ch) {
  const brellan_timing_set &s = active_set(ch);
  const uint32_t f = clock_hz(ch);
  brellan_nand_write(ch, 0x8C, (u8(s.tsel_c) << 8) | (u8(s.tsel_b) << 4) | u8(s.tsel_a));
  brellan_nand_write(ch, 0xB8, u8(s.tread_lo));
  brellan_nand_write(ch, 0xBC, u8(s.tread_hi));
  brellan_nand_write(ch, 0xC0, u8(s.twrite_lo));
  brellan_nand_write(ch, 0xC4, u8(s.twrite_hi));
  brellan_nand_write(ch, 0x128, (u8(s.tmisc_h) << 16) | (u8(s.tmisc_m) << 8) | u8(s.tmisc_l));
  brellan_nand_write(ch, 0xB0, u8(s.tcmd_lo));
  brellan_nand_write(ch, 0xF0, u8(s.tcmd00));
  brellan_nand_write(ch, 0xB4, u8(s.tcmd_hi));
  brellan_nand_write(ch, 0x108, u8(s.tread00));
  brellan_nand_write(ch, 0xC8, u8(s.taddr_lo));
  brellan_nand_write(ch, 0xCC, u8(s.taddr_hi));
  brellan_nand_write(ch, 0xF4, u8(s.tce_lo));
  brellan_nand_write(ch, 0xF8, u8(s.tce_hi));
  brellan_nand_write(ch, 0x10C, u8(s.tccs));
  brellan_nand_write(ch, 0x114, u8(s.tadl));
  brellan_nand_write(ch, 0x118, u8(s.tdbsy));
  brellan_nand_write(ch, 0x1604, u8(s.tcad));
  brellan_nand_write(ch, 0x19C, s.bus_hold);
  ch->bus_hold = s.bus_hold;
  brellan_nand_write(ch, 0x180C, brellan_ns_to_sync_cycles(s.tdelay1_ns, f));
  brellan_nand_write(ch, 0x1810, brellan_ns_to_sync_cycles(s.tfeat_ns, f));
  brellan_nand_write(ch, 0x1814, brellan_ns_to_sync_cycles(s.tadl_ns, f));
  // At 125 MHz, 120 ns gives 9 and 156 ns gives 14, so the default sets produce 0x90E.
  brellan_nand_write(ch, 0x1818,
                     (brellan_ns_to_sync_cycles(s.twrite1_ns, f) << 8) | brellan_ns_to_sync_cycles(s.twrite0_ns, f));
  const brellan_part_timing *row = ch->part_timing ? ch->part_timing : &part_rows[0];
  brellan_nand_write(ch, 0x90, brellan_ns_to_cycles(row->tread_ns, f));
  brellan_nand_write(ch, 0x94, brellan_ns_to_cycles(row->tprog_ns, f));
  brellan_nand_write(ch, 0x98, brellan_ns_to_cycles(row->terase_ns, f));
  brellan_nand_write(ch, 0x9C, brellan_ns_to_cycles(row->tfourth_ns, f));
  brellan_nand_write(ch, 0xA0, brellan_ns_to_cycles(row->tstat_ns, f));
  if (use_command_timeouts) {
    brellan_nand_write(ch, 0xA4, brellan_ns_to_cycles(row->read_timeout_ns, f));
    brellan_nand_write(ch, 0xA8, brellan_ns_to_cycles(row->prog_timeout_ns, f));
    brellan_nand_write(ch, 0xAC, brellan_ns_to_cycles(row->erase_timeout_ns, f));
  }
}

bool brellan_onfi_timing_mode(brellan_nand *ch) {
  if (ch->sync_if[0]) {
    const uint32_t p = ch->clock_period_ps;
    uint8_t mode;
    // The upper limits are exclusive, so 12000 ps already takes 0x14. A period of 50000 or more is
    // logged but still goes on with mode 0x10.
    if (p < 12000) mode = 0x15;
    else if (p < 15000) mode = 0x14;
    else if (p < 20000) mode = 0x13;
    else if (p < 30000) mode = 0x12;
    else if (p < 50000) mode = 0x11;
    else {
      kqor_err("%s: Unsupported ONFi timing\n", ch->name);
      mode = 0x10;
    }
    brellan_nand_set_feature(ch, 0x01, mode);
    // Set before brellan_apply_clock, because an iface[0] of 2 makes the clock selector 1. It also
    // makes timing set 2 the active one.
    ch->iface[0] = ch->iface[1] = ch->iface[2] = 2;
  } else {
    brellan_nand_set_feature(ch, 0x01, 4);
  }
  return brellan_apply_clock(ch);
}

bool brellan_apply_clock(brellan_nand *ch) {
  if (!ch->clock_programmable) return true;
  // The phase override is taken only along with a period override, and then even when it is 0.
  if (ch->prom.period_ps) {
    ch->clock_period_ps = ch->prom.period_ps;
    ch->clock_phase_ps = ch->prom.phase_ps;
  }
  if (ch->prom.drive) ch->drive = ch->prom.drive;
  return brellan_program_mmcm(ch, ch->clock_period_ps, ch->clock_phase_ps, ch->drive, ch->clock_phase_flag, nullptr);
}

bool brellan_program_mmcm(brellan_nand *ch, uint32_t p, uint32_t d, uint32_t drive, bool flag,
                          brellan_mmcm_record *out) {
  if (p == 0) {
    kqor_err("%s: Invalid NAND clock period - %u\n", ch->name, p);
    return false;
  }
  if (p % 1000) {
    kqor_err("%s: MMCM Period invalid - %u\n", ch->name, p);
    return false;
  }
  if (d % 125) {
    kqor_err("%s: MMCM Delay invalid - %u\n", ch->name, d);
    return false;
  }
  // The two halves add up to the period in nanoseconds: 13000 gives lo 6, edge 1 and hi 7.
  const uint32_t lo = p / 2000;
  const uint32_t edge = p % 2000 ? 1u : 0u;
  const uint32_t hi = lo + edge;
  const uint32_t s = ch->iface[0] == 2 ? 1u : ch->iface[0] == 1 ? 2u : 0u;
  const uint32_t drive_bits = drive < 255 ? drive * 16u : 0u;
  const uint32_t quarter = p / 4, three = 3 * p / 4;
  uint32_t q, m, control;
  // The second phase sits at three quarters of the period when flag is set and d lies outside the
  // middle half, otherwise at one quarter. With flag set, p 13000 and d 1750 give 9750 ps: q = 9
  // and m = 750 / 125 = 6.
  if (flag && !(quarter < d && d < three)) {
    q = 3 * p / 4000;
    m = (three % 1000) / 125;
    control = drive_bits | s | 4u;
  } else {
    q = p / 4000;
    m = (quarter % 1000) / 125;
    control = drive_bits | s;
  }
  brellan_nand_write(ch, BRELLAN_REG_CLOCK_OUT, control & 0xFFu);
  // With out given, the call stops after the clock-out write: the DRP registers and the stored
  // frequencies are left alone.
  if (out) {
    *out = {p, d, flag ? 1u : 0u, lo, hi, edge, q, m, d / 1000, (d % 1000) / 125};
    return true;
  }
  // HOLD stays set through each access of drp_rmw and is cleared only after the loop, even when a
  // step failed.
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, BRELLAN_DRP_HOLD);
  struct step {
    uint32_t address, value, keep;
  };
  const step steps[] = {
      {0x28, 0xFFFF, 0},
      {0x0A, hi | (lo << 6), 1u << 12},
      {0x0B, edge << 7, 0xFC00},
      {0x0C, (m << 13) | hi | (lo << 6), 1u << 12},
      {0x0D, q | (edge << 7), 0xFC00},
      {0x0E, (((d % 1000) / 125) << 13) | (lo << 6) | hi, 1u << 12},
      {0x0F, (edge << 7) | (d / 1000), 0xFC00},
  };
  bool ok = true;
  for (const step &st : steps)
    if (!drp_rmw(ch, st.address, st.value, st.keep)) {
      ok = false;
      break;
    }
  brellan_nand_write(ch, BRELLAN_REG_DRP_CONTROL, 0);
  // The lock is awaited even after a failed step, which is reported once the lock arrives. A
  // missing lock returns false without a message.
  for (uint32_t i = 0; i < BRELLAN_DRP_LOCK_POLLS; i++) {
    if (brellan_nand_read(ch, BRELLAN_REG_DRP_STATUS) & BRELLAN_DRP_LOCKED) {
      if (!ok) {
        kqor_err("%s: Failed to set DRP clock\n", ch->name);
        return false;
      }
      // 13000 ps gives 76923076 Hz. Cycle counts already written to registers do not follow this
      // change.
      ch->nand_clock_hz = ch->second_clock_hz = uint32_t(1000000000000ull / p);
      return true;
    }
    kqor_udelay(1);
  }
  return false;
}

void brellan_dump_nand_timing(brellan_nand *ch, uint32_t bus_bytes) {
  const uint32_t f = clock_hz(ch);
  struct pair {
    const char *label;
    uint32_t lo, hi;
  };
  const pair pairs[] = {{"tcmd  ", 0xB0, 0xB4}, {"taddr ", 0xC8, 0xCC}, {"tread ", 0xB8, 0xBC}, {"twrite", 0xC0, 0xC4}};
  for (const pair &pr : pairs) {
    const uint32_t lo = brellan_nand_read(ch, pr.lo), hi = brellan_nand_read(ch, pr.hi);
    // The + 1 keeps ns above zero for the divisions: lo 1 and hi 0 give 10 ns, or 100 MHz.
    const uint32_t ns = (lo + hi + 1) * 5;
    kqor_info("%s: %s (%d,%d) %dns %dMhz %dMBps\n", ch->name, pr.label, int(lo), int(hi), int(ns), int(1000 / ns),
              int(bus_bytes * 1000 / ns));
  }
  kqor_info("%s: tce    (%d,%d)\n", ch->name, int(brellan_nand_read(ch, 0xF4)), int(brellan_nand_read(ch, 0xF8)));
  kqor_info("%s: tsel (0x%08x)\n", ch->name, brellan_nand_read(ch, 0x8C));
  kqor_info("%s: bus_hold (%d)\n", ch->name, int(brellan_nand_read(ch, 0x19C)));
  kqor_info("%s: tcmd00 (%d)  tread00(%d)\n", ch->name, int(brellan_nand_read(ch, 0xF0)),
            int(brellan_nand_read(ch, 0x108)));
  kqor_info("%s: tccs   (%d)\n", ch->name, int(brellan_nand_read(ch, 0x10C)));
  kqor_info("%s: tadl (%d) tdbsy(%d) tcad(%d)\n", ch->name, int(brellan_nand_read(ch, 0x114)),
            int(brellan_nand_read(ch, 0x118)), int(brellan_nand_read(ch, 0x1604) & 7));
  kqor_info("%s: tmisc  (0x%08x)\n", ch->name, brellan_nand_read(ch, 0x128));
  if (ch->dyn_eq) {
    const uint32_t w = brellan_nand_read(ch, 0x1818);
    kqor_info("%s: tdelay1  (%d) tfeat (%d) tadl (%d) twrite0 (%d) twrite1 (%d)\n", ch->name,
              int(brellan_nand_read(ch, 0x180C)), int(brellan_nand_read(ch, 0x1810)),
              int(brellan_nand_read(ch, 0x1814)), int(w & 0xFF), int((w >> 8) & 0xFF));
  }
  struct tick {
    const char *label;
    uint32_t reg;
  };
  const tick ticks[] = {{"tREAD ", 0x90}, {"tPROG ", 0x94}, {"tERASE", 0x98}, {"tSTAT ", 0xA0}};
  for (const tick &t : ticks) {
    const uint32_t v = brellan_nand_read(ch, t.reg);
    // Rounds up, so a time can read back longer than it was set: 20 ns at 125 MHz is stored as 3
    // cycles and shows as 24.
    kqor_info("%s: %s ticks (%d) ns (%d)\n", ch->name, t.label, int(v),
              int((uint64_t(v) * 1000000000ull + f - 1) / f));
  }
}
