// History and lifetime services of the control plane; see
// brellan_monitor_services.h.
#include "kernel/brellan/monitor/brellan_monitor_services.h"

#include <cerrno>

#include "kernel/brellan/board/brellan_peripherals.h"
#include "kernel/brellan/board/brellan_vart.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/brellan/monitor/brellan_sensors.h"
#include "kernel/brellan/monitor/brellan_smp.h"
#include "kernel/brellan/monitor/brellan_thermal.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/port/util/kqor_string.h"

namespace {
constexpr uint32_t kGovernorOff = 0x1;  // NV data flags bit 0
}

int brellan_svc_nv_read(norwyn_nand_device *dev, uint8_t *record) { return qor_nv_data_read(dev, record); }

int brellan_svc_nv_set(norwyn_nand_device *dev, const uint8_t *record) {
  return qor_nv_data_set_history(dev, record);
}

int brellan_svc_nv_get_usage(norwyn_nand_device *dev, uint64_t out[8]) { return qor_nv_data_get_usage(dev, out); }

// Works in two modes. A nonzero `wanted` copies up to that many entries to `user_entries`; zero
// copies nothing and only asks which range and how many entries there are. A failure in either
// mode returns before a field of the record is written.
int brellan_svc_nv_history(norwyn_nand_device *dev, norwyn_ioctl_nv_history_t *rec, void *user_entries) {
  if (rec->wanted != 0) {
    // The reader takes the start by pointer, so it gets a local copy and the record keeps the
    // start the caller asked for.
    uint64_t start = rec->start_time;
    uint32_t remaining = 0;
    qor_nv_range copied;
    int n = qor_nv_data_get_history(dev, rec->type, &start, rec->end_time, &remaining, user_entries, rec->wanted,
                                    &copied);
    if (n < 0) return n;
    rec->written = uint32_t(n);
    rec->covered_start = copied.start;
    rec->covered_end = copied.end;
    // This field depends on the mode: here it is what remains after the copy, in the query branch
    // it is the table count.
    rec->reader_word = remaining;
  } else {
    qor_nv_range r;
    int rc = qor_nv_data_query_history(dev, rec->type, rec->start_time, rec->end_time, &r);
    if (rc != 0) return rc;
    rec->covered_start = r.start;
    rec->covered_end = r.end;
    rec->written = r.count;
    rec->reader_word = r.table_count;
  }
  uint64_t usage[8];
  // An unreadable usage record gives an origin of 0 and does not fail the call, since the history
  // itself has been gathered by now.
  rec->origin_time = qor_nv_data_get_usage(dev, usage) == 0 ? usage[0] : 0;
  return 0;
}

int brellan_svc_lifetime_get(norwyn_nand_device *dev, norwyn_ioctl_lifetime_ext_t *rec) {
  kqor_memset(rec, 0, sizeof *rec);
  const brellan_pipeline *pl = &dev->pipeline;
  // This is the inverse of the pipeline's `governor_off`, the flag that brellan_svc_lifetime_set
  // updates. It is not the `active` field of `dev->lifetime`.
  rec->u.get.active = pl->governor_off ? 0 : 1;
  // The four bytes are the permissions brellan_svc_lifetime_set tests: index 1 to disable, 2 to
  // enable, 3 to set the target.
  kqor_memcpy(rec->u.get.caps, pl->lifetime_ext_capable, 4);
  rec->target_time = qor_nv_data_get_target_time(dev);
  return 0;
}

int brellan_svc_lifetime_set(norwyn_nand_device *dev, uint32_t enable, uint64_t target) {
  brellan_pipeline *pl = &dev->pipeline;
  const char *name = brellan_dev_name(dev);
  // Every permission first: a refused request changes nothing.
  if (enable && !pl->lifetime_ext_capable[2]) {
    kqor_err("%s: Governor enable not allowed with this product.\n", name);
    return -EINVAL;
  }
  if (!enable && !pl->lifetime_ext_capable[1]) {
    kqor_err("%s: Governor disable not allowed with this product.\n", name);
    return -EINVAL;
  }
  // Each call writes the target, so this permission is needed even when the caller only wants to
  // switch the extension on or off.
  if (!pl->lifetime_ext_capable[3]) {
    kqor_err("%s: Target date can not be configured.\n", name);
    return -EINVAL;
  }
  // The record must be intact for the flag update; the target may still
  // be refused, and then nothing has changed either.
  if (!qor_nv_data_test_flags(dev, 0)) return -EINVAL;
  if (!qor_nv_data_set_target_time(dev, target)) return -EINVAL;
  // The stored bit means off, so enabling clears it. The target goes first because it can still be
  // refused, and a refusal must leave the flag as it was.
  if (enable)
    qor_nv_data_clear_flags(dev, kGovernorOff);
  else
    qor_nv_data_set_flags(dev, kGovernorOff);
  pl->governor_off = enable ? 0 : 1;
  return 0;
}

// ---- sensors, alerts, indicators, power ----

namespace {

// Reads a control register, or gives 0 when the card has no control window, so the callers below
// need no check of their own.
uint32_t reg(norwyn_nand_device *dev, uint32_t offset) {
  return dev->pipeline.csr.ctrl ? brellan_ctrl_read(&dev->pipeline.csr, offset) : 0;
}

}  // namespace

// Readings come from the device that brellan_mid_cache_dev returns, not from the one the caller
// named.
int brellan_svc_get_sensors(norwyn_nand_device *dev, norwyn_ioctl_sensors_t *rec) {
  norwyn_nand_device *m = brellan_mid_cache_dev(dev);
  // Each of these registers holds two 16-bit figures. One read is split into both halves, so the
  // two belong to the same moment.
  uint32_t t = reg(m, BRELLAN_SYSMON_TEMP), c = reg(m, BRELLAN_SYSMON_CORE_ALARM), a = reg(m, BRELLAN_SYSMON_AUX_ALARM);
  rec->reg510[0] = uint16_t(t);
  rec->reg510[1] = uint16_t(t >> 16);
  rec->reg514 = uint16_t(reg(m, BRELLAN_SYSMON_CORE));
  rec->reg55c[0] = uint16_t(c);
  rec->reg55c[1] = uint16_t(c >> 16);
  rec->reg518 = uint16_t(reg(m, BRELLAN_SYSMON_AUX));
  rec->reg560[0] = uint16_t(a);
  rec->reg560[1] = uint16_t(a >> 16);
  rec->has_power_chip = m->power_monitor_present ? 1 : 0;
  // Board voltage and current from the monitor's power sensors.
  uint32_t volts = 0, amps = 0;
  brellan_smp_power_sensors(m, &volts, &amps);
  rec->board_voltage = uint16_t(volts);
  rec->board_current = uint16_t(amps);
  // Millivolts times milliamps over 1000 gives milliwatts: 12000 mV and 2000 mA make 24000 mW. The
  // product is taken in 64 bits because 12000 mV at 400000 mA already exceeds 32 bits.
  rec->board_power_mw = uint32_t(uint64_t(volts) * amps / 1000);
  if (m->power_monitor_present) {
    rec->shunt_uv = brellan_power_chip_shunt_uv(m);
    brellan_power_chip_shunt_peaks_uv(m, &rec->shunt_peaks_uv[0], &rec->shunt_peaks_uv[1]);
    uint32_t b0 = 0, b1 = 0;
    brellan_power_chip_bus_peaks_mv(m, &b0, &b1);
    rec->bus_peaks_mv[0] = uint16_t(b0);
    rec->bus_peaks_mv[1] = uint16_t(b1);
    rec->peak_power_mw = uint16_t(brellan_power_chip_peak_power_mw(m));
    uint32_t own = brellan_power_chip_power_mw(m);
    // The chip's own power figure replaces the product above; a zero from the chip leaves the
    // product in place.
    if (own != 0) rec->board_power_mw = own;
  }
  brellan_smp *s = brellan_smp_of(m);
  if (s != nullptr) rec->thermal_throttle = s->applied[0][0];
  // The NAND temperature sits between the NAND limit and its release point
  // and is read as degrees beside them: the hottest NAND sensor, the figure
  // the NAND thermal throttle acts on (the slot power filter is no
  // temperature and has no place here).
  int nand = brellan_get_nand_temp_max_c(m);
  rec->nand_temp = nand > 0 ? uint32_t(nand) : 0;
  brellan_get_nand_temp_limits(m, &rec->nand_temp_limit, &rec->nand_temp_release);
  brellan_get_core_temp_limits(m, &rec->core_temp_limit, &rec->core_temp_release);
  return 0;
}

int brellan_svc_get_sensor_table(norwyn_nand_device *dev, norwyn_ioctl_sensor_table_t *rec) {
  brellan_smp_cursor cur;
  brellan_smp_cursor_reset(&cur);
  uint8_t id = 0;
  uint32_t value = 0;
  uint32_t n = 0;
  // The bound is tested before the cursor moves, and sensors beyond the table's size are left out.
  // The cache lock is taken per entry, so a refresh can fall between two entries of one table.
  while (n < NORWYN_SENSOR_TABLE_MAX && brellan_smp_temp_sensor_next(dev, &cur, nullptr, &id, &value)) {
    rec->entries[n].id = id;
    rec->entries[n].kind = 0;
    rec->entries[n].value = value;
    n++;
  }
  rec->count = n;
  return 0;
}

// Serves three requests. A nonzero kind sets a limit, unless `query_only` is set, and then reads
// the window back; kind 0 with only an alert mask injects alerts; any other kind 0 request returns
// the stored alert status. `copy_out` becomes true only when the record holds an answer for the
// caller.
int brellan_svc_setpoint(norwyn_nand_device *dev, norwyn_ioctl_setpoint_t *rec, bool *copy_out) {
  norwyn_nand_device *m = brellan_mid_cache_dev(dev);
  const char *name = brellan_dev_name(dev);
  *copy_out = false;
  if (rec->kind != 0) {
    if (!rec->query_only) {
      if (rec->kind == BRELLAN_ALERT_TEMP) {
        brellan_sysmon_set_setpoint(m, BRELLAN_ALERT_TEMP, 0, rec->high);
      } else if (rec->kind == BRELLAN_ALERT_POWER && m->power_monitor_present) {
        // The remembered limit changes only once the chip has accepted the new one, because the
        // read-back below reports the remembered figure.
        if (brellan_power_chip_set_power_limit(m, rec->high) == 0) m->remembered_power_limit_mw = rec->high;
      } else {
        kqor_err("%s: Attempt to set a non-settable setpoint (0x%x).\n", name, rec->kind);
        return -EINVAL;
      }
    }
    rec->alert_mask = 0;
    rec->inject_word = 0;
    switch (rec->kind) {
      case BRELLAN_ALERT_TEMP: {
        if (qor_state_value(&m->pipeline.channel_state) == NORWYN_CHANNEL_BAD) return -ENXIO;
        uint32_t lo = 0, hi = 0;
        // Read back from the monitor, so after a set the caller sees the window in force and not
        // an echo of its request.
        brellan_sysmon_get_alert_window(m, BRELLAN_ALERT_TEMP, &lo, &hi);
        rec->low = uint16_t(lo);
        rec->high = uint16_t(hi);
        rec->value = reg(m, BRELLAN_SYSMON_TEMP) & 0xFFFF;
        break;
      }
      case BRELLAN_ALERT_POWER:
        rec->value = m->power_monitor_present ? brellan_power_chip_power_mw(m) : 0;
        rec->low = 0;
        rec->high = uint16_t(m->power_monitor_present ? m->remembered_power_limit_mw : 0);
        break;
      // This kind and the next have fixed windows and can only be queried; an attempt to set them
      // was refused above.
      case BRELLAN_ALERT_AUX:
        rec->low = 51882;
        rec->high = 57344;
        break;
      case BRELLAN_ALERT_CORE:
        rec->low = 20753;
        rec->high = 22937;
        break;
      // Only a query gets here with an unknown kind, since a set of one has already failed.
      default:
        return -EINVAL;
    }
    *copy_out = true;
    return 0;
  }
  if (rec->alert_mask != 0 && rec->inject_word == 0 && rec->value == 0) {
    // Alert injection: the record the hardware would have delivered.
    uint32_t record = 0x5E;
    const struct {
      uint32_t bit, status;
      const char *what;
    } alerts[] = {{1, 0x100, "temperature"}, {2, 0x200, "vccint"},    {4, 0x400, "vccaux"},
                  {8, 0x800, "overtemp"},    {64, 0x2000, "vcap good"}, {32, 0x1000, "vcap bad"}};
    // Mask 0x5 picks temperature and vccaux: the record grows from 0x5E to 0x15E and then 0x55E.
    // The low byte is masked off afterwards, so the handler gets 0x500.
    for (const auto &a : alerts)
      if (rec->alert_mask & a.bit) {
        record |= a.status;
        kqor_info("%s: Setting alert %s. completion record=0x%x\n", name, a.what, record);
      }
    brellan_sysmon_alert_intr(m, record & ~0xFFu, 1);
    return 0;
  }
  // The status is copied whole under the event lock, so its fields belong together.
  norwyn_spin_lock_irqsave(&dev->event_lock);
  *rec = dev->alert_status;
  norwyn_spin_unlock_irqrestore(&dev->event_lock);
  *copy_out = true;
  return 0;
}

int brellan_svc_reset_power_peaks(norwyn_nand_device *dev, uint32_t mask) {
  return brellan_power_chip_reset_peaks(brellan_mid_cache_dev(dev), mask);
}

int brellan_svc_get_led_state(norwyn_nand_device *dev, norwyn_ioctl_led_state_t *rec) {
  brellan_led_get_states(dev, &rec->states[0], &rec->states[1], &rec->states[2], &rec->states[3]);
  brellan_led_get_driver_values(dev, rec->driver_values);
  return 0;
}

int brellan_svc_pmp_power(norwyn_nand_device *dev, uint32_t *power_mw) {
  norwyn_nand_device *m = brellan_mid_cache_dev(dev);
  uint8_t own[9];
  *power_mw = 0;
  // Without a PMP address there is no route to walk, so the power monitor chip gives the figure.
  if (!brellan_pmp_get_address(m, own)) {
    *power_mw = brellan_power_chip_power_mw(m);
    return 0;
  }
  // `own[0]` is the length of the card's route and the route follows it. Each shorter prefix
  // addresses a node above the card: a length of 3 visits the prefixes of 2 bytes and then 1.
  for (int len = int(own[0]) - 1; len >= 1; len--) {
    vart_address hop{};
    hop.len = uint8_t(len);
    kqor_memcpy(hop.route, own + 1, size_t(len));
    uint8_t info[31];
    // A node that does not answer, or whose info lacks the power sensor bit, adds nothing and does
    // not fail the sum.
    if (brellan_pmp_read_info(m, &hop, info) != 0 || !(info[3] & 0x1)) continue;
    uint32_t p = 0;
    brellan_pmp_read_power(m, &hop, nullptr, nullptr, &p);
    *power_mw += p;
  }
  return 0;
}
