// History and lifetime services of the control plane; see
// brellan_monitor_services.h.
#include "kernel/brellan/monitor/brellan_monitor_services.h"

#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/monitor/qor_nv_data.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {
constexpr uint32_t kGovernorOff = 0x1;  // NV data flags bit 0
}

int brellan_svc_nv_read(norwyn_nand_device *dev, uint8_t *record) { return qor_nv_data_read(dev, record); }

int brellan_svc_nv_set(norwyn_nand_device *dev, const uint8_t *record) {
  return qor_nv_data_set_history(dev, record);
}

int brellan_svc_nv_get_usage(norwyn_nand_device *dev, uint64_t out[8]) { return qor_nv_data_get_usage(dev, out); }

int brellan_svc_nv_history(norwyn_nand_device *dev, norwyn_ioctl_nv_history_t *rec, void *user_entries) {
  if (rec->wanted != 0) {
    uint64_t start = rec->start_time;
    uint32_t remaining = 0;
    qor_nv_range copied;
    int n = qor_nv_data_get_history(dev, rec->type, &start, rec->end_time, &remaining, user_entries, rec->wanted,
                                    &copied);
    if (n < 0) return n;
    rec->written = uint32_t(n);
    rec->covered_start = copied.start;
    rec->covered_end = copied.end;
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
  rec->origin_time = qor_nv_data_get_usage(dev, usage) == 0 ? usage[0] : 0;
  return 0;
}

int brellan_svc_lifetime_get(norwyn_nand_device *dev, norwyn_ioctl_lifetime_ext_t *rec) {
  kqor_memset(rec, 0, sizeof *rec);
  const brellan_pipeline *pl = &dev->pipeline;
  rec->u.get.active = pl->governor_off ? 0 : 1;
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
  if (!pl->lifetime_ext_capable[3]) {
    kqor_err("%s: Target date can not be configured.\n", name);
    return -EINVAL;
  }
  // The record must be intact for the flag update; the target may still
  // be refused, and then nothing has changed either.
  if (!qor_nv_data_test_flags(dev, 0)) return -EINVAL;
  if (!qor_nv_data_set_target_time(dev, target)) return -EINVAL;
  if (enable)
    qor_nv_data_clear_flags(dev, kGovernorOff);
  else
    qor_nv_data_set_flags(dev, kGovernorOff);
  pl->governor_off = enable ? 0 : 1;
  return 0;
}
