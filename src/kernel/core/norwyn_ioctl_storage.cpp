// Storage-device control codes: the low-level format request and the
// capacity query through the card services table; attach, detach, TRIM
// and the format capacity through the storage table.
#include <cstring>

#include "kernel/core/norwyn_control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/core/norwyn_storage.h"
#include "kernel/port/shim/kqor_log.h"

// Starts the format; a refusal is answered without copying the record
// back, a started format copies it back with its registry number.
NORWYN_HANDLER(norwyn_ioctl_format) {
  norwyn_ioctl_format_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (dev->card == nullptr || dev->card->format_start == nullptr) return -EOPNOTSUPP;
  int rc = dev->card->format_start(pl, &rec);
  if (rc < 0) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

// Fills the default and largest format size; negative answers as they are.
NORWYN_HANDLER(norwyn_ioctl_get_capacity) {
  norwyn_ioctl_capacity_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (dev->card == nullptr || dev->card->format_capacity == nullptr) return -EOPNOTSUPP;
  int rc = dev->card->format_capacity(pl, &rec);
  if (rc < 0) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

// Attach, detach, TRIM and the format capacity reach the storage device
// through the table it installs (norwyn_storage.h).

// Attaches the channel-0 pipeline's storage device with the caller's
// attach flags; a running format or an attached or attaching device makes
// the attach refuse (-EBUSY).
NORWYN_HANDLER(norwyn_ioctl_attach) {
  uint32_t flags = 0;
  if (norwyn_copy_in(&flags, arg, sizeof flags) != 0) return -EFAULT;
  const norwyn_storage_ops *st = norwyn_storage();
  if (st == nullptr || st->attach == nullptr) return -EOPNOTSUPP;
  return st->attach(dev, pl, flags);
}

NORWYN_HANDLER(norwyn_ioctl_detach) {
  uint32_t flags = 0;
  if (norwyn_copy_in(&flags, arg, sizeof flags) != 0) return -EFAULT;
  if (pl->log == nullptr) {
    kqor_info("%s: qor-blk not attached\n", norwyn_nand_get_bus_name(dev));
    return -EINVAL;
  }
  const norwyn_storage_ops *st = norwyn_storage();
  if (st == nullptr || st->detach == nullptr) return -EOPNOTSUPP;
  return st->detach(pl, flags);
}

NORWYN_HANDLER(norwyn_ioctl_detach_ready) {
  if (pl->log == nullptr || pl->client_device == nullptr) return -EINVAL;
  const norwyn_storage_ops *st = norwyn_storage();
  if (st == nullptr || st->detach_ready == nullptr) return -EOPNOTSUPP;
  uint32_t ready = 0;
  int rc = st->detach_ready(pl, &ready);
  if (rc) return rc;
  return norwyn_copy_out(arg, &ready, sizeof ready);
}

// TRIM of an attached device; a range that wraps or reaches beyond the
// device's user capacity is refused (-EINVAL) before anything is unmapped.
NORWYN_HANDLER(norwyn_ioctl_trim) {
  if (pl->client_kind != QOR_CLIENT_KIND_DEVICE || qor_state_value(&pl->client_state) != QOR_CLIENT_ATTACHED) {
    kqor_err("%s: Invalid request for TRIM. Brellan is not attached.\n", norwyn_nand_get_bus_name(dev));
    return -EINVAL;
  }
  norwyn_ioctl_trim_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  const norwyn_storage_ops *st = norwyn_storage();
  if (st == nullptr || st->trim == nullptr) return -EOPNOTSUPP;
  return st->trim(pl, rec.lba, rec.count, rec.synchronous);
}

// An atomic write of the vectors behind the record's 8-byte header, in
// the caller's memory (each vector's buffer too); the result word at +4.
NORWYN_HANDLER(norwyn_ioctl_atomic_write) {
  if (pl->client_device == nullptr) return -ENODEV;
  uint32_t count = 0;
  if (norwyn_copy_in(&count, arg, sizeof count) != 0) return -EFAULT;
  const norwyn_storage_ops *st = norwyn_storage();
  if (st == nullptr || st->atomic_write == nullptr) return -EOPNOTSUPP;
  uint32_t result = 0;
  const int rc = st->atomic_write(pl, static_cast<const uint8_t *>(arg) + 8, count, &result);
  if (norwyn_copy_out(static_cast<uint8_t *>(arg) + 4, &result, sizeof result) != 0) return -EFAULT;
  return rc;
}

// The stored format record: cleared, filled from the card's format query
// and copied out in every case; the query's answer (-1 without NV data or
// without a stored format) is returned.
NORWYN_HANDLER(norwyn_ioctl_get_format_info) {
  (void)pl;
  norwyn_ioctl_format_info_t rec;
  memset(&rec, 0, sizeof rec);
  qor_nv_format_info fi;
  memset(&fi, 0, sizeof fi);
  int rc = -1;
  if (dev->card != nullptr && dev->card->nv_get_format_info != nullptr) rc = dev->card->nv_get_format_info(dev, &fi);
  if (rc == 0) {
    rec.version = fi.version;
    rec.fast_rescan = fi.format_byte;
    rec.persistent_trim = fi.format_bit0;
    rec.format_kind = fi.flag_bit0 ? 2u : 1u;
    memcpy(rec.volume_id, fi.uuid, sizeof rec.volume_id);
    rec.sector_size = fi.sector_size;
    rec.capacity_sectors = fi.sectors;
    rec.atomic_writes = fi.format_bit1;
  }
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

// The capacity: the log's while attached, the usable EBs' for the stored
// format's sector size while detached (with the format query's answer),
// 0 and -EINVAL in any other client state. The record is copied out in
// every case.
NORWYN_HANDLER(norwyn_ioctl_get_format_capacity) {
  norwyn_ioctl_format_capacity_t rec;
  memset(&rec, 0, sizeof rec);
  const norwyn_storage_ops *st = norwyn_storage();
  const int32_t cs = qor_state_value(&pl->client_state);
  int rc = -EINVAL;
  if (st != nullptr && st->format_capacity != nullptr) {
    if (pl->client_kind == QOR_CLIENT_KIND_DEVICE && cs == QOR_CLIENT_ATTACHED) {
      uint64_t cap = 0;
      rc = st->format_capacity(pl, 0, &cap);
      if (rc == 0) rec.capacity = cap;
    } else if (cs == QOR_CLIENT_DETACHED) {
      qor_nv_format_info info;
      memset(&info, 0, sizeof info);
      rc = dev->card != nullptr && dev->card->nv_get_format_info != nullptr ? dev->card->nv_get_format_info(dev, &info)
                                                                              : -1;
      uint64_t cap = 0;
      if (st->format_capacity(pl, info.sector_size, &cap) == 0) rec.capacity = cap;
    }
  }
  // The media health, the LEB map's percent of good chips, in every client
  // state but not in minimal mode.
  uint32_t health = 0;
  if ((dev->flags & NORWYN_DEVICE_FLAG_MINIMAL) == 0 && st != nullptr && st->media_health != nullptr &&
      st->media_health(pl, &health) == 0) {
    rec.flags |= 1u;
    rec.health = uint8_t(health);
  }
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

// The LEB counts: with a storage device attached its log's figures (the
// storage table fills them); otherwise, also while a device still
// attaches, the detached form over the channel's EBs (EB 0 before the
// range). The client name is the pipeline's in both. -EINVAL while a
// format runs.
NORWYN_HANDLER(norwyn_ioctl_get_leb_counts) {
  norwyn_ioctl_leb_counts_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  memset(&rec, 0, sizeof rec);
  // The name lives in the device, which a detach frees: copied under the
  // pipeline mutex, which the detach takes to let the pipeline go.
  norwyn_mutex_lock(&pl->coarse_lock);
  const uint32_t kind = pl->client_kind;
  if (pl->client_name != nullptr)
    memcpy(rec.client_name, pl->client_name, strnlen(pl->client_name, sizeof rec.client_name - 1));
  norwyn_mutex_unlock(&pl->coarse_lock);
  if (kind == QOR_CLIENT_KIND_FORMAT) return -EINVAL;
  const uint32_t ebs = pl->geom.eb_count;
  rec.eb_count = ebs;
  const norwyn_storage_ops *st = norwyn_storage();
  norwyn_ioctl_leb_counts_t attached = rec;
  if (kind == QOR_CLIENT_KIND_DEVICE && qor_state_value(&pl->client_state) == QOR_CLIENT_ATTACHED &&
      st != nullptr && st->leb_counts != nullptr && st->leb_counts(pl, &attached) == 0)
    return norwyn_copy_out(arg, &attached, sizeof attached);
  rec.first_leb = 1;
  rec.leb_count = ebs ? ebs - 1 : 0;
  rec.word52 = rec.leb_count;
  rec.word56 = 1;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}
