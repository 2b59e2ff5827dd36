// Board peripherals; see brellan_peripherals.h.
#include "kernel/brellan/board/brellan_peripherals.h"

#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Drives the board's small devices over a shared two-wire bus and turns card activity into
// indicator states. Operations work on the device that owner() gives, since the pipeline, LED
// route and saved states used here are that device's. A chip transaction sits between bus_take and
// bus_give, and byte-level ones nest acquire, START, STOP and release inside that pair. Where a
// route to a power management processor is stored, indicators and power figures go through it
// instead of the bus. Activity flows from brellan_activity_tick through brellan_activity_update
// and brellan_led_set_states to brellan_led_apply.
norwyn_nand_device *owner(norwyn_nand_device *dev) { return brellan_mid_cache_dev(dev); }

// The first byte of a route is its length, so a nonzero value means a processor route has been
// stored.
bool leds_behind_pmp(norwyn_nand_device *dev) { return dev->led_route[0] != 0; }

// Takes the bus for `dev`; false (bus released) when the switch selection
// fails or a user-side tool holds the board.
bool bus_take(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  // Tested before the lock is taken, so this refusal leaves nothing to release.
  if (brellan_i2s_tool_holds(pl)) return false;  // a firmware update drives the bus
  brellan_i2s_lock(pl);
  if (brellan_i2s_select(pl, 0) != 0) {
    // The lock is dropped here on failure, so callers pair bus_give only with a true result.
    brellan_i2s_unlock(pl);
    return false;
  }
  return true;
}
void bus_give(norwyn_nand_device *dev) { brellan_i2s_unlock(&dev->pipeline); }

int led_reg(norwyn_nand_device *dev, uint8_t reg, uint8_t v) {
  dev = owner(dev);
  // Boards routed through a processor skip the register write and still report 0.
  if (leds_behind_pmp(dev)) return 0;
  return brellan_i2s_write_reg(&dev->pipeline, BRELLAN_LED_ADDRESS, reg, v);
}

// Piecewise linear: 0 to 300,000,000 bytes maps to 0..235, the next 300,000,000 to 235..246, and
// anything above stays at 246. For example 150,000,000 gives 117 and 450,000,000 gives 240. The
// products need 64 bits.
uint8_t byte_level(uint64_t d) {
  if (d <= 300000000ull) return uint8_t(d * 235 / 300000000ull);
  if (d <= 600000000ull) return uint8_t(235 + (d - 300000000ull) * 11 / 300000000ull);
  return 246;
}

}  // namespace

void brellan_led_set_psc0(norwyn_nand_device *dev, uint8_t v) { led_reg(dev, 1, v); }
void brellan_led_set_pwm0(norwyn_nand_device *dev, uint8_t v) { led_reg(dev, 2, v); }
void brellan_led_set_psc1(norwyn_nand_device *dev, uint8_t v) { led_reg(dev, 3, v); }
void brellan_led_set_pwm1(norwyn_nand_device *dev, uint8_t v) { led_reg(dev, 4, v); }

// Packs four 2-bit codes with s0 in the lowest bits. Indicator 0 arrives as 1 on / 0 off, the
// reverse of the chip's codes, so those two values are swapped while 2 and 3 pass through. The
// beacon pattern (1, 3, 3, 3) becomes 0 | 12 | 48 | 192 = 252.
uint8_t brellan_led_selector(uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
  uint8_t code0 = s0 == 0 ? 1 : s0 == 1 ? 0 : uint8_t(s0 & 3);
  return uint8_t(code0 | (s1 & 3) << 2 | (s2 & 3) << 4 | (s3 & 3) << 6);
}

int brellan_led_apply(norwyn_nand_device *dev, uint8_t s0, uint8_t s1, uint8_t s2, uint8_t s3) {
  dev = owner(dev);
  if (leds_behind_pmp(dev)) {
    vart_address route;
    kqor_memcpy(&route, dev->led_route, sizeof route);
    // The processor route carries three indicators, at addresses 1, 2 and 4, one byte apiece; s3
    // has no place there.
    const uint8_t states[3] = {s0, s1, s2};
    for (uint32_t i = 0; i < 3; i++) {
      if (states[i] > 3) return -1;
      vart_mem_write_all(dev, &route, VART_SPACE_LEDS, 1u << i, 1, &states[i]);
    }
    return 0;
  }
  if (!bus_take(dev)) {
    kqor_info("Unable to set the switch master\n");
    return -1;
  }
  // One register holds the four selectors, so a single write changes the indicators together.
  int rc = brellan_i2s_write_reg(&dev->pipeline, BRELLAN_LED_ADDRESS, 5, brellan_led_selector(s0, s1, s2, s3));
  bus_give(dev);
  return rc;
}

uint8_t brellan_activity_byte_level(uint64_t bytes) { return byte_level(bytes); }

// Same shape as byte_level but for counts: 300 reaches 235 and 500 reaches 246, so 400 gives 235 +
// 5 = 240.
uint8_t brellan_activity_count_level(uint64_t d) {
  if (d <= 300) return uint8_t(d * 235 / 300);
  if (d <= 500) return uint8_t(235 + (d - 300) * 11 / 200);
  return 246;
}

// The cases are tried in priority order: beacon, enabled power-cut flush, then no slot, flush mode
// 0 or the override, and last the activity display. Activity levels therefore show only when none
// of the earlier cases applies.
void brellan_led_set_states(norwyn_nand_device *dev, uint8_t write_level, uint8_t read_level, int override_flag) {
  dev = owner(dev);
  brellan_throttle_slot *slot = dev->pipeline.throttle_slot;
  uint8_t s[4];
  if (dev->led_beacon == BRELLAN_BEACON_ON) {
    // The beacon: indicator 0 on, the others blinking at rate 1.
    s[0] = 1;
    s[1] = s[2] = s[3] = 3;
  } else if (slot != nullptr && slot->powercut_flush_mode == BRELLAN_POWERCUT_FLUSH_ENABLED) {
    // Indicator 0 is on and the others are off, because code 1 means on for indicator 0 but off
    // for 1 to 3.
    s[0] = 1;
    s[1] = s[2] = s[3] = 1;
  } else if (slot == nullptr || slot->powercut_flush_mode == 0 || override_flag) {
    // Code 0 lights indicators 1 to 3, so this pattern has the four of them steadily on.
    s[0] = 1;
    s[1] = s[2] = s[3] = 0;
  } else {
    s[0] = 0;
    // Idle writes show steady on, levels 1 to 127 blink at rate 0 and 128 or more at rate 1. By
    // bytes alone, 128 is reached at about 163.4 million per update.
    s[1] = write_level == 0 ? 0 : write_level >= 128 ? 3 : 2;
    // Idle reads show off, unlike idle writes, which show on.
    s[2] = read_level == 0 ? 1 : read_level >= 128 ? 3 : 2;
    // The last indicator copies the busier direction, with ties and idle reads following the write
    // side. Write level 40 and read level 200 give s[1] = 2 and s[2] = 3, so s[3] = 3.
    s[3] = (write_level >= read_level || read_level == 0) ? s[1] : s[2];
  }
  // Unchanged states cost no bus traffic. Clearing led_states_valid forces the next call to apply
  // them again.
  if (dev->led_states_valid && kqor_memcmp(s, dev->led_states, 4) == 0) return;
  brellan_led_apply(dev, s[0], s[1], s[2], s[3]);
  kqor_memcpy(dev->led_states, s, 4);
  dev->led_states_valid = 1;
}

// Answers from the saved states without touching the hardware. Both blink codes are reported as 2,
// and null outputs are skipped.
void brellan_led_get_states(norwyn_nand_device *dev, uint32_t *s0, uint32_t *s1, uint32_t *s2, uint32_t *s3) {
  dev = owner(dev);
  uint32_t *out[4] = {s0, s1, s2, s3};
  for (int i = 0; i < 4; i++)
    if (out[i]) *out[i] = dev->led_states[i] == 3 ? 2 : dev->led_states[i];
}

void brellan_led_get_driver_values(norwyn_nand_device *dev, uint8_t out[6]) {
  dev = owner(dev);
  // Fills one pair per indicator 1 to 3: a constant 50, then a value derived from its saved state.
  // Indicator 2 in state 2 gives out[2] = 50 and out[3] = 96.
  for (int i = 1; i <= 3; i++) {
    uint8_t st = dev->led_states[i];
    out[2 * (i - 1)] = 50;
    out[2 * (i - 1) + 1] = st == 1 ? 255 : st == 0 ? 0 : st == 2 ? 96 : st == 3 ? 32 : 0;
  }
}

int brellan_board_beacon(norwyn_nand_device *dev, uint32_t *request) {
  norwyn_nand_device *o = owner(dev);
  // A query overwrites the request with its answer and changes nothing on the board.
  if (*request == 2) {
    *request = o->led_beacon == BRELLAN_BEACON_ON ? 1 : 0;
    return 0;
  }
  o->led_beacon = *request == 1 ? BRELLAN_BEACON_ON : BRELLAN_BEACON_NORMAL;
  // With the stop bit set, just the beacon flag is stored and the indicators are left as they are.
  if (!kqor_test_bit(BRELLAN_PF_STOP_WORKER_BIT, &o->pipeline.flags)) {
    // Forces the write even if the new pattern equals the saved one. The zero levels passed next
    // hold until the following activity update brings measured ones.
    o->led_states_valid = 0;
    brellan_led_set_states(o, 0, 0, 0);
  }
  return 0;
}

void brellan_activity_update(norwyn_nand_device *dev) {
  dev = owner(dev);
  brellan_card_counters &c = dev->counters;
  // Activity is the growth of the running totals since the snapshot stored at the end of this
  // method, so the levels are rates only if updates come at a steady interval.
  uint64_t w = c.bytes_written - c.last_written, r = c.bytes_read - c.last_read, e = c.erases - c.last_erases;
  uint8_t bw = byte_level(w), ce = brellan_activity_count_level(e);
  // Erases count as write activity, and the higher level wins: 60,000,000 bytes written give 47
  // and 200 erases give 156, so the write level is 156.
  uint8_t write_level = bw > ce ? bw : ce, read_level = byte_level(r);
  int override_flag;
  // A bad channel forces the override, which replaces the activity display unless the beacon or an
  // enabled flush mode comes first.
  if (qor_state_value(&dev->pipeline.channel_state) == NORWYN_CHANNEL_BAD)
    override_flag = 1;
  else
    override_flag = (dev->flags & (1u << 16)) ? 1 : (dev->pipeline.powercut_flush_support & 1) ? 1 : 0;
  brellan_led_set_states(dev, write_level, read_level, override_flag);
  c.last_written = c.bytes_written;
  c.last_read = c.bytes_read;
  c.last_erases = c.erases;
}

void brellan_activity_tick(norwyn_nand_device *dev, uint64_t now) {
  dev = owner(dev);
  // Devices that are not slot master do nothing here, and calls less than 1,000,000 time units
  // after the last accepted one are ignored.
  if (!dev->pipeline.slot_master || now - dev->counters.last_activity_time < 1000000) return;
  dev->counters.last_activity_time = now;
  brellan_activity_update(dev);
}

bool brellan_smp_boot_mode_probe(norwyn_nand_device *dev) {
  // Answers false for a device that is not its own cache owner, before any bus traffic.
  if (owner(dev) != dev) return false;
  brellan_pipeline *pl = &dev->pipeline;
  // Sends an address byte and nothing more; the acknowledge alone tells whether a device is
  // listening there.
  auto answers = [pl](uint8_t address) {
    brellan_i2s_acquire(pl);
    brellan_i2s_start(pl);
    bool ack = brellan_i2s_write_byte(pl, address) != 0;
    brellan_i2s_stop(pl);
    brellan_i2s_release(pl);
    return ack;
  };
  if (!bus_take(dev)) return false;
  // The normal address must stay silent first; if it answers, the second probe is not sent.
  bool boot = !answers(BRELLAN_I2S_SENSOR_MCU) && answers(BRELLAN_I2S_SENSOR_MCU + 2);
  if (boot) {
    brellan_i2s_acquire(pl);
    brellan_i2s_start(pl);
    boot = brellan_i2s_write_byte(pl, BRELLAN_I2S_SENSOR_MCU + 2) && brellan_i2s_write_byte(pl, 16);
    if (boot) {
      // A repeated START turns the transfer round to reading, and the odd address selects the read
      // direction.
      brellan_i2s_start(pl);
      boot = brellan_i2s_write_byte(pl, BRELLAN_I2S_SENSOR_MCU + 3);
      uint8_t b;
      // The byte values are discarded, because the acknowledges decide the result. The flag is set
      // on the fourth byte to mark the end of the read.
      for (int i = 0; boot && i < 4; i++) brellan_i2s_read_byte(pl, &b, i == 3);
    }
    brellan_i2s_stop(pl);
    brellan_i2s_release(pl);
  }
  bus_give(dev);
  return boot;
}

bool brellan_switch_external_power_probe(norwyn_nand_device *dev) {
  uint8_t v[4];
  // v[0] is the low-order byte, which arrives last on the wire. A failed read counts as no
  // external power.
  return brellan_pcie_switch_read(dev, 0x63C, v) == 0 && (v[0] & 0x4);
}

// ---- power monitor chip ----

bool brellan_power_behind_pmp(norwyn_nand_device *dev, vart_address *route) {
  dev = owner(dev);
  const brellan_pipeline *pl = &dev->pipeline;
  // Both conditions are needed: the key must be valid and its little-endian flag in bytes 12 to 15
  // nonzero. The flag alone is not enough, since it is also set on keys that received no route.
  if (!pl->peripheral_key_valid[BRELLAN_POWER_KEY]) return false;
  const uint8_t *key = pl->peripheral_keys[BRELLAN_POWER_KEY];
  uint32_t flag = uint32_t(key[12]) | uint32_t(key[13]) << 8 | uint32_t(key[14]) << 16 | uint32_t(key[15]) << 24;
  if (flag == 0) return false;
  // The first nine bytes of a key are the route: a length and up to eight elements.
  if (route) kqor_memcpy(route, key, 9);
  return true;
}

int brellan_power_chip_write(norwyn_nand_device *dev, uint8_t reg, uint16_t value) {
  dev = owner(dev);
  if (!bus_take(dev)) return -1;
  brellan_pipeline *pl = &dev->pipeline;
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  // The chain stops at the first byte that is not acknowledged; STOP and both releases below run
  // either way, so the bus is left idle.
  int ok = brellan_i2s_write_byte(pl, BRELLAN_POWER_CHIP) && brellan_i2s_write_byte(pl, reg) &&
           brellan_i2s_write_byte(pl, uint8_t(value >> 8)) && brellan_i2s_write_byte(pl, uint8_t(value));
  brellan_i2s_stop(pl);
  brellan_i2s_release(pl);
  bus_give(dev);
  return ok ? 0 : -1;
}

int brellan_power_chip_read(norwyn_nand_device *dev, uint8_t reg, uint16_t *out) {
  dev = owner(dev);
  if (!bus_take(dev)) return -1;
  brellan_pipeline *pl = &dev->pipeline;
  int rc = -1;
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  // The register number is written first to select it; the data then follows after a repeated
  // START with the read address.
  if (brellan_i2s_write_byte(pl, BRELLAN_POWER_CHIP) && brellan_i2s_write_byte(pl, reg)) {
    brellan_i2s_start(pl);  // repeated START
    if (brellan_i2s_write_byte(pl, BRELLAN_POWER_CHIP | 1)) {
      uint8_t hi = 0, lo = 0;
      // The high byte comes first, so 0x12 then 0x34 gives 0x1234. *out keeps its old value unless
      // the read address was acknowledged.
      brellan_i2s_read_byte(pl, &hi, 0);
      brellan_i2s_read_byte(pl, &lo, 1);
      if (out) *out = uint16_t(hi << 8 | lo);
      rc = 0;
    }
  }
  brellan_i2s_stop(pl);
  brellan_i2s_release(pl);
  bus_give(dev);
  return rc;
}

void brellan_power_chip_reset(norwyn_nand_device *dev) { brellan_power_chip_write(dev, 0, 0x8000); }

int brellan_power_chip_set_power_limit(norwyn_nand_device *dev, uint32_t limit_mw) {
  vart_address route;
  if (brellan_power_behind_pmp(dev, &route)) return brellan_pmp_set_power_limit(owner(dev), &route, limit_mw);
  // The high byte holds the limit in steps of 600 mW, rounded down: 25000 gives 41, so 0x2902 is
  // written. The step count must fit eight bits, which bounds limit_mw at 153599.
  return brellan_power_chip_write(dev, 20, uint16_t(((limit_mw / 600) << 8) + 2));
}

int brellan_power_chip_get_power_limit(norwyn_nand_device *dev, uint32_t *out) {
  vart_address route;
  if (brellan_power_behind_pmp(dev, &route)) return brellan_pmp_get_power_limit(owner(dev), &route, out);
  uint16_t v = 0;
  if (brellan_power_chip_read(dev, 20, &v) != 0) return -1;
  // Drops the low byte and scales back, so a limit set as 25000 reads as 24600.
  if (out) *out = uint32_t(v >> 8) * 600;
  return 0;
}

int brellan_power_chip_setup(norwyn_nand_device *dev, uint32_t limit_mw, bool reset) {
  if (!brellan_power_behind_pmp(dev, nullptr)) {
    // The reset goes first, as the configuration written below would otherwise be put through it.
    if (reset) brellan_power_chip_reset(dev);
    brellan_power_chip_write(dev, 0, 10655);
    brellan_power_chip_write(dev, 2, 132);
    brellan_power_chip_write(dev, 22, 1677);
    brellan_power_chip_write(dev, 21, 65520);
  }
  // Limits up to 5000 mW, including 0, are replaced by 25000. The result returned is that of the
  // limit write alone.
  if (limit_mw <= 5000) limit_mw = 25000;
  return brellan_power_chip_set_power_limit(dev, limit_mw);
}

namespace {
uint32_t reg_or_zero(norwyn_nand_device *dev, uint8_t reg) {
  uint16_t v = 0;
  return brellan_power_chip_read(dev, reg, &v) == 0 ? v : 0;
}
// One raw step is 40000 / 32767, about 1.22 mA, so a raw 8192 gives 10000 mA.
int32_t current_of(uint16_t raw) { return int16_t(uint16_t(int32_t(raw) * 40000 / 32767)); }
}  // namespace

int32_t brellan_power_chip_current_ma(norwyn_nand_device *dev) {
  vart_address route;
  if (brellan_power_behind_pmp(dev, &route)) {
    uint32_t a = 0;
    // The null outputs are figures not wanted here. The status is not needed, since a missing
    // figure leaves 0.
    brellan_pmp_read_power(owner(dev), &route, nullptr, &a, nullptr);
    return int32_t(a);
  }
  uint16_t v = 0;
  if (brellan_power_chip_read(dev, 6, &v) != 0) return 0;
  return current_of(v);
}

uint32_t brellan_power_chip_bus_mv(norwyn_nand_device *dev) {
  vart_address route;
  if (brellan_power_behind_pmp(dev, &route)) {
    uint32_t v = 0;
    brellan_pmp_read_power(owner(dev), &route, &v, nullptr, nullptr);
    return v;
  }
  // The register counts half millivolts: 24300 reads as 12150 mV.
  return reg_or_zero(dev, 4) / 2;
}

uint32_t brellan_power_chip_power_mw(norwyn_nand_device *dev) {
  vart_address route;
  if (brellan_power_behind_pmp(dev, &route)) {
    uint32_t p = 0;
    brellan_pmp_read_power(owner(dev), &route, nullptr, nullptr, &p);
    return p;
  }
  uint16_t v = 0;
  if (brellan_power_chip_read(dev, 6, &v) != 0) return 0;
  int32_t ma = current_of(v);
  // Uses a fixed 12150 mV rather than the measured bus voltage, so 2000 mA gives 24300 mW. Zero or
  // reverse current gives 0.
  return ma > 0 ? uint32_t(int64_t(ma) * 12150 / 1000) : 0;
}

uint32_t brellan_power_chip_peak_power_mw(norwyn_nand_device *dev) {
  if (brellan_power_behind_pmp(dev, nullptr)) return 0;
  // The product is taken in 64 bits before the division; a raw 1000 gives 24415 mW.
  return uint16_t(uint64_t(reg_or_zero(dev, 11)) * 480000u / 19660u);
}

void brellan_power_chip_bus_peaks_mv(norwyn_nand_device *dev, uint32_t *first, uint32_t *second) {
  bool pmp = brellan_power_behind_pmp(dev, nullptr);
  if (first) *first = pmp ? 0 : reg_or_zero(dev, 9) / 2;
  if (second) *second = pmp ? 0 : reg_or_zero(dev, 10) / 2;
}

void brellan_power_chip_shunt_peaks_uv(norwyn_nand_device *dev, uint32_t *first, uint32_t *second) {
  bool pmp = brellan_power_behind_pmp(dev, nullptr);
  // The shunt registers count in steps of 10 microvolts. Boards routed through a processor have no
  // such figure and answer 0.
  if (first) *first = pmp ? 0 : reg_or_zero(dev, 7) * 10;
  if (second) *second = pmp ? 0 : reg_or_zero(dev, 8) * 10;
}

uint32_t brellan_power_chip_shunt_uv(norwyn_nand_device *dev) {
  if (brellan_power_behind_pmp(dev, nullptr)) return 0;
  return reg_or_zero(dev, 3) * 10;
}

int brellan_power_chip_reset_peaks(norwyn_nand_device *dev, uint32_t mask) {
  if (brellan_power_behind_pmp(dev, nullptr)) return 0;
  const struct {
    uint32_t bit;
    uint8_t reg;
  } peaks[] = {{1, 9}, {2, 10}, {4, 11}, {8, 7}, {16, 8}};
  // A failed write is remembered but the remaining peaks are still tried. Mask 24, for instance,
  // selects registers 7 and 8, the two shunt peaks.
  int rc = 0;
  for (const auto &p : peaks)
    if ((mask & p.bit) && brellan_power_chip_write(dev, p.reg, 1) != 0) rc = -1;
  return rc;
}

bool brellan_power_chip_present(norwyn_nand_device *dev) {
  // A stored processor route is taken as presence, without any bus traffic.
  if (brellan_power_behind_pmp(dev, nullptr)) return true;
  uint16_t v;
  return brellan_power_chip_read(dev, 0, &v) == 0;
}

bool brellan_power_chip_not_ready(norwyn_nand_device *dev) {
  uint16_t v = 0;
  // A failed read counts as not ready, the same as bit 7 being clear.
  return brellan_power_chip_read(dev, 1, &v) != 0 || !(v & 0x80);
}

uint32_t brellan_power_chip_power_vi_mw(norwyn_nand_device *dev) {
  // Current (mA) times bus voltage (mV) is in microwatts: the product is
  // taken in 64 bits and brought to milliwatts.
  int64_t ma = brellan_power_chip_current_ma(dev);
  int64_t mv = brellan_power_chip_bus_mv(dev);
  // 2000 mA at 12000 mV gives 24,000,000 / 1000 = 24000 mW. Unlike brellan_power_chip_power_mw
  // this follows the measured voltage.
  int64_t mw = ma * mv / 1000;
  return mw > 0 ? uint32_t(mw) : 0;
}

// ---- other devices ----

int brellan_temp_sensor_read(norwyn_nand_device *dev) {
  dev = owner(dev);
  if (!bus_take(dev)) return 0;
  uint8_t v = 0;
  int rc = brellan_i2s_read_reg(&dev->pipeline, BRELLAN_TEMP_SENSOR, 0, &v);
  bus_give(dev);
  // The byte is signed, so 0xF6 is -10 degrees. A reading of 0 can also mean that the read failed.
  return rc == 0 ? int8_t(v) : 0;
}

int brellan_pcie_switch_read(norwyn_nand_device *dev, uint32_t reg, uint8_t out[4]) {
  if (out == nullptr) return -1;
  dev = owner(dev);
  if (!bus_take(dev)) return -1;
  brellan_pipeline *pl = &dev->pipeline;
  int rc = 0;
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  if (brellan_i2s_write_byte(pl, BRELLAN_PCIE_SWITCH_CMD)) {
    // The register number is split over the last two command bytes, bits 10 and 11 in the third
    // and bits 2 to 9 in the fourth; the low two bits are dropped. Register 0x63C gives 4, 0,
    // 0x3D, 0x8F.
    const uint8_t cmd[4] = {4, 0, uint8_t(0x3C | ((reg >> 10) & 3)), uint8_t((reg >> 2) & 0xFF)};
    for (uint8_t b : cmd)
      if (!brellan_i2s_write_byte(pl, b)) {
        rc = -1;
        break;
      }
  } else {
    rc = -2;
  }
  brellan_i2s_stop(pl);
  // The data phase starts only after the whole command was acknowledged, so a refused command
  // leaves `out` unwritten.
  if (rc == 0) {
    brellan_i2s_start(pl);
    if (brellan_i2s_write_byte(pl, BRELLAN_PCIE_SWITCH_DATA)) {
      // The switch sends the high-order byte first, so the array is filled from its end and the
      // last byte read is out[0].
      for (int i = 3; i >= 0; i--) brellan_i2s_read_byte(pl, &out[i], i == 0);
    } else {
      rc = -2;
    }
    brellan_i2s_stop(pl);
  }
  brellan_i2s_release(pl);
  bus_give(dev);
  return rc;
}
