// Sensor, alert, history, power-peak, indicator and lifetime codes: the
// records are gathered by card management (qor_card_ops) and copied here.
#include <cstring>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Answers control codes that report or change card-wide measurements and records. Most handlers
// follow one path: build or copy in a record, call an optional hook in the card's table, then copy
// the record to the caller. Both the table and the hook are tested before a call, and a missing
// one gives zeros, success or an error depending on the code. The usage statistics also draw on
// counters held in the pipeline and the device.
const qor_card_ops *ops(norwyn_nand_device *dev) { return dev->card; }
const char *name_of(norwyn_nand_device *dev) { return norwyn_nand_get_bus_name(dev); }

// The state word counts only together with the kind: a client of another kind in the same state is
// not an attached device.
bool client_attached(brellan_pipeline *pl) {
  return pl->client_kind == QOR_CLIENT_KIND_DEVICE && qor_state_value(&pl->client_state) == QOR_CLIENT_ATTACHED;
}

}  // namespace

NORWYN_HANDLER(norwyn_ioctl_get_sensors) {
  norwyn_ioctl_sensors_t rec;
  memset(&rec, 0, sizeof rec);
  // A bad channel is refused before the card is asked, so no sensor hook runs for it.
  if (qor_state_value(&pl->channel_state) == NORWYN_CHANNEL_BAD) return -ENXIO;
  if (ops(dev) != nullptr && ops(dev)->get_sensors != nullptr) {
    int rc = ops(dev)->get_sensors(dev, &rec);
    if (rc != 0) return rc;
  }
  // Without a sensor hook the zeroed record still goes out and the call succeeds.
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_sensor_table) {
  // The caller's content is discarded: the table always starts at the
  // first sensor.
  norwyn_ioctl_sensor_table_t rec;
  memset(&rec, 0, sizeof rec);
  if (ops(dev) != nullptr && ops(dev)->get_sensor_table != nullptr) ops(dev)->get_sensor_table(dev, &rec);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_setpoint) {
  norwyn_ioctl_setpoint_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (ops(dev) == nullptr || ops(dev)->setpoint == nullptr) return -EINVAL;
  // The hook decides whether the record goes back; starting from false, the caller's memory stays
  // untouched unless the hook asks.
  bool copy_out = false;
  int rc = ops(dev)->setpoint(dev, &rec, &copy_out);
  if (rc != 0) return rc;
  return copy_out ? norwyn_copy_out(arg, &rec, sizeof rec) : 0;
}

NORWYN_HANDLER(norwyn_ioctl_set_alarm_enables) {
  uint32_t mask = 0;
  if (norwyn_copy_in(&mask, arg, sizeof mask) != 0) return -EFAULT;
  if (ops(dev) == nullptr || ops(dev)->reset_power_peaks == nullptr) return 0;
  // Any failure of the hook is flattened to -1, while a card without the hook counts as success.
  return ops(dev)->reset_power_peaks(dev, mask) != 0 ? -1 : 0;
}

NORWYN_HANDLER(norwyn_ioctl_get_nv_history) {
  norwyn_ioctl_nv_history_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  // The type matters only when entries are wanted: type 9 with wanted 0 passes, type 9 with wanted
  // 1 is refused.
  if (rec.wanted != 0 && (rec.type < 1 || rec.type > 5)) {
    kqor_err("%s: Unknown history type %d\n", name_of(dev), int(rec.type));
    return -EINVAL;
  }
  if (ops(dev) == nullptr || ops(dev)->nv_history == nullptr) return -EINVAL;
  // The hook also receives the caller's address just behind the record; the record itself goes
  // back only after the hook succeeds.
  int rc = ops(dev)->nv_history(dev, &rec, norwyn_user_offset(arg, sizeof rec));
  if (rc != 0) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_active_history) {
  auto *buf = static_cast<uint8_t *>(kqor_malloc(sizeof(norwyn_ioctl_active_history_t)));
  if (buf == nullptr) return -ENOMEM;
  memset(buf, 0, sizeof(norwyn_ioctl_active_history_t));
  // A missing hook gives -2 and takes the same logged failure path as a failed read, so the buffer
  // is freed either way.
  int rc = ops(dev) != nullptr && ops(dev)->nv_read != nullptr ? ops(dev)->nv_read(dev, buf) : -2;
  if (rc != 0)
    kqor_err("%s failed to read active history data\n", name_of(dev));
  else
    rc = norwyn_copy_out(arg, buf, sizeof(norwyn_ioctl_active_history_t));
  kqor_free(buf, sizeof(norwyn_ioctl_active_history_t));
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_set_active_history) {
  if (!pl->vc_conversion) return -EINVAL;
  if (client_attached(pl)) {
    kqor_err("%s: device attached, history data cannot be set.\n", name_of(dev));
    return -EINVAL;
  }
  auto *buf = static_cast<uint8_t *>(kqor_malloc(sizeof(norwyn_ioctl_active_history_t)));
  if (buf == nullptr) return -ENOMEM;
  int rc = norwyn_copy_in(buf, arg, sizeof(norwyn_ioctl_active_history_t));
  // The hook sees the buffer only after a complete copy-in; a failed copy skips it and still
  // reaches the free.
  if (rc == 0) rc = ops(dev) != nullptr && ops(dev)->nv_set != nullptr ? ops(dev)->nv_set(dev, buf) : -EINVAL;
  kqor_free(buf, sizeof(norwyn_ioctl_active_history_t));
  return rc;
}

NORWYN_HANDLER(norwyn_ioctl_get_lifetime_ext) {
  norwyn_ioctl_lifetime_ext_t rec;
  memset(&rec, 0, sizeof rec);
  if (ops(dev) != nullptr && ops(dev)->lifetime_get != nullptr) ops(dev)->lifetime_get(dev, &rec);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_set_lifetime_ext) {
  norwyn_ioctl_lifetime_ext_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (ops(dev) == nullptr || ops(dev)->lifetime_set == nullptr) return -EINVAL;
  // Only the enable word and the target time are passed on; the rest of the record is ignored.
  return ops(dev)->lifetime_set(dev, rec.u.set.enable, rec.target_time);
}

NORWYN_HANDLER(norwyn_ioctl_get_write_governor) {
  // The write governor's filters are the lifetime extender's; it is never
  // running in this driver, so every filter reads 0.
  norwyn_ioctl_write_governor_t rec;
  memset(&rec, 0, sizeof rec);
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

NORWYN_HANDLER(norwyn_ioctl_get_usage_stats) {
  norwyn_ioctl_usage_stats_t rec;
  memset(&rec, 0, sizeof rec);
  rec.phys_bytes_written = pl->bytes_written;
  rec.phys_bytes_read = dev->counters.bytes_read;
  // Lifetime logical counts and attach seconds from the card's usage
  // record (left 0 when it cannot be read). The storage device's request
  // and erase counters are reported by the storage layer once it is
  // attached; until then they read 0.
  uint64_t usage[8];
  // The array starts uninitialised, so its entries may be read only after the hook has returned 0.
  if (ops(dev) != nullptr && ops(dev)->nv_get_usage != nullptr && ops(dev)->nv_get_usage(dev, usage) == 0) {
    rec.logical_bytes_written = usage[2];
    rec.logical_bytes_read = usage[4];
    rec.attach_seconds = uint32_t(usage[5]);
  }
  // Two separate relaxed loads: each value is whole, but the pair is not one snapshot.
  rec.mem_current = __atomic_load_n(&dev->memstat.current, __ATOMIC_RELAXED);
  rec.mem_peak = __atomic_load_n(&dev->memstat.peak, __ATOMIC_RELAXED);
  rec.rated_lifespan_days = dev->lifetime.lifespan_days;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}
