// The card monitor thread and its sensor caches; see brellan_sensors.h.
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/qor_nv_data.h"

#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/monitor/brellan_lifetime.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "kernel/core/kqor_info.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_string.h"

namespace {

constexpr uint32_t kSlotBytes = BRELLAN_SMP_ENTRIES * sizeof(brellan_smp_entry);
constexpr uint64_t kSecond = 1000000;

// The last name in each of these tables is the fallback that `pick` returns for an index out of
// range, so new names go before it and keep their position in step with the sensor ids.
const char *const kLocations[] = {"controller", "fpga", "adapter", "kresh", "mezz", "unknown"};
const char *const kTempNames[] = {"board",         "primary_front", "primary_middle", "primary_rear",
                                  "plx_cable",     "plx_main",      "secondary_front", "secondary_middle",
                                  "secondary_rear", "NAND_0",       "NAND_1",          "NAND_2",
                                  "junction",      "NAND_0b",       "NAND_1b",         "NAND_2b",
                                  "NAND_0_top",    "NAND_0_bottom", "NAND_1_top",      "NAND_1_bottom",
                                  "NAND_2_top",    "NAND_2_bottom", "unknown"};
// Two sensor ids share one rail here, the odd one for volts and the next even one for amps.
const char *const kRails[] = {"0.9V",    "1.0V",      "1.1V",     "1.2V",     "1.4V",     "1.5V",   "1.8V",
                              "2.5V",    "3.0V",      "3.3V",     "3.3Va",    "3.3Vb",    "4.5V",   "5.0V",
                              "12.0V",   "12.0V_ext", "1.0V_MGT", "1.2V_MGT", "3.3V_aux", "coreV",  "auxV",
                              "1.0Vb_MGT", "1.2Vb_MGT", "1.0Vb",  "12.0V_fan", "unknown"};
template <size_t N>
const char *pick(const char *const (&table)[N], uint32_t i) {
  return table[i < N ? i : N - 1];
}

norwyn_nand_device *owner(norwyn_nand_device *dev) { return brellan_mid_cache_dev(dev); }
const char *nm(norwyn_nand_device *dev) { return brellan_dev_name(dev); }

uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Matches the ids whose names in kTempNames start with NAND. Id 140 lies inside the range but is
// the junction sensor, so it is left out.
bool is_nand_id(uint8_t id) { return (id >= 137 && id <= 139) || (id >= 141 && id <= 149); }

bool disabled(const brellan_smp *s, uint8_t id) {
  for (uint32_t i = 0; i < s->disabled_count && i < BRELLAN_SMP_DISABLED_MAX; i++)
    if (s->disabled[i] == id) return true;
  return false;
}

// Hands out one cached record per call and moves the cursor past it; 0 means the walk is over or
// the device has no monitor state. The lock is dropped between calls, so callers may print or log
// in their loop, but the records can change under a walk.
int next_of(norwyn_nand_device *dev, uint32_t kind, brellan_smp_cursor *c, uint8_t *location, uint8_t *id,
            uint32_t *value) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return 0;
  int found = 0;
  norwyn_spin_lock_irqsave(&s->cache_lock);
  while (c->node < BRELLAN_SMP_NODES) {
    const brellan_smp_slot &slot = s->slots[kind][c->node];
    // The count is held to the slot's capacity, so the index cannot run past the allocation.
    uint32_t count = slot.count > BRELLAN_SMP_ENTRIES ? BRELLAN_SMP_ENTRIES : slot.count;
    if (slot.entries != nullptr && c->index < count) {
      const brellan_smp_entry &e = slot.entries[c->index++];
      // With PMPs the location comes from the node's info record; otherwise the node number itself
      // is the location.
      if (location) *location = s->use_pmp ? s->node_info[c->node][1] : c->node;
      if (id) *id = e.id;
      if (value) *value = e.value;
      found = 1;
      break;
    }
    // This node is absent or used up, so the walk goes on at the first entry of the next one.
    c->node++;
    c->index = 0;
  }
  norwyn_spin_unlock_irqrestore(&s->cache_lock);
  return found;
}

// Stores `count` records of 5 bytes into a slot (absent slots stay so).
void store(brellan_smp *s, uint32_t kind, uint32_t node, const uint8_t *records, uint32_t count) {
  if (count > BRELLAN_SMP_ENTRIES) count = BRELLAN_SMP_ENTRIES;
  norwyn_spin_lock_irqsave(&s->cache_lock);
  brellan_smp_slot &slot = s->slots[kind][node];
  if (slot.entries != nullptr) {
    for (uint32_t i = 0; i < count; i++) {
      // A record is one id byte and a little-endian 32-bit value: 80 2C 01 00 00 is id 128 with
      // value 300, which is 30.0 degrees for a temperature.
      slot.entries[i].id = records[5 * i];
      slot.entries[i].value = get32(records + 5 * i + 1);
    }
    slot.count = uint8_t(count);
  }
  norwyn_spin_unlock_irqrestore(&s->cache_lock);
}

// Writes entry `at` and makes it the last one of the slot. A slot with several entries must
// therefore be filled in ascending order from 0, as the bus voltage and current are in
// brellan_smp_refresh.
void store_one(brellan_smp *s, uint32_t kind, uint32_t node, uint8_t id, uint32_t value, uint32_t at) {
  uint8_t rec[5] = {id, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  norwyn_spin_lock_irqsave(&s->cache_lock);
  brellan_smp_slot &slot = s->slots[kind][node];
  if (slot.entries != nullptr && at < BRELLAN_SMP_ENTRIES) {
    slot.entries[at].id = rec[0];
    slot.entries[at].value = value;
    slot.count = uint8_t(at + 1);
  }
  norwyn_spin_unlock_irqrestore(&s->cache_lock);
}

// ---- board sensor microcontrollers ----

int mcu_read_block(norwyn_nand_device *dev, uint8_t address, uint8_t reg, uint32_t count, uint8_t *out) {
  brellan_pipeline *pl = &dev->pipeline;
  brellan_i2s_lock(pl);
  brellan_i2s_select(pl, 0);
  brellan_i2s_acquire(pl);
  brellan_i2s_start(pl);
  int rc = -1;
  if (brellan_i2s_write_byte(pl, address) && brellan_i2s_write_byte(pl, reg)) {
    brellan_i2s_start(pl);  // repeated START
    // The low bit of an I2C address byte selects reading, so `address` must come in its write form
    // with that bit clear.
    if (brellan_i2s_write_byte(pl, uint8_t(address | 1))) {
      // The last byte is flagged to the reader, since an I2C master ends a read by not
      // acknowledging the final byte.
      for (uint32_t i = 0; i < count; i++) brellan_i2s_read_byte(pl, &out[i], i + 1 == count);
      rc = 0;
    }
  }
  brellan_i2s_stop(pl);
  brellan_i2s_release(pl);
  brellan_i2s_unlock(pl);
  return rc;
}

// Gives 0 both for an empty sensor list and after five failed tries; the callers skip the record
// read in either case. It sleeps 50 ms after each failed try, so it belongs in thread context.
uint8_t mcu_read_count(norwyn_nand_device *dev, uint8_t address, uint8_t reg) {
  for (int attempt = 0; attempt < 5; attempt++) {
    uint8_t v = 0;
    if (mcu_read_block(dev, address, reg, 1, &v) == 0) return v;
    kqor_msleep_noload(50);
  }
  return 0;
}

int mcu_read_records(norwyn_nand_device *dev, uint8_t address, uint8_t reg, uint32_t count, uint8_t *out) {
  for (int attempt = 0; attempt < 5; attempt++)
    if (mcu_read_block(dev, address, reg, count, out) == 0) return 0;
  return -1;
}

int die_temp_tenths(norwyn_nand_device *dev) {
  uint32_t code = brellan_ctrl_read(&dev->pipeline.csr, BRELLAN_SYSMON_TEMP) & 0xFFFF;
  // The upper ten bits of the code count steps of 492 thousandths of a kelvin. Code 0x9C00 gives
  // 624 steps or 307008; less 273150 that is 33858, and over 100 it is 338, meaning 33.8 degrees
  // C.
  return (int((code >> 6) * 492) - 273150) / 100;
}

}  // namespace

void brellan_smp_cursor_reset(brellan_smp_cursor *c) { c->node = c->index = 0; }

// The three walkers differ only in the slot row they read: 0 for temperatures, 1 for power, 2 for
// fans. Temperatures are in tenths of a degree.
int brellan_smp_temp_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *l, uint8_t *id,
                                 uint32_t *v) {
  return next_of(dev, 0, c, l, id, v);
}
int brellan_smp_power_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *l, uint8_t *id,
                                  uint32_t *v) {
  return next_of(dev, 1, c, l, id, v);
}
int brellan_smp_fan_sensor_next(norwyn_nand_device *dev, brellan_smp_cursor *c, uint8_t *l, uint8_t *id,
                                uint32_t *v) {
  return next_of(dev, 2, c, l, id, v);
}

void brellan_smp_power_sensors(norwyn_nand_device *dev, uint32_t *volts_mv, uint32_t *amps_ma) {
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  uint8_t id;
  uint32_t v, volts = 0, amps = 0;
  while (brellan_smp_power_sensor_next(dev, &c, nullptr, &id, &v)) {
    // Ids 29 and 30 are the volts and amps of the 12.0V rail. Currents add up over the nodes while
    // the last voltage found stands: 1500 mA and 500 mA at 12000 mV give 2000 mA at 12000 mV.
    if (id == 29) volts = v;
    if (id == 30) amps += v;
  }
  *volts_mv = volts;
  *amps_ma = amps;
}

// Returns the first board sensor (id 128) in node order, in tenths of a degree. A result of 0 also
// stands for no such sensor in the cache.
int brellan_get_board_temp(norwyn_nand_device *dev) {
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  uint8_t id;
  uint32_t v;
  while (brellan_smp_temp_sensor_next(dev, &c, nullptr, &id, &v))
    if (id == 128) return int(v);
  return 0;
}
int brellan_get_board_temp_c(norwyn_nand_device *dev) { return brellan_get_board_temp(dev) / 10; }

namespace {
void nand_figures(norwyn_nand_device *dev, int *sum, int *count, int *max) {
  brellan_smp *s = brellan_smp_of(dev);
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  uint8_t id;
  uint32_t v;
  *sum = *count = *max = 0;
  while (brellan_smp_temp_sensor_next(dev, &c, nullptr, &id, &v)) {
    // Zero counts as no reading and would pull the average down. Sensors that
    // brellan_smp_check_invalid_sensors has disabled are passed over as well.
    if (!is_nand_id(id) || v == 0 || (s && disabled(s, id))) continue;
    *sum += int(v);
    ++*count;
    // The maximum starts at 0, so readings below zero enter the sum but leave the maximum at 0.
    if (int(v) > *max) *max = int(v);
  }
}
}  // namespace

int brellan_get_nand_temp_avg(norwyn_nand_device *dev) {
  int sum, count, max;
  nand_figures(dev, &sum, &count, &max);
  // Tenths become whole degrees, rounded down for positive sums: 451, 460 and 470 sum to 1381,
  // average 460 and give 46.
  return count ? sum / count / 10 : 0;
}
int brellan_get_nand_temp_max(norwyn_nand_device *dev) {
  int sum, count, max;
  nand_figures(dev, &sum, &count, &max);
  return max;
}
int brellan_get_nand_temp_max_c(norwyn_nand_device *dev) { return brellan_get_nand_temp_max(dev) / 10; }

int brellan_get_min_temp(norwyn_nand_device *dev) {
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  uint8_t id;
  uint32_t v;
  int min = 0;
  while (brellan_smp_temp_sensor_next(dev, &c, nullptr, &id, &v))
    if (v != 0 && (min == 0 || int(v) < min)) min = int(v);
  return min;
}

// ---- caches ----

void brellan_smp_load_node_info(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  uint8_t own[9];
  if (s == nullptr || !brellan_pmp_get_address(dev, own)) return;
  // Node k is addressed by the first k bytes of the card's own route, so slot 0 stays unused with
  // PMPs and the card itself is not asked.
  for (uint32_t k = 1; k < own[0] && k < BRELLAN_SMP_NODES; k++) {
    vart_address node{};
    node.len = uint8_t(k);
    kqor_memcpy(node.route, own + 1, k);
    // A cleared record has no sensor flags, so brellan_smp_alloc_caches makes no slots for a node
    // that did not answer.
    if (brellan_pmp_read_info(dev, &node, s->node_info[k]) != 0) kqor_memset(s->node_info[k], 0, 31);
  }
}

// Makes slots only for sensors that exist; an absent slot is what tells the readers and the
// refresh to pass a node by. With PMPs the choice rests on the node info, so
// brellan_smp_load_node_info has to come first.
void brellan_smp_alloc_caches(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  bool want[BRELLAN_SMP_KINDS][BRELLAN_SMP_NODES] = {};
  if (s->use_pmp) {
    uint8_t own[9];
    if (brellan_pmp_get_address(dev, own)) {
      for (uint32_t k = 1; k < own[0] && k < BRELLAN_SMP_NODES; k++) {
        // The flags are the 32-bit word at byte 3 of the info record: bit 1 for temperatures, bit
        // 0 for power and bit 17 for fans.
        uint32_t flags = get32(s->node_info[k] + 3);
        want[0][k] = flags & 0x2;
        want[1][k] = flags & 0x1;
        want[2][k] = flags & (1u << 17);
      }
    }
  } else {
    // These three are the slots that brellan_smp_refresh fills from the board sensor, the die and
    // the power chip when no microcontroller serves the node.
    want[0][0] = want[0][1] = want[1][2] = true;
    for (uint32_t k = 0; k < BRELLAN_SMP_NODES; k++) {
      if (s->temp_mcu[k]) want[0][k] = true;
      if (s->power_mcu[k]) want[1][k] = true;
    }
  }
  static const char *const what[] = {"temp", "power", "tach"};
  for (uint32_t kind = 0; kind < BRELLAN_SMP_KINDS; kind++)
    for (uint32_t k = 0; k < BRELLAN_SMP_NODES; k++) {
      // Slots that already exist are kept, so a repeated call only adds what is missing.
      if (!want[kind][k] || s->slots[kind][k].entries != nullptr) continue;
      auto *e = static_cast<brellan_smp_entry *>(kqor_malloc(kSlotBytes));
      if (e == nullptr) {
        kqor_err("%s: %s (%s) kqor_malloc() failed\n", nm(dev), "smp_adc_cache_alloc", what[kind]);
        // The slots made so far stay usable, and the rest count as absent.
        return;
      }
      kqor_memset(e, 0, kSlotBytes);
      // The memory is allocated and cleared first; the lock covers only the moment the slot
      // becomes visible to readers.
      norwyn_spin_lock_irqsave(&s->cache_lock);
      s->slots[kind][k].entries = e;
      s->slots[kind][k].count = 0;
      norwyn_spin_unlock_irqrestore(&s->cache_lock);
    }
}

void brellan_smp_free_caches(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  for (auto &kind : s->slots)
    for (auto &slot : kind) {
      norwyn_spin_lock_irqsave(&s->cache_lock);
      brellan_smp_entry *e = slot.entries;
      // The slot is emptied under the lock and the memory freed after it. Readers touch entries
      // only while they hold the same lock, so none can still be using them.
      slot.entries = nullptr;
      slot.count = 0;
      norwyn_spin_unlock_irqrestore(&s->cache_lock);
      if (e) kqor_free(e, kSlotBytes);
    }
}

// Rewrites the cached records from the hardware, either through the PMPs on the card's route or
// from the board's own sensors. It waits on buses and may sleep, so it runs from the monitor
// thread's tick.
void brellan_smp_refresh(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  // A firmware update drives the board's bus and link itself: a refresh in
  // between would break into its transactions. The cached records stay.
  if (brellan_i2s_tool_holds(&dev->pipeline)) return;
  uint8_t buf[256];
  if (s->use_pmp) {
    uint8_t own[9];
    if (!brellan_pmp_get_address(dev, own)) return;
    static const uint8_t spaces[BRELLAN_SMP_KINDS] = {VART_SPACE_TEMPS, VART_SPACE_SENSORS, VART_SPACE_FANS};
    for (int L = int(own[0]) - 1; L >= 1; L--) {
      vart_address node{};
      node.len = uint8_t(L);
      kqor_memcpy(node.route, own + 1, size_t(L));
      for (uint32_t kind = 0; kind < BRELLAN_SMP_KINDS; kind++) {
        // A node without this kind of sensor has no slot, which saves a bus read.
        if (uint32_t(L) >= BRELLAN_SMP_NODES || s->slots[kind][L].entries == nullptr) continue;
        uint32_t n = vart_mem_read_all(dev, &node, spaces[kind], 0, sizeof buf, buf);
        // Only whole records count; anything else clears the slot.
        store(s, kind, uint32_t(L), buf, (n != 0 && n % 5 == 0) ? n / 5 : 0);
      }
    }
    return;
  }
  for (uint32_t k = 0; k < BRELLAN_SMP_NODES; k++) {
    if (s->temp_mcu[k]) {
      // Register 16 gives the length of the temperature records in bytes and 17 the records; 18
      // and 19 do the same for power. The length fits in a byte, so at most 51 records of 5 bytes
      // are taken and they lie within `buf`. When a read fails, the slot keeps its older records.
      uint8_t bytes = mcu_read_count(dev, s->temp_mcu[k], 16);
      if (bytes != 0 && mcu_read_records(dev, s->temp_mcu[k], 17, sizeof buf, buf) == 0) store(s, 0, k, buf, bytes / 5);
    } else if (k == 0) {
      // The board sensor's reading is multiplied by 10 to match the tenths the other temperatures
      // use.
      store_one(s, 0, 0, 128, uint32_t(brellan_temp_sensor_read(dev) * 10), 0);
    } else if (k == 1) {
      store_one(s, 0, 1, 140, uint32_t(die_temp_tenths(dev)), 0);
    }
    if (s->power_mcu[k]) {
      uint8_t bytes = mcu_read_count(dev, s->power_mcu[k], 18);
      if (bytes != 0 && mcu_read_records(dev, s->power_mcu[k], 19, sizeof buf, buf) == 0) store(s, 1, k, buf, bytes / 5);
    } else if (k == 2) {
      // Stored under ids 29 and 30, the ones brellan_smp_power_sensors looks for.
      store_one(s, 1, 2, 29, brellan_power_chip_bus_mv(dev), 0);
      store_one(s, 1, 2, 30, uint32_t(brellan_power_chip_current_ma(dev)), 1);
    }
  }
}

void brellan_smp_check_invalid_sensors(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr || s->invalid_checked) return;
  // Set before the walk, so the check is made once in the life of this state.
  s->invalid_checked = true;
  brellan_smp_cursor c;
  brellan_smp_cursor_reset(&c);
  uint8_t id;
  uint32_t v;
  while (brellan_smp_temp_sensor_next(dev, &c, nullptr, &id, &v)) {
    // Only ids 137 to 139 are judged, and 990 tenths is 99.0 degrees. A disabled sensor no longer
    // counts in the NAND figures but still appears in the "sensors" node.
    if (id < 137 || id > 139 || v < 990 || disabled(s, id)) continue;
    if (s->disabled_count >= BRELLAN_SMP_DISABLED_MAX) break;
    kqor_info("%s: Thermal sensor %s appears invalid, disabling.\n", nm(dev), pick(kTempNames, id - 128u));
    s->disabled[s->disabled_count++] = id;
  }
}

// ---- the "sensors" node ----

int brellan_smp_sensors_show(void *data, uint32_t, kqor_info_data *h) {
  auto *dev = static_cast<norwyn_nand_device *>(data);
  kqor_info_printf(h, "Node       ID   Name             Units    Value\n");
  for (uint32_t kind = 0; kind < BRELLAN_SMP_KINDS; kind++) {
    brellan_smp_cursor c;
    brellan_smp_cursor_reset(&c);
    uint8_t loc = 0, id = 0;
    uint32_t v = 0;
    // The raw value is split into whole units and a fraction of matching width: 338 tenths prints
    // as 33.8, and 12050 mV as 12.050.
    const uint32_t divisor = kind == 0 ? 10 : kind == 1 ? 1000 : 1;
    while (next_of(dev, kind, &c, &loc, &id, &v)) {
      const char *name, *unit;
      if (kind == 0) {
        // Ids below 128 would wrap in the subtraction, so they go straight to index 22, the
        // "unknown" entry.
        name = pick(kTempNames, id >= 128 ? id - 128u : 22u);
        unit = "deg_C";
      } else if (kind == 1) {
        // Ids 29 and 30 both give index 14, "12.0V"; the odd one prints as volts and the even one
        // as amps.
        name = pick(kRails, id >= 1 ? (id - 1u) / 2 : 0u);
        unit = (id & 1) ? "volts" : "amps";
      } else {
        name = id == 0 ? "fan0" : "unknown";
        unit = "rpm";
      }
      kqor_info_printf(h, "%-10s ", pick(kLocations, loc));
      kqor_info_printf(h, "0x%02x %-16s ", id, name);
      kqor_info_printf(h, "%-6s %4d.", unit, int(v / divisor));
      switch (divisor) {
        case 1:
          kqor_info_printf(h, "0  ");
          break;
        case 10:
          kqor_info_printf(h, "%-3d", int(v % 10));
          break;
        case 100:
          kqor_info_printf(h, "%02d", int(v % 100));
          break;
        case 1000:
          kqor_info_printf(h, "%03d", int(v % 1000));
          break;
        default:
          kqor_info_printf(h, "***");
      }
      kqor_info_printf(h, "\n");
    }
  }
  return 0;
}

// Called on each tick, because the parent directory may not exist yet on an earlier one. Once
// `smp_dir` is set the call does nothing.
void brellan_smp_info_init(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr || dev->info_dir == nullptr || s->smp_dir != nullptr) return;
  if (kqor_info_create_dir(dev->info_dir, "smp", &s->smp_dir) != 0) {
    // Left null so that the next tick tries again.
    s->smp_dir = nullptr;
    return;
  }
  kqor_info_create_text(s->smp_dir, "sensors", 0444, brellan_smp_sensors_show, dev);
}

void brellan_smp_info_remove(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s != nullptr && s->smp_dir != nullptr) kqor_info_remove_node(&s->smp_dir);
}

// ---- lifetime and upset reports ----

int brellan_smp_lifetime_report(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  // Bit 19 of the first node's flags marks that it takes lifetime records.
  if (s == nullptr || !s->use_pmp || !(get32(s->node_info[1] + 3) & (1u << 19))) return 0;
  uint64_t W = dev->pipeline.bytes_written;
  if (W == s->reported_written) return 0;
  uint8_t own[9];
  if (!brellan_pmp_get_address(dev, own)) {
    kqor_err("%s: PBW poll failed to get address\n", nm(dev));
    return -1;
  }
  uint64_t R = uint64_t(dev->lifetime.endurance_gb) * 1000000000ull;
  // Computed in 128 bits: W x 100 overflows 64 bits near the counter limit.
  uint32_t pct = 0;
  // The used share is rounded to the nearest percent and taken from 100. With an endurance of 200
  // units and 31 written, (100 + 3100) / 200 is 16, which leaves 84. No known endurance, or one
  // that is used up, reports 0.
  if (R != 0 && R > W) pct = 100 - uint32_t((unsigned __int128)(R / 2 + (unsigned __int128)W * 100) / R);
  uint8_t rec[10];
  // The record is the byte count in little-endian order, then the percentage, then the device
  // number.
  for (int i = 0; i < 8; i++) rec[i] = uint8_t(W >> (8 * i));
  rec[8] = uint8_t(pct);
  rec[9] = uint8_t(dev->devnum);
  vart_address first{};
  first.len = 1;
  first.route[0] = own[1];
  vart_mem_write_all(dev, &first, VART_SPACE_LIFETIME, 0, sizeof rec, rec);
  s->reported_written = W;
  return 1;
}

void brellan_smp_upset_report(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  uint32_t counts[3];
  // The exchange reads and clears each counter in one step, so an upset counted at the same moment
  // is kept for the next tick.
  for (int i = 0; i < 3; i++) counts[i] = __atomic_exchange_n(&dev->pipeline.upset_counts[i], 0u, __ATOMIC_ACQ_REL);
  if ((counts[0] | counts[1] | counts[2]) == 0) return;
  uint64_t wall = norwyn_getwallclocktime();
  if (s->reports_upset_addresses) {
    char parts[2][12] = {};
    char line[12];
    uint32_t held = 0, len = 0;
    // Joins the text lines into one report. A PA line is held first and an LA line second; a WD
    // line then completes the message. If another line follows the pair, the pair is printed alone
    // and that line is dropped.
    auto finish = [&](void) {
      line[len] = 0;
      if (len >= 2 && held == 2 && line[0] == 'W' && line[1] == 'D') {
        kqor_info("%s: SEU Address: %s, %s, %s\n", nm(dev), parts[0], parts[1], line);
        held = 0;
      } else if (held == 2) {
        kqor_info("%s: SEU Address: %s, %s\n", nm(dev), parts[0], parts[1]);
        held = 0;
      } else if (len >= 2 && held == 0 && line[0] == 'P' && line[1] == 'A') {
        // The extra byte copies the terminator. A line has at most 11 characters, so it fits the
        // 12 bytes of a part.
        kqor_memcpy(parts[0], line, len + 1);
        held = 1;
      } else if (len >= 2 && held == 1 && line[0] == 'L' && line[1] == 'A') {
        kqor_memcpy(parts[1], line, len + 1);
        held = 2;
      }
      len = 0;
    };
    // The limit of 400 reads keeps a source that does not run dry from holding up the tick. A word
    // with bit 31 set ends the loop earlier.
    for (int i = 0; i < 400; i++) {
      uint32_t v = brellan_ctrl_read(&dev->pipeline.csr, 0x1B04);
      if (v & 0x80000000u) break;
      char ch = char(v & 0xFF);
      if (ch == 13) {
        finish();
        continue;
      }
      line[len++] = ch;
      // A line is closed at 11 characters even without a carriage return, which leaves room for
      // the terminator.
      if (len == 11) finish();
    }
  }
  if (s->upset_log) s->upset_log(dev, wall, counts);
}

// ---- the tick and the thread ----

void brellan_smp_poll(norwyn_nand_device *dev, uint64_t now) {
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return;
  if (!brellan_device_locked(dev)) {
    // Rows are the throttle registers and columns the requesters: thermal, power, lifetime. The
    // three polls fill the matrix and must come before brellan_throttle_combine, which takes it as
    // a whole.
    uint32_t req[3][3] = {};
    brellan_thermal_poll(dev, now, &req[0][0], &req[1][0], &req[2][0]);
    brellan_power_monitor_poll(dev, now, &req[0][1], &req[1][1], &req[2][1]);
    brellan_lifetime_poll(dev, now, &req[0][2], &req[1][2], &req[2][2]);
    // A stamp of 0 means no refresh has run yet, so the first unlocked tick fills the caches
    // without waiting a second.
    if (now - s->last_refresh >= kSecond || s->last_refresh == 0) {
      brellan_smp_refresh(dev);
      // The NV data copied into a log opener since is refreshed here, in
      // thread context: the openers only copy it.
      qor_nv_data_service(dev);
      s->last_refresh = now;
    }
    if (now - s->last_lifetime_report >= kSecond) {
      // Stamped before the report, so a failed one is tried again after a second and not on the
      // next tick.
      s->last_lifetime_report = now;
      brellan_smp_lifetime_report(dev);
    }
    brellan_thermal_report(dev, req[0][0]);
    brellan_throttle_combine(dev, req);
    brellan_activity_tick(dev, now);
    if (now - s->last_stats >= kSecond) {
      s->last_stats = now;
      // Caps the input at 1000000 and maps it onto 0 to 100000, so 250000 becomes 25000.
      auto scaled = [](uint64_t v) { return (v < 1000000 ? v : 1000000) * 100000 / 1000000; };
      uint32_t a = brellan_ctrl_read(&dev->pipeline.csr, 0x94);
      // A register value at or below the base counts as 0, which avoids an unsigned wrap.
      brellan_fp_average_add(&s->stats[0], scaled(a > s->base[0] ? a - s->base[0] : 0));
      for (int k = 0; k < 3; k++) brellan_fp_average_add(&s->stats[k + 1], scaled(s->applied[0][k]));
    }
    if (s->fan_minimum_rpm != 0 && now - s->last_fan_check >= 5 * kSecond) {
      s->last_fan_check = now;
      brellan_smp_cursor c;
      brellan_smp_cursor_reset(&c);
      uint8_t id;
      uint32_t rpm;
      while (brellan_smp_fan_sensor_next(dev, &c, nullptr, &id, &rpm)) {
        if (id != 0 || rpm >= s->fan_minimum_rpm) continue;
        // After a warning the fan check stays quiet for 43200 seconds, or 12 hours. The stamp is
        // shared, so a slow fan on one node also holds back the warning for another.
        if (s->last_fan_warning != 0 && now - s->last_fan_warning < 43200 * kSecond) continue;
        kqor_info("%s: Fan %u RPM less than minimum threshold %u\n", nm(dev), rpm, s->fan_minimum_rpm);
        s->last_fan_warning = now;
      }
    }
  }
  brellan_smp_info_init(dev);
  brellan_smp_check_invalid_sensors(dev);
  brellan_smp_upset_report(dev);
}

// Owns the sensor caches: it allocates them on entry and frees them on exit. The poll runs outside
// `lock`, so a stop request that arrives during a pass takes effect once the pass is done.
int brellan_smp_monitor_thread(void *arg) {
  auto *dev = static_cast<norwyn_nand_device *>(arg);
  brellan_smp *s = brellan_smp_of(dev);
  brellan_smp_alloc_caches(dev);
  while (true) {
    norwyn_spin_lock_irqsave(&s->lock);
    // The stop flag is tested under the lock before waiting, so a stop set earlier is seen at once
    // and not after a full wait.
    if (!s->stop) norwyn_condvar_timedwait_noload(&s->cv, &s->lock, 20000);
    bool stop = s->stop;
    norwyn_spin_unlock_irqrestore(&s->lock);
    if (stop) break;
    brellan_smp_poll(dev, norwyn_getmicrotime());
  }
  brellan_smp_free_caches(dev);
  norwyn_spin_lock_irqsave(&dev->pipeline.exit_lock);
  // Clearing the bit tells brellan_smp_monitor_stop that the thread is done with its state, so
  // this comes after the caches are freed. It happens under `exit_lock`, where the stopper tests
  // the bit before it waits, so the broadcast cannot fall between that test and the wait.
  kqor_clear_bit(BRELLAN_PF_SMP_RUNNING_BIT, &dev->pipeline.flags);
  norwyn_condvar_broadcast(&dev->pipeline.exit_cv);
  norwyn_spin_unlock_irqrestore(&dev->pipeline.exit_lock);
  return 0;
}

int brellan_smp_monitor_start(norwyn_nand_device *dev) {
  // Only the device that brellan_mid_cache_dev names as owner runs a thread; for the others this
  // is a success with nothing done.
  if (owner(dev) != dev) return 0;
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr) return 0;
  kqor_snprintf(s->cv_name, sizeof s->cv_name, "%s_smp_cv", nm(dev));
  kqor_snprintf(s->lock_name, sizeof s->lock_name, "%s_smp_lk", nm(dev));
  norwyn_condvar_init(&s->cv, s->cv_name);
  norwyn_init_spin(&s->lock, s->lock_name);
  s->stop = false;
  // Set before the thread exists, because the thread clears it when it ends. Set afterwards, it
  // could outlive a thread that had already finished, and the stop would wait without end.
  kqor_set_bit(BRELLAN_PF_SMP_RUNNING_BIT, &dev->pipeline.flags);
  s->thread_started = true;
  if (norwyn_create_kthread(brellan_smp_monitor_thread, dev, 0, "%s-smp", nm(dev)) != 0) {
    // Undone so that a later stop returns at once and does not wait for a thread that was not
    // created. The start still answers 0.
    kqor_clear_bit(BRELLAN_PF_SMP_RUNNING_BIT, &dev->pipeline.flags);
    s->thread_started = false;
  }
  return 0;
}

void brellan_smp_monitor_wake(norwyn_nand_device *dev) {
  brellan_smp *s = brellan_smp_of(dev);
  norwyn_spin_lock_irqsave(&s->lock);
  norwyn_condvar_signal(&s->cv);
  norwyn_spin_unlock_irqrestore(&s->lock);
}

// Asks the thread to end and waits until it has. A call that finds the stop already requested
// returns without waiting, so only the first caller tears down the lock and condition variable.
void brellan_smp_monitor_stop(norwyn_nand_device *dev) {
  if (owner(dev) != dev) return;
  brellan_smp *s = brellan_smp_of(dev);
  if (s == nullptr || !s->thread_started) return;
  norwyn_spin_lock_irqsave(&s->lock);
  bool already = s->stop;
  s->stop = true;
  norwyn_spin_unlock_irqrestore(&s->lock);
  if (already) return;
  while (kqor_test_bit(BRELLAN_PF_SMP_RUNNING_BIT, &dev->pipeline.flags)) {
    // Wakes the thread from its timed wait on each round, so it need not sleep out the interval
    // before it sees the flag.
    brellan_smp_monitor_wake(dev);
    norwyn_spin_lock_irqsave(&dev->pipeline.exit_lock);
    if (kqor_test_bit(BRELLAN_PF_SMP_RUNNING_BIT, &dev->pipeline.flags))
      norwyn_condvar_timedwait(&dev->pipeline.exit_cv, &dev->pipeline.exit_lock, 100000);
    norwyn_spin_unlock_irqrestore(&dev->pipeline.exit_lock);
  }
  // Reached only with the running bit clear. By then the thread has left its loop and no longer
  // uses this lock or condition variable.
  norwyn_condvar_destroy(&s->cv);
  norwyn_destroy_spin(&s->lock);
  s->thread_started = false;
}
