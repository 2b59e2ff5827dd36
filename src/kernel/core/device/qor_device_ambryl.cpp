// The caching product's entry points over the storage device; see
// qor_device_ambryl.h.
#include "kernel/core/device/qor_device_ambryl.h"

#include <cerrno>
#include <cstring>

#include "kernel/agents/destager/qor_destager_thread.h"
#include "kernel/agents/gc/qor_gc.h"
#include "kernel/core/bio/kqor_bio.h"
#include "kernel/core/bio/qor_bio_sync.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_agents.h"
#include "kernel/core/hooks/qor_ambryl_hooks.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/port/shim/kqor_sync.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

namespace {

// ---- destaging: over the device's destager (cache-format logs only) ----
qor_destager *destager_of(qor_device *d) { return d ? qor_device_agents_destager(d) : nullptr; }

// Only a cache-format log gets a destager (qor_device_agents_start creates it), so on another log
// this call and the three below answer -EOPNOTSUPP before they look at their argument.
int destage_start(qor_device *d, void *job) {
  qor_destager *ds = destager_of(d);
  if (!ds) return -EOPNOTSUPP;
  return qor_destager_install_job(ds, static_cast<qor_destage_job *>(job));
}
// The record carries the new rate and parameter.
int destage_update(qor_device *d, void *record) {
  qor_destager *ds = destager_of(d);
  if (!ds) return -EOPNOTSUPP;
  if (!record) return -EINVAL;
  const auto *r = static_cast<const qor_destage_job *>(record);
  // Just the rate and the parameter are taken from the record; the caller need not fill in its
  // other fields for an update.
  return qor_destager_update_job(ds, r->rate, r->param);
}
int destage_complete(qor_device *d, void *buffer) {
  qor_destager *ds = destager_of(d);
  if (!ds) return -EOPNOTSUPP;
  // The buffer must point back at itself through `self` and name this device's destager in `ds`,
  // so a buffer of another device's destager gets -EINVAL and is not put back here.
  auto *b = static_cast<qor_destage_buffer *>(buffer);
  // Only a buffer this destager handed over comes back.
  if (!b || b->self != b || b->ds != ds) return -EINVAL;
  qor_destager_return_buffer(b);
  return 0;
}
int clean_range(qor_device *d, void *record) {
  qor_destager *ds = destager_of(d);
  if (!ds) return -EOPNOTSUPP;
  return qor_destager_clean_range(ds, d->md, static_cast<const qor_clean_range_record *>(record));
}
// The destager is only tested for presence; the count itself comes from the log's LEB table, with
// QOR_LEB_NONE asking for the whole log instead of one LEB. A result of 0 can therefore mean a log
// with no dirty data as well as a device without a destager.
uint64_t dirty_packets(qor_device *d) {
  if (!d || !d->format.cache_format || !destager_of(d)) return 0;
  return qor_destager_dirty_packets(&d->log.lebs, QOR_LEB_NONE);
}

// ---- the destager's services over the device ----
qor_device *dev_of(void *ctx) { return static_cast<qor_device *>(ctx); }
// The gc is looked up on each call because qor_device_agents_start fills the groomer's ditch table
// before it allocates the gc, so the pointer could not be stored there. Without a gc nothing is
// urgent.
int ds_urgent(void *ctx) {
  const auto *gc = static_cast<const qor_gc *>(dev_of(ctx)->log.agents.ctx);
  return gc && __atomic_load_n(&gc->urgent, __ATOMIC_ACQUIRE) ? 1 : 0;
}
// Without a registry there are no limits to exceed, so the answer is 0.
int ds_over_limit(void *ctx, uint64_t lba) {
  qor_vsu_registry *reg = __atomic_load_n(&dev_of(ctx)->vsus, __ATOMIC_ACQUIRE);
  return reg && qor_vsu_is_over_limit(reg, lba) ? 1 : 0;
}
int ds_unmap_upto(void *ctx, uint64_t lba, uint32_t n, uint64_t limit, uint64_t *freed) {
  qor_device *d = dev_of(ctx);
  *freed = 0;
  if (!d->md) return -ENODEV;
  int64_t change = 0;
  const int rc = qor_mdtree_update_range(d->md, lba, n, 0, limit, &change, nullptr);
  // The tree reports a signed change in mapped data, and only a successful update that shrank it
  // counts as freed: a change of -24 gives 24, while 0, a growth or an error leaves the 0 stored
  // at the start.
  if (rc == 0 && change < 0) *freed = uint64_t(-change);
  return rc;
}
int ds_account_freed(void *ctx, uint64_t lba, uint64_t freed) {
  qor_vsu_registry *reg = __atomic_load_n(&dev_of(ctx)->vsus, __ATOMIC_ACQUIRE);
  // The registry takes the freed amount together with the signed change in usage, so 24 freed is
  // passed as 24 and -24. The cast comes before the minus sign to keep the negation signed.
  return reg ? qor_vsu_account_usage(reg, lba, freed, -int64_t(freed), 0) : -ENXIO;
}

// ---- usage ----
int usage_snapshot(qor_device *d, qor_ambryl_usage *out) {
  if (!d || !out) return -EINVAL;
  std::memset(out, 0, sizeof(*out));
  qor_log_lebs *l = &d->log.lebs;
  // The lock is held over the walk and the figures after it, so that head, tail, links and counts
  // belong to the same state of the log.
  norwyn_spin_lock(&l->lock);
  uint64_t valid = 0;
  uint16_t eb = l->head;
  // The log order from its head, each LEB once (bounded by the count).
  for (uint32_t n = 0; n < l->leb_count && eb != QOR_LEB_NONE && eb < l->eb_span; n++) {
    valid += __atomic_load_n(&l->lebs[eb].valid_units, __ATOMIC_RELAXED);
    // The tail has been added by now; stopping here keeps its `next` link from being followed.
    if (eb == l->tail) break;
    eb = l->lebs[eb].next;
  }
  // The sum has 64 bits and the field 32, so a larger sum is held at the maximum: 4294967296 is
  // reported as 4294967295 instead of wrapping to 0.
  out->valid_packets = valid > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(valid);
  out->lebs = l->eb_count;
  // Widening before the multiplication matters: 2048 LEBs of 4194304 units make 8589934592, which
  // 32 bits cannot hold.
  out->total_packets = uint64_t(l->eb_count) * l->layout.units_per_eb;
  out->packet_bytes = d->log.sector_size;
  out->free_lebs = l->erased_count;
  // The percentage rounds down, so 7 erased of 40 gives 17. An empty range gives 0 and avoids a
  // division by zero.
  out->free_percent = l->eb_count ? uint32_t(uint64_t(l->erased_count) * 100u / l->eb_count) : 0;
  out->append_sequence = l->tail != QOR_LEB_NONE && l->tail < l->eb_span ? l->lebs[l->tail].sequence : 0;
  norwyn_spin_unlock(&l->lock);
  return 0;
}

// Any non-zero `open` opens. Each open needs its matching close, since a detach that is not forced
// refuses while the device has users.
int open_close(qor_device *d, int open) {
  if (!d) return -EINVAL;
  return open ? qor_open(d) : qor_release(d);
}

// ---- the parameter store ----
int pps_is_started(qor_device *d) { return d && d->pstore ? qor_pps_is_started(d->pstore) : 0; }
// This call and the store wrappers below answer -ENODEV both for a null device and for a device
// without a store; any other result is the store's own.
int pps_format(qor_device *d, uint32_t hint) { return d && d->pstore ? qor_pps_format(d->pstore, hint) : -ENODEV; }
int pps_get(qor_device *d, const qor_pps_key *key, void *buffer, uint32_t length, uint32_t *bytes) {
  return d && d->pstore ? qor_pps_get_value(d->pstore, key, buffer, length, bytes) : -ENODEV;
}
int pps_set(qor_device *d, const qor_pps_key *key, const void *value, uint32_t length) {
  return d && d->pstore ? qor_pps_set_value(d->pstore, key, value, length) : -ENODEV;
}
int pps_delete(qor_device *d, const qor_pps_key *key) {
  return d && d->pstore ? qor_pps_delete_value(d->pstore, key) : -ENODEV;
}
int pps_first(qor_device *d, qor_pps_cursor *c) { return d && d->pstore ? qor_pps_first_key(d->pstore, c) : -ENODEV; }
int pps_next(qor_device *d, qor_pps_cursor *c) { return d && d->pstore ? qor_pps_next_key(d->pstore, c) : -ENODEV; }
int pps_id_get(qor_device *d, const uint8_t *identity, uint16_t *id) {
  return d && d->pstore ? qor_pps_client_id_get(d->pstore, identity, id) : -ENODEV;
}
int pps_id_find(qor_device *d, const uint8_t *identity, uint16_t *id) {
  return d && d->pstore ? qor_pps_client_id_find(d->pstore, identity, id) : -ENODEV;
}
int pps_uuid_get(qor_device *d, uint16_t id, uint8_t *identity) {
  return d && d->pstore ? qor_pps_client_uuid_get(d->pstore, id, identity) : -ENODEV;
}
int pps_id_delete(qor_device *d, uint16_t id) {
  return d && d->pstore ? qor_pps_client_id_delete(d->pstore, id) : -ENODEV;
}

// ---- storage units ----
int vsu_by_id(qor_device *d, uint32_t id, qor_vsu **unit) {
  if (!d || !d->vsus) return -ENXIO;
  return qor_vsu_find_by_id(d->vsus, id, unit);
}
int vsu_nop(void) { return 0; }
int vsu_info(qor_device *d, const qor_vsu *unit, qor_vsu *copy) {
  if (!d || !d->vsus) return -ENXIO;
  if (!unit || !copy) return -EINVAL;
  // The registry's lock keeps the copy from mixing fields of before and after a change made under
  // that lock.
  norwyn_mutex_lock(&d->vsus->lock);
  *copy = *unit;
  norwyn_mutex_unlock(&d->vsus->lock);
  // The node pointer is dropped from the copy, because the nodes are removed when the agents stop
  // while the caller may still hold its copy.
  copy->info = nullptr;
  return 0;
}
uint32_t vsu_id(const qor_vsu *unit) { return unit ? unit->id : 0xFFFFFFFFu; }
int vsu_by_uuid(qor_device *d, const uint8_t *uuid, qor_vsu **unit) {
  if (!d || !d->vsus) return -ENXIO;
  if (!uuid || !unit) return -EINVAL;
  // Every lookup failure becomes -ENOENT here, whereas vsu_by_id passes the registry's own error
  // on.
  return qor_vsu_find_by_uuid(d->vsus, uuid, unit) == 0 ? 0 : -ENOENT;
}
int vsu_discard(qor_device *d, const qor_vsu *unit) {
  if (!d || !d->vsus) return -ENXIO;
  if (!unit) return -EINVAL;
  return qor_device_discard(d, nullptr, unit->base, unit->length, 1);
}
// A null unit has size 0, and that 0 is also stored; `out` may be null when the return value is
// enough.
uint64_t vsu_size(const qor_vsu *unit, uint64_t *out) {
  const uint64_t size = unit ? unit->length : 0;
  if (out) *out = size;
  return size;
}

template <class F> uint64_t word(F f) { return uint64_t(reinterpret_cast<uintptr_t>(f)); }

}  // namespace

// The reinterpret_cast in word() would accept any function, so each static_cast makes the compiler
// check the signature against the entry's type first. It cannot catch a swap between entries of
// one type, such as destage start and clean range; there the index alone decides.
void qor_device_ambryl_install(void) {
  // Zeroed first, so an entry that gets no function below is handed over as 0.
  uint64_t e[QOR_AMBRYL_ENTRIES] = {};
  e[QOR_AMBRYL_ENTRY_DESTAGE_START] = word(static_cast<qor_ambryl_device_record_fn>(destage_start));
  e[QOR_AMBRYL_ENTRY_DESTAGE_UPDATE] = word(static_cast<qor_ambryl_device_record_fn>(destage_update));
  e[QOR_AMBRYL_ENTRY_DESTAGE_COMPLETE] = word(static_cast<qor_ambryl_device_record_fn>(destage_complete));
  e[QOR_AMBRYL_ENTRY_CLEAN_RANGE] = word(static_cast<qor_ambryl_device_record_fn>(clean_range));
  e[QOR_AMBRYL_ENTRY_USAGE_SNAPSHOT] = word(static_cast<qor_ambryl_usage_fn>(usage_snapshot));
  e[QOR_AMBRYL_ENTRY_DIRTY_PACKETS] = word(static_cast<qor_ambryl_dirty_fn>(dirty_packets));
  e[QOR_AMBRYL_ENTRY_OPEN_CLOSE] = word(static_cast<qor_ambryl_open_close_fn>(open_close));
  e[QOR_AMBRYL_ENTRY_PPS_IS_STARTED] = word(static_cast<qor_ambryl_pps_started_fn>(pps_is_started));
  e[QOR_AMBRYL_ENTRY_PPS_FORMAT] = word(static_cast<qor_ambryl_pps_format_fn>(pps_format));
  e[QOR_AMBRYL_ENTRY_PPS_GET_VALUE] = word(static_cast<qor_ambryl_pps_get_fn>(pps_get));
  e[QOR_AMBRYL_ENTRY_PPS_SET_VALUE] = word(static_cast<qor_ambryl_pps_set_fn>(pps_set));
  e[QOR_AMBRYL_ENTRY_PPS_DELETE_VALUE] = word(static_cast<qor_ambryl_pps_delete_fn>(pps_delete));
  e[QOR_AMBRYL_ENTRY_PPS_FIRST_KEY] = word(static_cast<qor_ambryl_pps_key_fn>(pps_first));
  e[QOR_AMBRYL_ENTRY_PPS_NEXT_KEY] = word(static_cast<qor_ambryl_pps_key_fn>(pps_next));
  e[QOR_AMBRYL_ENTRY_PPS_CLIENT_ID_GET] = word(static_cast<qor_ambryl_pps_identity_fn>(pps_id_get));
  e[QOR_AMBRYL_ENTRY_PPS_CLIENT_ID_FIND] = word(static_cast<qor_ambryl_pps_identity_fn>(pps_id_find));
  e[QOR_AMBRYL_ENTRY_PPS_CLIENT_UUID_GET] = word(static_cast<qor_ambryl_pps_uuid_fn>(pps_uuid_get));
  e[QOR_AMBRYL_ENTRY_PPS_CLIENT_ID_DELETE] = word(static_cast<qor_ambryl_pps_id_delete_fn>(pps_id_delete));
  e[QOR_AMBRYL_ENTRY_BIO_SUBMIT] = word(static_cast<qor_ambryl_bio_submit_fn>(kqor_bio_submit));
  e[QOR_AMBRYL_ENTRY_BIO_ALLOC] = word(static_cast<qor_ambryl_bio_alloc_fn>(kqor_bio_alloc));
  e[QOR_AMBRYL_ENTRY_BIO_TRY_ALLOC] = word(static_cast<qor_ambryl_bio_alloc_fn>(kqor_bio_try_alloc));
  e[QOR_AMBRYL_ENTRY_BIO_FREE] = word(static_cast<qor_ambryl_bio_free_fn>(kqor_bio_free));
  e[QOR_AMBRYL_ENTRY_VSU_FIND_BY_ID] = word(static_cast<qor_ambryl_vsu_by_id_fn>(vsu_by_id));
  e[QOR_AMBRYL_ENTRY_VSU_NOP] = word(static_cast<qor_ambryl_vsu_nop_fn>(vsu_nop));
  e[QOR_AMBRYL_ENTRY_VSU_GET_INFO] = word(static_cast<qor_ambryl_vsu_info_fn>(vsu_info));
  e[QOR_AMBRYL_ENTRY_VSU_ID] = word(static_cast<qor_ambryl_vsu_id_fn>(vsu_id));
  e[QOR_AMBRYL_ENTRY_VSU_FIND_BY_UUID] = word(static_cast<qor_ambryl_vsu_by_uuid_fn>(vsu_by_uuid));
  e[QOR_AMBRYL_ENTRY_VSU_DISCARD] = word(static_cast<qor_ambryl_vsu_discard_fn>(vsu_discard));
  e[QOR_AMBRYL_ENTRY_VSU_SIZE] = word(static_cast<qor_ambryl_vsu_size_fn>(vsu_size));
  qor_ambryl_set_entries(e);
}

void qor_device_ambryl_remove(void) { qor_ambryl_clear_entries(); }

// Serves both the destager and the groomer's ditch mode. The table keeps the bare device pointer,
// so the device must outlive its users; the map and the registry are read from it on each call.
// Clearing comes first so that a service not set here stays null.
void qor_device_ambryl_destager_ops(struct qor_device *d, struct qor_destager_ops *ops) {
  std::memset(ops, 0, sizeof(*ops));
  ops->ctx = d;
  ops->urgent = ds_urgent;
  ops->over_limit = ds_over_limit;
  ops->unmap_upto = ds_unmap_upto;
  ops->account_freed = ds_account_freed;
}
