// Parameter store and storage-unit control codes: each copies its record
// in, hands it to the storage device's table (norwyn_store.h) and copies
// the answer out.
#include <cstring>

#include "abi/control/control.h"
#include "kernel/core/norwyn_ioctl_handlers.h"
#include "kernel/core/norwyn_store.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

int pps_call(brellan_pipeline *pl, uint32_t code, void *rec, void *data = nullptr, uint32_t bytes = 0) {
  const norwyn_store_ops *st = norwyn_store();
  if (st == nullptr || st->pps == nullptr) return -ENODEV;
  return st->pps(pl, code, rec, data, bytes);
}

int vsu_call(brellan_pipeline *pl, uint32_t code, void *rec) {
  const norwyn_store_ops *st = norwyn_store();
  if (st == nullptr || st->vsu == nullptr) return -ENODEV;
  return st->vsu(pl, code, rec);
}

// A record copied in, the code run, the record copied back in every case.
template <typename Rec>
int round_trip(void *arg, brellan_pipeline *pl, uint32_t code, bool unit) {
  Rec rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  int rc = unit ? vsu_call(pl, code, &rec) : pps_call(pl, code, &rec);
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

// A record copied in and the code run; the record goes back only when
// the code succeeded.
template <typename Rec>
int in_then_out(void *arg, brellan_pipeline *pl, uint32_t code, bool unit) {
  Rec rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  int rc = unit ? vsu_call(pl, code, &rec) : pps_call(pl, code, &rec);
  if (rc) return rc;
  return norwyn_copy_out(arg, &rec, sizeof rec);
}

template <typename Rec>
int in_only(void *arg, brellan_pipeline *pl, uint32_t code, bool unit) {
  Rec rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  return unit ? vsu_call(pl, code, &rec) : pps_call(pl, code, &rec);
}

}  // namespace

// The store's information, an out-only record: zeroed before it is filled.
NORWYN_HANDLER(norwyn_ioctl_pps_get_info) {
  (void)dev;
  norwyn_ioctl_pps_info_t rec;
  memset(&rec, 0, sizeof rec);
  int rc = pps_call(pl, NORWYN_IOCTL_INDEX_PPS_GET_INFO, &rec);
  if (rc == -ENODEV) return rc;
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  return crc != 0 ? crc : rc;
}

NORWYN_HANDLER(norwyn_ioctl_pps_format) {
  (void)dev;
  return in_only<norwyn_ioctl_pps_format_t>(arg, pl, NORWYN_IOCTL_INDEX_PPS_FORMAT, false);
}

// The value follows the record. Its size is the caller's: a value the
// store could never keep is refused before any buffer is taken.
NORWYN_HANDLER(norwyn_ioctl_pps_set) {
  (void)dev;
  norwyn_ioctl_pps_key_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (norwyn_store() == nullptr) return -ENODEV;
  if (rec.value_size == 0 || rec.value_size > NORWYN_STORE_VALUE_MAX) return -EINVAL;
  void *value = kqor_malloc(rec.value_size);
  if (value == nullptr) return -ENOMEM;
  int rc = norwyn_copy_in(value, norwyn_user_offset(arg, sizeof rec), rec.value_size);
  if (rc == 0) rc = pps_call(pl, NORWYN_IOCTL_INDEX_PPS_SET, &rec, value, rec.value_size);
  kqor_free(value, rec.value_size);
  return rc;
}

// The buffer follows the record. The value's size goes back in the
// record; a buffer too short for it gets nothing more and the answer 0, so
// the caller asks again with the size it learned.
NORWYN_HANDLER(norwyn_ioctl_pps_get) {
  (void)dev;
  norwyn_ioctl_pps_key_t rec;
  if (norwyn_copy_in(&rec, arg, sizeof rec) != 0) return -EFAULT;
  if (norwyn_store() == nullptr) return -ENODEV;
  // No value is longer than the store's largest: a larger buffer is
  // never filled beyond it.
  const uint32_t size = rec.buffer_size > NORWYN_STORE_VALUE_MAX ? NORWYN_STORE_VALUE_MAX : rec.buffer_size;
  void *buffer = nullptr;
  if (size) {
    buffer = kqor_malloc(size);
    if (buffer == nullptr) return -ENOMEM;
  }
  rec.value_size = 0;
  int rc = pps_call(pl, NORWYN_IOCTL_INDEX_PPS_GET, &rec, buffer, size);
  const bool short_buffer = rc == -EFBIG && rec.value_size > size;
  if (rc == -ENODEV) {
    if (buffer) kqor_free(buffer, size);
    return rc;
  }
  int crc = norwyn_copy_out(arg, &rec, sizeof rec);
  if (crc == 0 && rc == 0 && rec.value_size)
    crc = norwyn_copy_out(norwyn_user_offset(arg, sizeof rec), buffer, rec.value_size);
  if (buffer) kqor_free(buffer, size);
  if (crc) return crc;
  return short_buffer ? 0 : rc;
}

NORWYN_HANDLER(norwyn_ioctl_pps_delete) {
  (void)dev;
  return in_only<norwyn_ioctl_pps_key_t>(arg, pl, NORWYN_IOCTL_INDEX_PPS_DELETE, false);
}

NORWYN_HANDLER(norwyn_ioctl_pps_enumerate) {
  (void)dev;
  return round_trip<norwyn_ioctl_pps_iter_t>(arg, pl, NORWYN_IOCTL_INDEX_PPS_ENUMERATE, false);
}

NORWYN_HANDLER(norwyn_ioctl_pps_lookup) {
  (void)dev;
  return round_trip<norwyn_ioctl_pps_iter_t>(arg, pl, NORWYN_IOCTL_INDEX_PPS_LOOKUP, false);
}

NORWYN_HANDLER(norwyn_ioctl_pps_client_id) {
  (void)dev;
  return round_trip<norwyn_ioctl_pps_client_t>(arg, pl, NORWYN_IOCTL_INDEX_PPS_CLIENT_ID, false);
}

NORWYN_HANDLER(norwyn_ioctl_vsu_create) {
  (void)dev;
  return in_then_out<norwyn_ioctl_vsu_create_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_CREATE, true);
}

NORWYN_HANDLER(norwyn_ioctl_vsu_remove) {
  (void)dev;
  return in_only<norwyn_ioctl_vsu_id_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_REMOVE, true);
}

NORWYN_HANDLER(norwyn_ioctl_vsu_get_info) {
  (void)dev;
  return in_then_out<norwyn_ioctl_vsu_info_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_GET_INFO, true);
}

// The cursor goes back in every case: at the end it is all ones.
NORWYN_HANDLER(norwyn_ioctl_vsu_lookup) {
  (void)dev;
  return round_trip<norwyn_ioctl_vsu_lookup_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_LOOKUP, true);
}

NORWYN_HANDLER(norwyn_ioctl_vsu_clean) {
  (void)dev;
  return in_only<norwyn_ioctl_vsu_id_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_CLEAN, true);
}

NORWYN_HANDLER(norwyn_ioctl_vsu_get_usage) {
  (void)dev;
  return in_then_out<norwyn_ioctl_vsu_usage_t>(arg, pl, NORWYN_IOCTL_INDEX_VSU_GET_USAGE, true);
}
