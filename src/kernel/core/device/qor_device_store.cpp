// The storage device's parameter store and storage-unit registry; see
// qor_device_store.h.
#include "kernel/core/device/qor_device_store.h"

#include <cerrno>
#include <cstring>


#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_attach.h"
#include "kernel/core/device/qor_device_detach.h"
#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/core/pstore/qor_pps_records.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/core/vsu/qor_vsu_descriptor.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// The caching product's client identity in the store: under it, a unit's
// entry (group = the unit identity's client id, item 1) says the unit is
// known to it.
constexpr uint8_t kCacheClient[16] = {0x38, 0x47, 0x95, 0xc8, 0xf1, 0xb9, 0x59, 0x4f,
                                      0xc2, 0x8c, 0xa1, 0x26, 0x04, 0x3f, 0xba, 0x87};

// The store's range may not reach the tree roots and the trim notes kept
// at the top of the sector space.
constexpr uint64_t kStoreRangeMax = QOR_MDTREE_ROOT_BASE - QOR_PPS_RANGE_START;

qor_device *dev_of(void *ctx) { return static_cast<qor_device *>(ctx); }

uint32_t sector_of(const qor_device *d) { return d->format.sector_size ? d->format.sector_size : 512; }

// Runs of sectors through the block front end, QOR_DEVICE_STORE_CHUNK at
// a time.
int run_sync(qor_device *d, bool write, uint64_t sector, uint32_t count, const void *buffer) {
  const uint32_t ss = sector_of(d);
  const uint8_t *p = static_cast<const uint8_t *>(buffer);
  while (count) {
    const uint32_t n = count < QOR_DEVICE_STORE_CHUNK ? count : QOR_DEVICE_STORE_CHUNK;
    int rc = write ? qor_device_write_blocks_sync(d, sector, n, p)
                   : qor_device_read_blocks_sync(d, sector, n, const_cast<uint8_t *>(p));
    if (rc) return rc;
    sector += n;
    count -= n;
    p += uint64_t(n) * ss;
  }
  return 0;
}

int flush_sync(qor_device *d) { return qor_device_flush_sync(d); }

// The store's media: the device's reserved sectors.
int pps_read(void *ctx, uint64_t sector, uint32_t count, void *buffer) {
  return run_sync(dev_of(ctx), false, sector, count, buffer);
}
int pps_write(void *ctx, uint64_t sector, uint32_t count, const void *buffer) {
  return run_sync(dev_of(ctx), true, sector, count, buffer);
}
int pps_barrier(void *ctx) { return flush_sync(dev_of(ctx)); }
const qor_pps_media_ops kStoreMedia = {pps_read, pps_write, pps_barrier};

// The registry's device.
int vsu_read(void *ctx, uint64_t lba, void *sector) { return run_sync(dev_of(ctx), false, lba, 1, sector); }
int vsu_write(void *ctx, uint64_t lba, const void *sector) { return run_sync(dev_of(ctx), true, lba, 1, sector); }

// The first mapped piece of a range (enumeration stops there).
struct first_mapped {
  uint64_t base, length;
  bool found;
};
int stop_at_data(uint64_t base, uint64_t length, void *context, uint64_t, qor_lrbtree_extent *) {
  auto *f = static_cast<first_mapped *>(context);
  f->base = base;
  f->length = length;
  f->found = true;
  return -EAGAIN;
}
int pass_empty(uint64_t, uint64_t, void *) { return 0; }
const qor_mdtree_enum_ops kFirstMapped = {stop_at_data, pass_empty, nullptr};

// A unit's range is up to 2^42 sectors and mostly unmapped: only the
// mapped pieces are discarded, one after another, which unmaps the same
// sectors as one discard of the whole range.
int vsu_discard(void *ctx, uint64_t lba, uint64_t count) {
  qor_device *d = dev_of(ctx);
  const uint64_t end = lba + count;
  if (end < lba) return -EINVAL;
  while (lba < end) {
    first_mapped f{0, 0, false};
    int rc = d->md ? qor_mdtree_enumerate(d->md, lba, end - lba, &kFirstMapped, &f, 0) : 0;
    if (rc < 0 && rc != -EAGAIN) return rc;
    if (!f.found) return 0;
    uint64_t from = f.base < lba ? lba : f.base;
    uint64_t to = f.base + f.length > end ? end : f.base + f.length;
    if (to <= from) return 0;
    // One discard bio carries at most what its byte size can hold.
    const uint64_t n = to - from > QOR_MDTREE_MAX_UNMAP ? QOR_MDTREE_MAX_UNMAP : to - from;
    rc = qor_device_discard(d, nullptr, from, n, 1);
    if (rc) return rc;
    lba = from + n;
  }
  return 0;
}

int vsu_slot_find(void *ctx, uint64_t first, uint64_t count, uint64_t *lba) {
  qor_device *d = dev_of(ctx);
  return d->md ? qor_mdtree_find_unmapped(d->md, lba, first, count) : -ENXIO;
}

// A slot is taken by writing an empty descriptor there: it is mapped (so
// it is not handed out again) and reads as an empty slot until the unit's
// descriptor replaces it.
int vsu_slot_map(void *ctx, uint64_t lba) {
  qor_device *d = dev_of(ctx);
  const uint32_t ss = sector_of(d);
  void *zero = kqor_malloc(ss);
  if (!zero) return -ENOMEM;
  std::memset(zero, 0, ss);
  int rc = run_sync(d, true, lba, 1, zero);
  kqor_free(zero, ss);
  return rc;
}

void vsu_read_only(void *ctx) { qor_device_set_read_only(dev_of(ctx), 1); }

const qor_vsu_device_ops kUnitDevice = {vsu_read, vsu_write, vsu_discard, vsu_slot_find, vsu_slot_map, vsu_read_only};

// Usage recount: the sectors the tree maps in a unit's range.
int add_mapped(uint64_t, uint64_t length, void *context, uint64_t, qor_lrbtree_extent *) {
  *static_cast<uint64_t *>(context) += length;
  return 0;
}
const qor_mdtree_enum_ops kCountMapped = {add_mapped, pass_empty, nullptr};
int count_mapped(void *ctx, uint64_t base, uint64_t length, uint64_t *mapped) {
  qor_device *d = dev_of(ctx);
  *mapped = 0;
  if (!d->md) return 0;
  int rc = qor_mdtree_enumerate(d->md, base, length, &kCountMapped, mapped, 0);
  return rc < 0 ? rc : 0;
}

// The write path's accounting: the unit holding the first sector.
int account(void *ctx, uint64_t lba, int64_t delta) {
  qor_device *d = dev_of(ctx);
  qor_vsu_registry *reg = __atomic_load_n(&d->vsus, __ATOMIC_ACQUIRE);
  return reg ? qor_vsu_account_usage(reg, lba, 1, delta, 0) : -ENXIO;
}

// Tells the caching product's client about every unit (a tree rebuilt
// without the checkpoint may hold units it has not seen).
void mark_units_for_cache(qor_device *d, qor_pps *pps, qor_vsu_registry *reg) {
  uint16_t cache_id = 0;
  if (qor_pps_client_id_get(pps, kCacheClient, &cache_id) != 0) return;
  uint64_t cursor = 0;
  qor_vsu *u = nullptr;
  for (int rc = qor_vsu_first(reg, &cursor, &u); rc == 0; rc = qor_vsu_next(reg, &cursor, &u)) {
    uint16_t unit_id = 0;
    if (qor_pps_client_id_get(pps, u->unit_uuid, &unit_id) != 0) continue;
    const qor_pps_key key = {cache_id, unit_id, 0, 1};
    const uint32_t one = 1;
    if (qor_pps_set_value(pps, &key, &one, sizeof one) != 0)
      kqor_err("%s: could not record a storage unit for the cache\n", d->name);
  }
}

void publish(qor_device *d, qor_pps *pps, qor_vsu_registry *reg) {
  brellan_pipeline *pl = d->pipeline;
  norwyn_mutex_lock(&pl->coarse_lock);
  d->pstore = pps;
  __atomic_store_n(&d->vsus, reg, __ATOMIC_RELEASE);
  norwyn_mutex_unlock(&pl->coarse_lock);
}

}  // namespace

int qor_device_store_attach(qor_device *d) {
  uint64_t length = d->log.info.pps_sectors;
  if (length > kStoreRangeMax) {
    kqor_err("%s: parameter store of %llu sectors reaches the driver's own records; using %llu\n", d->name,
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(kStoreRangeMax));
    length = kStoreRangeMax;
  }
  qor_pps_media media{&kStoreMedia, d, d->name, sector_of(d), QOR_PPS_RANGE_START, length};
  qor_pps *pps = nullptr;
  int rc = qor_pps_start(&pps, &media);
  if (rc) {
    kqor_err("%s: unable to start the parameter store (%d)\n", d->name, rc);
    // Only the storage units need the store: any other device attaches
    // without it (its codes then answer as for a device without a store).
    if (!d->format.cache_format) return 0;
    kqor_err("%s: a cache-format device needs its parameter store\n", d->name);
    return -ENXIO;
  }
  // The store and the registry are published to the control codes once
  // both are up; until then they reach the media through the device only.
  if (!d->format.cache_format) {
    publish(d, pps, nullptr);
    return 0;
  }
  if (!qor_pps_is_started(pps)) {
    kqor_err("%s: a cache-format device needs its parameter store\n", d->name);
    qor_pps_stop(&pps);
    return -ENXIO;
  }
  qor_vsu_device dev{&kUnitDevice, d, d->name, sector_of(d), d->format.sector_count,
                     d->format.cache_format || d->format.sparse_format, pps};
  qor_vsu_registry *reg = nullptr;
  rc = qor_vsu_registry_create(&reg, &dev);
  const bool from_ckpt = (__atomic_load_n(&d->flags, __ATOMIC_ACQUIRE) >> QOR_DEVF_MD_FROM_CKPT) & 1u;
  if (rc == 0 && (!from_ckpt || reg->migrated)) rc = qor_vsu_recount(reg, count_mapped, d);
  if (rc) {
    qor_vsu_registry_free(&reg);
    qor_pps_stop(&pps);
    return rc;
  }
  if (!from_ckpt) mark_units_for_cache(d, pps, reg);
  d->write_target.ctx = d;
  d->write_target.vsu_account = account;
  publish(d, pps, reg);
  return 0;
}

void qor_device_store_detach(qor_device *d, int write_back) {
  // The control codes use the store and the registry under the pipeline's
  // mutex: once they are taken out of the device under it, no code holds
  // them any more.
  brellan_pipeline *pl = d->pipeline;
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_pps *pps = d->pstore;
  qor_vsu_registry *reg = __atomic_load_n(&d->vsus, __ATOMIC_ACQUIRE);
  d->pstore = nullptr;
  __atomic_store_n(&d->vsus, static_cast<qor_vsu_registry *>(nullptr), __ATOMIC_RELEASE);
  norwyn_mutex_unlock(&pl->coarse_lock);
  if (reg) {
    if (write_back) {
      int rc = qor_vsu_registry_destroy(&reg);
      if (rc) kqor_err("%s: storage unit descriptors not all written (%d)\n", d->name, rc);
    } else {
      qor_vsu_registry_free(&reg);
    }
  }
  if (pps) qor_pps_stop(&pps);
}

