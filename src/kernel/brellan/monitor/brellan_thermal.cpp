// Thermal and power control and the system-monitor alarms; see
// brellan_thermal.h.
#include "kernel/brellan/monitor/brellan_thermal.h"

#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_channel.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// The index into this table is also the first index of applied, base and the req argument of
// brellan_throttle_combine, so its order must match theirs. Entry 0 is register A, the one written
// on every pipeline.
constexpr uint32_t kThrottleRegs[3] = {0x94, 0x90, 0x98};
constexpr uint32_t kPowerEnable = 0xC00, kPowerRearm = 0xC04, kPowercutA = 0xC10, kPowercutB = 0xC14;
constexpr uint32_t kAlarmStatus = 0x73C, kPowerAlarmBit = 1u << 14;
// Raw readings. Through brellan_sysmon_mv the core bounds read 949 and 1048 mV, the aux bounds
// 2373 and 2625 mV. The bounds themselves already count as out of range wherever they are tested.
constexpr uint32_t kCoreMin = 20753, kCoreMax = 22937, kAuxMin = 51882, kAuxMax = 57344;
// Two windows give the capacitor detection hysteresis. A missing capacitor must read inside the
// narrow one (about 319 to 414 mV) to count as present; a present one must leave the wide one
// (about 289 to 444 mV) to count as missing. A reading of 20000 therefore keeps whichever state
// was there before.
constexpr uint32_t kCapLow = 20928, kCapHigh = 27136, kCapWideLow = 18944, kCapWideHigh = 29120;

uint32_t rd(norwyn_nand_device *dev, uint32_t reg) { return brellan_ctrl_read(&dev->pipeline.csr, reg); }
void wr(norwyn_nand_device *dev, uint32_t reg, uint32_t v) { brellan_ctrl_write(&dev->pipeline.csr, reg, v); }
const char *nm(norwyn_nand_device *dev) { return brellan_dev_name(dev); }
bool channel_failed(norwyn_nand_device *dev) {
  return qor_state_value(&dev->pipeline.channel_state) == NORWYN_CHANNEL_BAD;
}
// A device without monitor state, or with a limit of 0, gets the default, so callers may subtract
// their margins without a check of their own.
uint32_t core_limit(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  return s && s->core_limit ? s->core_limit : BRELLAN_CORE_LIMIT_DEFAULT;
}
uint32_t nand_limit(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  return s && s->nand_limit ? s->nand_limit : BRELLAN_NAND_LIMIT_DEFAULT;
}

// A set bit in the mask register blocks the interrupt. The register is read first so that the
// other interrupts keep their state.
void mask_alert(norwyn_nand_device *dev, bool mask) {
  uint32_t m = rd(dev, BRELLAN_INTR_MASK);
  wr(dev, BRELLAN_INTR_MASK, mask ? (m | BRELLAN_ALERT_INTR_BIT) : (m & ~BRELLAN_ALERT_INTR_BIT));
}

// Records an event of `kind` with its raw value (under the event lock).
void record_event(norwyn_nand_device *dev, uint32_t kind, uint32_t value) {
  norwyn_spin_lock_irqsave(&dev->event_lock);
  // The kind and value of the latest event replace the earlier ones, while event_flag gathers the
  // kinds. An aux alarm followed by a core alarm leaves kind at core and both bits in alert_mask.
  dev->alert_status.kind = kind;
  dev->alert_status.value = value;
  dev->event_flag |= kind;
  dev->alert_status.alert_mask = dev->event_flag;
  norwyn_spin_unlock_irqrestore(&dev->event_lock);
}

}  // namespace

// Any device of a card is first mapped to the cache-owning one, so they share one state. The
// result may be null. The init and free functions below use dev->smp directly and must be given
// the owning device itself.
brellan_smp *brellan_smp_of(norwyn_nand_device *dev) {
  norwyn_nand_device *o = brellan_mid_cache_dev(dev);
  return o ? o->smp : nullptr;
}

// Returns 0 when the state exists already or has been created, -1 when memory runs out. The
// pointer is stored in the device only after the fields are filled in.
int brellan_monitor_state_init(norwyn_nand_device *dev) {
  if (dev->smp != nullptr) return 0;
  auto *s = static_cast<brellan_smp *>(kqor_malloc(sizeof(brellan_smp)));
  if (s == nullptr) return -1;
  // Zero is a meaningful start value here: null sensor slots are absent sources, no request is
  // applied, and a last_thermal_time of 0 lets the first thermal poll run at once.
  kqor_memset(s, 0, sizeof *s);
  s->core_limit = BRELLAN_CORE_LIMIT_DEFAULT;
  s->nand_limit = BRELLAN_NAND_LIMIT_DEFAULT;
  s->nand_temp_max_c = brellan_get_nand_temp_max_c;
  s->power_limit_mw = dev->slot_power_limit_mw;
  norwyn_init_spin(&s->cache_lock, "smp_caches");
  for (auto &a : s->stats) brellan_fp_average_init(&a, 60, 15);
  // These are the unthrottled values to which every later request is added. Reading them while a
  // throttle is in force would build that throttle into the base. Without mapped control registers
  // they stay 0.
  for (int i = 0; i < 3; i++) s->base[i] = dev->pipeline.csr.ctrl ? rd(dev, kThrottleRegs[i]) : 0;
  dev->smp = s;
  return 0;
}

// The lock and the averages live inside the state, so they are torn down before its memory goes.
// The sensor slots are not released here; their entries have to be freed first, because the
// pointers to them are lost with the state.
void brellan_monitor_state_free(norwyn_nand_device *dev) {
  if (dev->smp == nullptr) return;
  norwyn_destroy_spin(&dev->smp->cache_lock);
  for (auto &a : dev->smp->stats) brellan_fp_average_free(&a);
  kqor_free(dev->smp, sizeof(brellan_smp));
  dev->smp = nullptr;
}

// Scales the 16-bit code to whole kelvins and subtracts 273, rounding down. Code 46573 gives 46573
// * 504 >> 16 = 358, so 85 C.
int brellan_sysmon_temp_c(uint32_t code) { return int(((code & 0xFFFF) * 504) >> 16) - 273; }
// Only the upper ten bits of the code count, on a scale of 3000 mV to 1024 steps. Code 20753 gives
// 324 * 3000 >> 10 = 949 mV.
int brellan_sysmon_mv(uint32_t code) { return int((((code & 0xFFFF) >> 6) * 3000) >> 10); }
// The inverse of the temperature conversion, with the finer constants 503.975 and 273.15 scaled to
// integers; the products need 64 bits. The mask keeps the upper ten bits: 85 C gives 46573, stored
// as 46528.
uint32_t brellan_sysmon_setpoint_code(uint32_t limit_c) {
  return uint32_t((uint64_t(limit_c) * 65536000ull + 17901158400ull) / 503975ull) & 0xFFC0;
}

// Throttling starts above the release point, 7 degrees under the limit: 85 gives 78.
// brellan_thermal_poll uses the same margin as a literal of its own, so both have to change
// together. Either output may be null.
void brellan_get_core_temp_limits(norwyn_nand_device *dev, uint32_t *limit, uint32_t *release) {
  uint32_t l = core_limit(dev);
  if (limit) *limit = l;
  if (release) *release = l - 7;
}
// The margin is 5 degrees here, so the default of 83 also releases at 78. It too is repeated in
// brellan_thermal_poll.
void brellan_get_nand_temp_limits(norwyn_nand_device *dev, uint32_t *limit, uint32_t *release) {
  uint32_t l = nand_limit(dev);
  if (limit) *limit = l;
  if (release) *release = l - 5;
}

// Returns 1 if either rail is on or beyond its bounds, else 0. Both rails are checked and logged
// even when the first is bad; the channel is left alone.
int brellan_sysmon_check_voltages(norwyn_nand_device *dev) {
  uint32_t core = rd(dev, BRELLAN_SYSMON_CORE) & 0xFFFF, aux = rd(dev, BRELLAN_SYSMON_AUX) & 0xFFFF;
  int bad = 0;
  if (core <= kCoreMin || core >= kCoreMax) {
    kqor_err("%s: Invalid FPGA core voltage: %dmV\n", nm(dev), brellan_sysmon_mv(core));
    bad = 1;
  }
  if (aux <= kAuxMin || aux >= kAuxMax) {
    kqor_err("%s: Invalid FPGA aux voltage: %dmV\n", nm(dev), brellan_sysmon_mv(aux));
    bad = 1;
  }
  return bad;
}

void brellan_sysmon_set_setpoint(norwyn_nand_device *dev, uint32_t kind, uint32_t low, uint32_t high) {
  switch (kind) {
    case BRELLAN_ALERT_TEMP:
      // A high of 0xFFFF leaves the register untouched, and low is ignored for this kind. The
      // limit goes into the lower half, from where brellan_sysmon_get_alert_window reads it back.
      if (high != 0xFFFF) wr(dev, BRELLAN_SYSMON_TEMP_ALARM, 0xC7B40000u + (high & 0xFFFF));
      break;
    case BRELLAN_ALERT_CAP_MISSING:
    case BRELLAN_ALERT_CAP_PRESENT:
      wr(dev, BRELLAN_SYSMON_CAP_LOW, low & 0xFFFF);
      wr(dev, BRELLAN_SYSMON_CAP_HIGH, high & 0xFFFF);
      break;
    default:
      kqor_err("%s: Setpoint for sysmon alert 0x%x not settable.\n", nm(dev), kind);
  }
}

// Reports the raw window that applies to an alert kind. An unknown kind gives 0 and 0, and either
// output may be null.
void brellan_sysmon_get_alert_window(norwyn_nand_device *dev, uint32_t kind, uint32_t *low, uint32_t *high) {
  uint32_t l = 0, h = 0;
  brellan_smp *s = brellan_smp_of(dev);
  switch (kind) {
    case BRELLAN_ALERT_TEMP:
      // Through brellan_sysmon_temp_c this code reads 0 C; the over-temperature pair below reads
      // 120 and 125 C.
      l = 35519;
      h = rd(dev, BRELLAN_SYSMON_TEMP_ALARM) & 0xFFFF;
      break;
    case BRELLAN_ALERT_CORE:
      l = kCoreMin;
      h = kCoreMax;
      break;
    case BRELLAN_ALERT_AUX:
      l = kAuxMin;
      h = kAuxMax;
      break;
    case BRELLAN_ALERT_OVERTEMP:
      l = 51124;
      h = 51776;
      break;
    case BRELLAN_ALERT_CAP_MISSING:
    case BRELLAN_ALERT_CAP_PRESENT:
      // Without flush support no reading is out of range. Otherwise the window follows
      // capacitor_installed, which has to agree with the setpoints last written to the registers.
      if (!dev->pipeline.powercut_flush_support) {
        l = 0;
        h = 65535;
      } else if (s && s->capacitor_installed) {
        l = kCapWideLow;
        h = kCapWideHigh;
      } else {
        l = kCapLow;
        h = kCapHigh;
      }
      break;
    default:
      break;
  }
  if (low) *low = l;
  if (high) *high = h;
}

void brellan_sysmon_init_setpoints(norwyn_nand_device *dev) {
  // With the default limit the alarm register keeps the value it already holds.
  if (core_limit(dev) != BRELLAN_CORE_LIMIT_DEFAULT)
    brellan_sysmon_set_setpoint(dev, BRELLAN_ALERT_TEMP, 0, brellan_sysmon_setpoint_code(core_limit(dev)));
  if (dev->pipeline.powercut_flush_support) {
    // The first decision uses the narrow window. The setpoints are then written to match the
    // outcome, so the next capacitor interrupt means that the state has changed.
    uint32_t cap = rd(dev, BRELLAN_SYSMON_CAP) & 0xFFFF;
    brellan_smp *s = brellan_smp_of(dev);
    bool inside = cap >= kCapLow && cap <= kCapHigh;
    if (s) s->capacitor_installed = inside;
    if (inside)
      brellan_sysmon_set_setpoint(dev, BRELLAN_ALERT_CAP_PRESENT, kCapWideLow, kCapWideHigh);
    else
      brellan_sysmon_set_setpoint(dev, BRELLAN_ALERT_CAP_MISSING, kCapLow, kCapHigh);
  }
}

// Masks the alert, clears the old events, judges each status bit, then wakes pollers and unmasks
// the alert if nothing real was found. With spurious_check at 0 no voltage or temperature alarm is
// dismissed: each such bit that is set fails the channel.
void brellan_sysmon_alert_intr(norwyn_nand_device *dev, uint32_t status, int spurious_check) {
  brellan_smp *s = brellan_smp_of(dev);
  mask_alert(dev, true);
  // Events of an earlier interrupt are dropped here, so the kinds recorded below start from an
  // empty mask. The wall-clock time stored with them stamps the new set.
  norwyn_spin_lock_irqsave(&dev->event_lock);
  dev->alert_status.kind = 0;
  dev->event_flag = 0;
  dev->alert_status.alert_mask = 0;
  dev->alert_status.inject_word = norwyn_getwallclocktime();
  norwyn_spin_unlock_irqrestore(&dev->event_lock);

  if (status & BRELLAN_STATUS_CAP) {
    uint32_t cap = rd(dev, BRELLAN_SYSMON_CAP) & 0xFFFF;
    // The reading is compared with the window in the registers, not with the constants, because
    // which window is in force depends on the last known state. Each outcome then installs the
    // window that detects the opposite change.
    uint32_t lo = rd(dev, BRELLAN_SYSMON_CAP_LOW) & 0xFFFF, hi = rd(dev, BRELLAN_SYSMON_CAP_HIGH) & 0xFFFF;
    int mv = int(cap * 1000 / 65535);
    if (cap < lo || cap > hi) {
      if (s) s->capacitor_installed = 0;
      kqor_info("%s: powercut flush supported but NOT installed (%d mV).\n", nm(dev), mv);
      brellan_sysmon_set_setpoint(dev, BRELLAN_ALERT_CAP_MISSING, kCapLow, kCapHigh);
      record_event(dev, BRELLAN_ALERT_CAP_MISSING, cap);
    } else {
      if (s) s->capacitor_installed = 1;
      kqor_info("%s: powercut flush supported and enabled (%d mV).\n", nm(dev), mv);
      brellan_sysmon_set_setpoint(dev, BRELLAN_ALERT_CAP_PRESENT, kCapWideLow, kCapWideHigh);
      record_event(dev, BRELLAN_ALERT_CAP_PRESENT, cap);
    }
  }

  // Voltage and temperature alarms, each judged on its own.
  uint32_t alarms = status & (BRELLAN_STATUS_TEMP | BRELLAN_STATUS_CORE | BRELLAN_STATUS_AUX | BRELLAN_STATUS_OVERTEMP);
  // Stays false for a capacitor change, which is not a failure and must not leave the alert
  // masked.
  bool any_real = false;
  struct Rail {
    uint32_t bit, alarm_reg, value_reg, min, max, kind;
    const char *name;
  } rails[] = {
      {BRELLAN_STATUS_AUX, BRELLAN_SYSMON_AUX_ALARM, BRELLAN_SYSMON_AUX, kAuxMin, kAuxMax, BRELLAN_ALERT_AUX, "aux"},
      {BRELLAN_STATUS_CORE, BRELLAN_SYSMON_CORE_ALARM, BRELLAN_SYSMON_CORE, kCoreMin, kCoreMax, BRELLAN_ALERT_CORE,
       "core"},
  };
  for (const Rail &r : rails) {
    if (!(status & r.bit)) continue;
    // The alarm register packs the lowest reading in its lower half and the highest in its upper
    // half. An alarm is spurious only if both extremes and the present reading lie strictly inside
    // the bounds. A core minimum of 20000 fails the channel even when the rail has recovered to
    // 21800.
    uint32_t w = rd(dev, r.alarm_reg), minv = w & 0xFFFF, maxv = w >> 16;
    uint32_t cur = rd(dev, r.value_reg) & 0xFFFF;
    if (minv > r.min && maxv < r.max && spurious_check && cur > r.min && cur < r.max) {
      kqor_info("%s: Warning: Voltage '%s' spurious intr.\n", nm(dev), r.name);
      continue;
    }
    kqor_err("%s: Warning: Voltage '%s' is out of spec. Shutting down channel.\n", nm(dev), r.name);
    kqor_err("%s: Warning: Voltage '%s' min/max/cval : %d/%d/%d mV\n", nm(dev), r.name, brellan_sysmon_mv(minv),
             brellan_sysmon_mv(maxv), brellan_sysmon_mv(cur));
    brellan_fail_channel(&dev->pipeline, false);
    record_event(dev, r.kind, cur);
    any_real = true;
  }
  if (status & (BRELLAN_STATUS_TEMP | BRELLAN_STATUS_OVERTEMP)) {
    uint32_t code = rd(dev, BRELLAN_SYSMON_TEMP) & 0xFFFF;
    int t = brellan_sysmon_temp_c(code);
    if (status & BRELLAN_STATUS_TEMP) {
      // A reading equal to the limit is already real: with a limit of 85, 84 C is dismissed and 85
      // C fails the channel.
      if (t < int(core_limit(dev)) && spurious_check) {
        kqor_info("%s: Warning: Thermal spurious intr (Actual=%d C Trigger=%d C).\n", nm(dev), t,
                  int(core_limit(dev)));
      } else {
        kqor_err("%s: WARNING: Temperature is too high (%d C).\n", nm(dev), t);
        if (s) s->thermal_irq_kind = 1;
        kqor_info("%s: Thermal irq - %d\n", nm(dev), 1);
        brellan_fail_channel(&dev->pipeline, false);
        record_event(dev, BRELLAN_ALERT_TEMP, code);
        any_real = true;
      }
    }
    if (status & BRELLAN_STATUS_OVERTEMP) {
      if (t < 125 && spurious_check) {
        kqor_info("%s: Warning: Overtemperature spurious intr (Actual=%d C Trigger=%d C).\n", nm(dev), t, 125);
      } else {
        kqor_err("%s: WARNING: Overtemperature detected (%d C).\n", nm(dev), t);
        if (s) s->thermal_irq_kind = 2;
        brellan_fail_channel(&dev->pipeline, false);
        record_event(dev, BRELLAN_ALERT_OVERTEMP, code);
        any_real = true;
      }
    }
  }

  norwyn_spin_lock_irqsave(&dev->event_lock);
  uint32_t flag = dev->event_flag, kind = dev->alert_status.kind;
  norwyn_spin_unlock_irqrestore(&dev->event_lock);
  if (flag) kqor_poll_wake(&dev->poll_queue);
  // The window belongs to the last event recorded, so with several alarms over-temperature wins
  // over the others. It is looked up after capacitor_installed has been updated, and outside the
  // event lock because the lookup may read a register.
  if (kind != 0) {
    uint32_t lo = 0, hi = 0;
    brellan_sysmon_get_alert_window(dev, kind, &lo, &hi);
    norwyn_spin_lock_irqsave(&dev->event_lock);
    dev->alert_status.low = uint16_t(lo);
    dev->alert_status.high = uint16_t(hi);
    norwyn_spin_unlock_irqrestore(&dev->event_lock);
  }
  // Spurious alarms leave the alarm interrupt armed; a real one keeps it
  // masked (its channel has failed).
  if (alarms == 0 || !any_real) mask_alert(dev, false);
}

// ---- thermal controller ----

void brellan_thermal_init(norwyn_nand_device *dev) {
  // Needs the state from brellan_monitor_state_init, which also supplies nand_temp_max_c. A
  // configured core limit is kept, whereas the NAND limit goes back to its default on each call.
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  brellan_fp_filter_init(&s->core_filter, 4, 7);
  brellan_fp_filter_init(&s->nand_filter, 4, 7);
  kqor_info("%s: Thermal monitoring: %sabled\n", nm(dev), dev->thermal_monitoring ? "En" : "Dis");
  if (s->core_limit == 0) s->core_limit = BRELLAN_CORE_LIMIT_DEFAULT;
  s->last_message_time = 0;
  s->thermal_irq_kind = 0;
  for (int r = 0; r < 3; r++) s->applied[r][0] = 0;
  s->nand_limit = BRELLAN_NAND_LIMIT_DEFAULT;
  kqor_info("%s: Hardware temperature alarm set for %uC.\n", nm(dev), s->core_limit);
  // Feeds the filters a first reading and gives thermal_sample a value to fall back on if its
  // first reading is implausible.
  s->last_good_temp = brellan_sysmon_temp_c(rd(dev, BRELLAN_SYSMON_TEMP));
  brellan_fp_filter_update(&s->core_filter, s->last_good_temp);
  brellan_fp_filter_update(&s->nand_filter, s->nand_temp_max_c(dev));
  s->thermal_started = true;
}

namespace {
void thermal_sample(norwyn_nand_device *dev, brellan_smp *s) {
  uint32_t code = rd(dev, BRELLAN_SYSMON_TEMP) & 0xFFFF;
  int t = brellan_sysmon_temp_c(code);
  int nand = s->nand_temp_max_c(dev);
  // Readings above 130 C are taken for glitches at first: ten in a row are replaced by the last
  // good value, and only the first is logged. The eleventh is believed and reaches the filter, so
  // a lasting extreme reading still leads to throttling or shutdown.
  if (t > 130) {
    if (s->implausible_run == 0)
      kqor_info("%s: Ignoring unlikely temperature %d (%x), using %d.\n", nm(dev), t, code, s->last_good_temp);
    if (++s->implausible_run <= 10) {
      brellan_fp_filter_update(&s->core_filter, s->last_good_temp);
      brellan_fp_filter_update(&s->nand_filter, nand);
      return;
    }
  } else {
    s->implausible_run = 0;
  }
  s->last_good_temp = t;
  brellan_fp_filter_update(&s->core_filter, t);
  brellan_fp_filter_update(&s->nand_filter, nand);
}
}  // namespace

// Turns a filtered temperature x with `shift` fraction bits into a request: 0 up to release, then
// a straight line to 32 times the base at trip. For release 78, trip 86 and x = 82.0 (10496 with 7
// bits) the result is 16 times the base. The 64-bit product keeps the scaling from overflowing.
uint32_t brellan_thermal_throttle_calc(norwyn_nand_device *dev, uint32_t x, uint32_t release, uint32_t trip,
                                       uint32_t shift) {
  brellan_smp *s = brellan_smp_of(dev);
  uint32_t base = s ? s->base[0] : 0;
  if (x <= (trip << shift)) {
    if (x <= (release << shift)) return 0;
    return uint32_t(((uint64_t(base) << 5) * (x - (release << shift)) / (trip - release)) >> shift);
  }
  // Above trip the channel is failed once; the check keeps later polls from repeating it. The
  // result stays nonzero, one more than the applied thermal request, so throttling goes on. The
  // message prints trip - 1 because callers pass the limit plus one.
  if (!channel_failed(dev)) {
    kqor_err("%s: Thermal (%u C) over maximum (%u C) - disabling channel.\n", nm(dev), x >> shift, trip - 1);
    brellan_fail_channel(&dev->pipeline, false);
  }
  return (s ? s->applied[0][0] : 0) + 1;
}

uint32_t brellan_thermal_poll(norwyn_nand_device *dev, uint64_t now, uint32_t *out_a, uint32_t *out_b,
                              uint32_t *out_c) {
  brellan_smp *s = brellan_smp_of(dev);
  *out_b = 0;
  *out_c = 0;
  if (s == nullptr || !dev->thermal_monitoring) {
    *out_a = 0;
    return 0;
  }
  // The work is done once a second. Calls in between hand back the applied request, so
  // brellan_throttle_combine sees no change. The test for 0 lets the first call through even if
  // the clock is still below one second.
  if (now - s->last_thermal_time < 1000000 && s->last_thermal_time != 0) {
    *out_a = s->applied[0][0];
    return *out_a;
  }
  s->last_thermal_time = now;
  thermal_sample(dev, s);
  uint32_t L = s->core_limit, N = s->nand_limit;
  // Trip lies one degree above the limit, so a filtered value exactly at the limit still throttles
  // and does not shut the channel down.
  uint32_t core = brellan_thermal_throttle_calc(dev, uint32_t(s->core_filter.accumulator), L - 7, L + 1, 7);
  uint32_t nand = brellan_thermal_throttle_calc(dev, uint32_t(s->nand_filter.accumulator), N - 5, N + 1, 7);
  // The stricter of the two requests wins; on a tie the reason is given as core.
  uint32_t out = core >= nand ? core : nand;
  if (out != 0) {
    s->thermal_events++;
    s->thermal_event_time = norwyn_getwallclocktime();
    s->thermal_reason = nand > core ? 2 : 1;
    s->thermal_event_temp = s->thermal_reason == 1 ? s->core_filter.output : s->nand_filter.output;
  } else {
    s->thermal_reason = 0;
    s->thermal_event_temp = 0;
  }
  *out_a = out;
  return out;
}

// Logs the start and end of throttling by comparing the new request with the applied one. It has
// to run before brellan_throttle_combine stores that request, or the change goes unseen. While
// throttling lasts, the message repeats at most once a minute.
void brellan_thermal_report(norwyn_nand_device *dev, uint32_t request) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr || channel_failed(dev)) return;
  uint64_t now = norwyn_getmicrotime();
  int core = s->core_filter.output;
  unsigned nand = unsigned(s->nand_filter.output);
  if (request != 0 && s->applied[0][0] == 0) {
    kqor_info("%s: Thermal throttling activated (core %d C, nand %u C), please increase your BIOS fan speed settings\n",
              nm(dev), core, nand);
    s->last_message_time = now;
  } else if (request == 0 && s->applied[0][0] != 0) {
    kqor_info("%s: Thermal throttling deactivated (core %d C, nand %u C)\n", nm(dev), core, nand);
    s->last_message_time = now;
  } else if (request != 0 && now - s->last_message_time >= 60000000ull) {
    kqor_info("%s: Thermal throttling active (core %d C, nand %u C), please increase your BIOS fan speed settings\n",
              nm(dev), core, nand);
    s->last_message_time = now;
  }
}

// ---- slot power ----

void brellan_power_monitor_init(norwyn_nand_device *dev) {
  // Leaves the monitor switched off if there is no power chip or monitoring is disabled. Otherwise
  // the chip gets its limit first, then the alarm is rearmed and only then enabled.
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  brellan_fp_filter_init(&s->power_filter, 10, 7);
  s->power_level = 0;
  s->applied[0][1] = 0;
  if (!dev->power_monitor_present) {
    wr(dev, kPowerEnable, 0);
    return;
  }
  brellan_power_chip_setup(dev, dev->slot_power_limit_mw, true);
  s->power_state = 0;
  s->alarm = 0;
  if (!dev->pcie_power_monitoring) {
    wr(dev, kPowerEnable, 0);
    kqor_info("%s: PCIe power monitor: disabled\n", nm(dev));
    return;
  }
  wr(dev, kPowerRearm, 1);
  wr(dev, kPowerEnable, 1);
  uint32_t limit = dev->slot_power_limit_mw;
  // The remainder is milliwatts: three digits.
  kqor_info("%s: PCIe power monitor enabled (%s). Limit set to %d.%03d watts.\n", nm(dev),
            dev->pipeline.slot_master ? "master" : "slave", int(limit / 1000), int(limit % 1000));
}

// Only notes the alarm. brellan_power_monitor_poll does the work later and clears the flag.
void brellan_pcie_power_alarm_intr(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s && (rd(dev, kAlarmStatus) & kPowerAlarmBit)) __atomic_store_n(&s->alarm, 1u, __ATOMIC_RELEASE);
}

// Moves the throttle level one step and derives the requests from it; returns 1 while the level is
// above 0. Only the slot master measures and decides; it shares its level through the throttle
// slot and the other pipelines copy it. The caller must have checked that the monitor state
// exists.
int brellan_power_throttle_adjust(norwyn_nand_device *dev, uint32_t *out_a, uint32_t *out_b, uint32_t *out_c) {
  brellan_smp *s = brellan_smp_of(dev);
  brellan_pipeline *pl = &dev->pipeline;
  brellan_throttle_slot *slot = pl->throttle_slot;
  if (pl->slot_master) {
    uint32_t step = ((dev->board_kind == 2 || dev->board_kind == 14) && dev->controller_kind == 3) ? 10 : 1;
    // The pending alarm counts as being over the limit, so callers must not clear the flag until
    // this function has run.
    bool pending = __atomic_load_n(&s->alarm, __ATOMIC_ACQUIRE) != 0;
    uint32_t filtered = uint32_t(brellan_fp_round_shift(s->power_filter.accumulator, s->power_filter.shift));
    // The level falls only if the filtered power is within the limit and no alarm is pending. It
    // stays between 0 and 256: with a step of 10, level 6 drops to 0 and level 250 rises to 256.
    // At 256 the shift by 3 gives 32 times the base, the same ceiling as the thermal line.
    if (filtered <= dev->slot_power_limit_mw && !pending)
      s->power_level = s->power_level > step ? s->power_level - step : 0;
    else
      s->power_level = s->power_level + step > 256 ? 256 : s->power_level + step;
    if (slot) slot->power_level = s->power_level;
  } else if (slot) {
    s->power_level = slot->power_level;
  }
  uint32_t level = s->power_level;
  *out_a = level * s->base[0] >> 3;
  if (dev->controller_kind == 3 && dev->slot_power_limit_mw < 34750) {
    *out_b = level * s->base[1] >> 3;
    *out_c = level * s->base[2] >> 3;
  } else {
    *out_b = 0;
    *out_c = 0;
  }
  if (level) {
    s->throttle_events++;
    s->last_throttle_time = norwyn_getwallclocktime();
  }
  return level ? 1 : 0;
}

// A two-state controller: idle until an alarm arrives, then throttling until the level is back at
// 0. The outputs start as the applied requests, so a poll that decides nothing asks for no change.
uint32_t brellan_power_monitor_poll(norwyn_nand_device *dev, uint64_t now, uint32_t *out_a, uint32_t *out_b,
                                    uint32_t *out_c) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) {
    *out_a = *out_b = *out_c = 0;
    return 0;
  }
  *out_a = s->applied[0][1];
  *out_b = s->applied[1][1];
  *out_c = s->applied[2][1];
  if (!dev->pcie_power_monitoring) {
    norwyn_spin_lock_irqsave(&dev->event_lock);
    if (dev->event_flag & BRELLAN_ALERT_POWER) {
      dev->event_flag &= ~BRELLAN_ALERT_POWER;
      if (dev->alert_status.kind == BRELLAN_ALERT_POWER) dev->alert_status.kind = 0;
    }
    norwyn_spin_unlock_irqrestore(&dev->event_lock);
    return 0;
  }
  bool sample = false;
  // The filter is fed every 100 ms at most, in the idle state too, so it already holds recent
  // power figures when an alarm starts the throttling.
  if (now - s->last_sample_time >= 100000) {
    int32_t mw = dev->pipeline.slot_master ? int32_t(brellan_power_chip_power_mw(dev)) : 0;
    brellan_fp_filter_update(&s->power_filter, mw);
    s->last_sample_time = now;
    sample = true;
  }
  bool alarm = __atomic_load_n(&s->alarm, __ATOMIC_ACQUIRE) != 0;
  if (s->power_state == 0) {
    if (!alarm) return *out_a;
    // The adjustment comes before the flag is cleared because it reads the flag itself. Rearming
    // the hardware follows, so that a new alarm can set the flag again.
    brellan_power_throttle_adjust(dev, out_a, out_b, out_c);
    s->power_state = 1;
    __atomic_store_n(&s->alarm, 0u, __ATOMIC_RELEASE);
    wr(dev, kPowerRearm, 1);
    norwyn_spin_lock_irqsave(&dev->event_lock);
    dev->event_flag |= BRELLAN_ALERT_POWER;
    // A power event does not displace another kind already recorded; it then only adds its bit to
    // event_flag.
    bool record = dev->alert_status.kind == 0;
    if (record) {
      dev->alert_status.kind = BRELLAN_ALERT_POWER;
      dev->alert_status.inject_word = norwyn_getwallclocktime();
      dev->alert_status.low = 0;
      dev->alert_status.high = uint16_t(dev->slot_power_limit_mw);
    }
    norwyn_spin_unlock_irqrestore(&dev->event_lock);
    if (record) dev->alert_status.value = uint16_t(brellan_power_chip_peak_power_mw(dev));
    brellan_power_chip_reset_peaks(dev, 4);
    return *out_a;
  }
  // While throttling, the level moves only on a fresh sample or an alarm, which ties the ramp to
  // the sampling interval and not to how often the poll is called.
  if (!sample && !alarm) return *out_a;
  if (!brellan_power_throttle_adjust(dev, out_a, out_b, out_c)) {
    // The level has reached 0: back to idle, and the power event is withdrawn. An event of another
    // kind stays recorded.
    s->power_state = 0;
    norwyn_spin_lock_irqsave(&dev->event_lock);
    dev->event_flag &= ~BRELLAN_ALERT_POWER;
    if (dev->alert_status.kind == BRELLAN_ALERT_POWER) dev->alert_status.kind = 0;
    norwyn_spin_unlock_irqrestore(&dev->event_lock);
  }
  if (alarm) {
    __atomic_store_n(&s->alarm, 0u, __ATOMIC_RELEASE);
    wr(dev, kPowerRearm, 1);
  }
  return *out_a;
}

// Without bit 0 of the flush support, strict sync is turned on and interrupt bit 26 masked.
// brellan_power_monitor_resume unmasks that bit under the same condition, so the two tests must
// stay alike.
void brellan_power_monitor_suspend(norwyn_nand_device *dev) {
  wr(dev, kPowerEnable, 0);
  wr(dev, kPowercutA, 2);
  if (!(dev->pipeline.powercut_flush_support & 1)) {
    dev->pipeline.strict_sync = 1;
    wr(dev, BRELLAN_INTR_MASK, rd(dev, BRELLAN_INTR_MASK) | (1u << 26));
  }
}

void brellan_power_monitor_resume(norwyn_nand_device *dev) {
  wr(dev, kPowercutB, 1);
  wr(dev, kPowercutA, 1);
  if (!(dev->pipeline.powercut_flush_support & 1))
    wr(dev, BRELLAN_INTR_MASK, rd(dev, BRELLAN_INTR_MASK) & ~(1u << 26));
  // Suspend switches the monitor off in any case; it comes back only where monitoring is
  // configured.
  if (dev->pcie_power_monitoring) wr(dev, kPowerEnable, 1);
}

// Applies the largest of the thermal, power and lifetime requests to each register; they are not
// added up. With a base of 100 and requests of 300, 800 and 0 the register gets 900. When all
// three return to 0 the base is written back.
void brellan_throttle_combine(norwyn_nand_device *dev, const uint32_t req[3][3]) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  for (int r = 0; r < 3; r++) {
    // All three sources are compared, not just the maximum, so that applied follows each of them.
    // Unchanged rows cost no register write.
    if (req[r][0] == s->applied[r][0] && req[r][1] == s->applied[r][1] && req[r][2] == s->applied[r][2]) continue;
    uint32_t m = req[r][0];
    if (req[r][1] > m) m = req[r][1];
    if (req[r][2] > m) m = req[r][2];
    if (r == 0) {
      s->combined_events++;
      // The cap at 1000000 limits only this statistic, not the register value. A request of 250000
      // adds 25000; the product needs 64 bits.
      s->combined_sum += uint64_t(m < 1000000 ? m : 1000000) * 100000 / 1000000;
      // Every pipeline of the card runs with the same register A; the
      // writes do not interleave with the card's PMP transactions.
      brellan_vart *v = dev->vart;
      if (v) norwyn_mutex_lock(&v->tr_lock);
      for (brellan_pipeline *pl = &dev->pipeline; pl != nullptr; pl = pl->next)
        brellan_ctrl_write(&pl->csr, kThrottleRegs[0], s->base[0] + m);
      if (v) norwyn_mutex_unlock(&v->tr_lock);
    } else {
      wr(dev, kThrottleRegs[r], s->base[r] + m);
    }
    // Stored after the write. The polls return these values between their updates, and the thermal
    // report compares against them.
    for (int k = 0; k < 3; k++) s->applied[r][k] = req[r][k];
  }
}
