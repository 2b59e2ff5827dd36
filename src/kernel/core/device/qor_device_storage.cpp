// The control plane's storage table over the device layer; see
// kernel/core/norwyn_storage.h.
#include <cerrno>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/card/brellan_format.h"
#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/core/atomic/qor_atomic.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/device/qor_device_internal.h"
#include "kernel/core/norwyn_storage.h"
#include "kernel/core/norwyn_store.h"
#include "kernel/core/device/qor_device_store.h"
#include "kernel/core/qor_nand_dev.h"
#include "kernel/log/leb/qor_leb.h"
#include "kernel/log/object/qor_log_object.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// The pipeline's device while it has an attached log; call under the
// pipeline's mutex (the device is not freed while the pipeline points at
// it there).
qor_device *device_of(brellan_pipeline *pl) {
  return pl->log != nullptr ? __atomic_load_n(&pl->device, __ATOMIC_ACQUIRE) : nullptr;
}

int st_attach(norwyn_nand_device *dev, brellan_pipeline *pl, uint32_t flags) {
  return qor_device_create(pl, dev->devnum, flags);
}

int st_detach(brellan_pipeline *pl, uint32_t flags) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = device_of(pl);
  int rc = d ? qor_detach_claim(d, flags) : -EINVAL;
  norwyn_mutex_unlock(&pl->coarse_lock);
  if (rc) return rc == 1 ? 0 : rc;
  return qor_detach_claimed(d, flags);
}

int st_detach_ready(brellan_pipeline *pl, uint32_t *out) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = device_of(pl);
  int rc = d ? qor_device_detach_ready(d, out) : -EINVAL;
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

int st_trim(brellan_pipeline *pl, uint64_t lba, uint64_t count, uint8_t) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = device_of(pl);
  int rc = d ? 0 : -EINVAL;
  if (d) {
    // Sectors beyond the user capacity hold the driver's own records (the
    // parameter store, the storage-unit descriptors, the trim and discard
    // records): a TRIM never reaches them, nor wraps around to low LBAs.
    const uint64_t limit = qor_device_user_sectors(d);
    if (lba + count < lba || lba >= limit || count > limit - lba) {
      kqor_err("%s: TRIM of %llu sectors at %llu is beyond the device's %llu sectors\n",
               qor_device_get_bus_name(d), static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(lba), static_cast<unsigned long long>(limit));
      rc = -EINVAL;
    } else {
      // The discard itself is the block front end's.
      rc = -EOPNOTSUPP;
    }
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

int st_format_capacity(brellan_pipeline *pl, uint32_t sector_size, uint64_t *capacity) {
  *capacity = 0;
  norwyn_mutex_lock(&pl->coarse_lock);
  const uint32_t kind = pl->client_kind;
  const int32_t cs = qor_state_value(&pl->client_state);
  qor_device *d = device_of(pl);
  int rc = -EINVAL;
  if (kind == QOR_CLIENT_KIND_DEVICE && cs == QOR_CLIENT_ATTACHED && d && d->created) {
    norwyn_spin_lock(&d->log.lebs.lock);
    *capacity = qor_log_capacity(&d->log.lebs);
    norwyn_spin_unlock(&d->log.lebs.lock);
    rc = 0;
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  if (rc == 0 || cs != QOR_CLIENT_DETACHED || pl->lebmap == nullptr) return rc;
  // Detached: what the usable EBs hold for a format of that sector size,
  // the count a format request is checked against.
  return brellan_format_detached_capacity(pl, sector_size, 0, 0, capacity);
}

// The attached device's LEB counts: its user capacity in bytes and its
// log's EB range and LEB lists, read under the LEB lock.
int st_leb_counts(brellan_pipeline *pl, norwyn_ioctl_leb_counts_t *rec) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = device_of(pl);
  int rc = -EINVAL;
  if (d && d->created) {
    rec->capacity_bytes = qor_device_user_sectors(d) * d->format.sector_size;
    qor_log_lebs *l = &d->log.lebs;
    norwyn_spin_lock(&l->lock);
    rec->first_leb = l->first_eb;
    rec->leb_count = l->eb_count;
    qor_log_count_usable_lebs(l, &rec->usable_lebs, &rec->ordered_plus_free, &rec->ordered);
    rec->free_lebs = l->erased_count;
    norwyn_spin_unlock(&l->lock);
    rec->word52 = 0;
    rec->word56 = 0;
    rec->reserved72 = 0;
    rc = 0;
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

// The LEB map stays with the pipeline while it lives; it is only read.
// Blank media has none to tell a health from.
int st_media_health(brellan_pipeline *pl, uint32_t *percent) {
  if (pl->lebmap_absent) return -ENOENT;
  return brellan_lebmap_health_percent(pl->lebmap, percent);
}

// The device stays attached while the write runs (a detach waits for the
// lock, as for a synchronous TRIM).
int st_atomic_write(brellan_pipeline *pl, const void *user_vectors, uint32_t count, uint32_t *result) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = device_of(pl);
  int rc = d ? qor_atomic_write(d, user_vectors, count, result, QOR_ATOMIC_MODE_USER) : -ENODEV;
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

const norwyn_storage_ops kOps = {st_attach,          st_detach,     st_detach_ready, st_trim,
                                 st_format_capacity, st_leb_counts, st_media_health, st_atomic_write};

}  // namespace

void qor_device_install_storage_ops(void) {
  norwyn_set_storage_ops(&kOps);
  norwyn_set_store_ops(&qor_device_store_ops);
}
void qor_device_remove_storage_ops(void) {
  norwyn_set_store_ops(nullptr);
  norwyn_set_storage_ops(nullptr);
}
