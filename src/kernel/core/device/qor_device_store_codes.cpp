// The control codes of the storage device's parameter store and storage
// units, as the table the control plane calls (kernel/core/norwyn_store.h);
// see qor_device_store.h.
#include <cerrno>
#include <cstring>

#include "abi/control/control.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/core/device/qor_device.h"
#include "kernel/core/device/qor_device_store.h"
#include "kernel/core/norwyn_store.h"
#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/core/pstore/qor_pps_enum.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/core/vsu/qor_vsu_descriptor.h"

namespace {

// The pipeline's attached device with its store, under the pipeline's
// mutex (the caller holds it for the whole code: the detach takes the
// store and the registry away under it).
qor_device *held_device(brellan_pipeline *pl) {
  // A device pointer alone is not enough: with no log, or in any client state but ATTACHED, the
  // answer is null, which st_pps and st_vsu turn into -ENODEV.
  if (pl->log == nullptr) return nullptr;
  qor_device *d = __atomic_load_n(&pl->device, __ATOMIC_ACQUIRE);
  if (!d || qor_state_value(&pl->client_state) != QOR_CLIENT_ATTACHED) return nullptr;
  return d;
}

// The initializer is positional, so its order (client, group, reserved, item) has to stay in step
// with the declaration of qor_pps_key.
qor_pps_key key_of(const norwyn_ioctl_pps_key_fields_t &k) { return qor_pps_key{k.client_id, k.group, k.reserved, k.item}; }

// A walk's state travels in the caller's record: it is loaded into a fresh cursor for each call
// and stored back afterwards, so nothing about the walk is kept here between calls.
void cursor_in(const norwyn_ioctl_pps_iter_t *r, qor_pps_cursor *c) {
  c->mode = r->mode;
  c->start_client = r->start_client_id;
  c->start_group = r->start_group;
  c->found = key_of(r->found);
  c->value_bytes = r->value_length;
  c->position = r->position;
  c->range_start = r->range_start;
  c->range_end = r->range_end;
}

// The mode and the start client and group are the caller's inputs and are not written back; only
// the key found, its value length and the walk's position and range are.
void cursor_out(const qor_pps_cursor *c, norwyn_ioctl_pps_iter_t *r) {
  r->found.client_id = c->found.client;
  r->found.group = c->found.group;
  r->found.reserved = c->found.reserved;
  r->found.item = c->found.item;
  r->value_length = c->value_bytes;
  r->position = c->position;
  r->range_start = c->range_start;
  r->range_end = c->range_end;
}

// The code alone decides which record type rec is cast to, so the caller must pass the record that
// belongs to it. Only SET and GET use data and bytes.
int run_pps(qor_pps *pps, uint32_t code, void *rec, void *data, uint32_t bytes) {
  switch (code) {
    case NORWYN_IOCTL_INDEX_PPS_GET_INFO: {
      qor_pps_info info{};
      int rc = qor_pps_get_info(pps, &info);
      auto *r = static_cast<norwyn_ioctl_pps_info_t *>(rec);
      // Words 3 and 5 are reported as 0. The record is filled only on success, so a failed query
      // leaves it as it came in.
      const uint32_t words[6] = {info.state_word, info.sector_bytes, info.entries, 0, info.small_max, 0};
      if (rc == 0) std::memcpy(r->words, words, sizeof words);
      return rc;
    }
    case NORWYN_IOCTL_INDEX_PPS_FORMAT:
      return qor_pps_format(pps, static_cast<norwyn_ioctl_pps_format_t *>(rec)->capacity_hint);
    case NORWYN_IOCTL_INDEX_PPS_SET: {
      auto *r = static_cast<norwyn_ioctl_pps_key_t *>(rec);
      const qor_pps_key k = key_of(r->key);
      return qor_pps_set_value(pps, &k, data, bytes);
    }
    case NORWYN_IOCTL_INDEX_PPS_GET: {
      auto *r = static_cast<norwyn_ioctl_pps_key_t *>(rec);
      const qor_pps_key k = key_of(r->key);
      // The store is handed the address of value_size itself, so the length needs no copying back,
      // unlike the cursor of the walk codes.
      return qor_pps_get_value(pps, &k, data, bytes, &r->value_size);
    }
    case NORWYN_IOCTL_INDEX_PPS_DELETE: {
      const qor_pps_key k = key_of(static_cast<norwyn_ioctl_pps_key_t *>(rec)->key);
      return qor_pps_delete_value(pps, &k);
    }
    case NORWYN_IOCTL_INDEX_PPS_ENUMERATE:
    case NORWYN_IOCTL_INDEX_PPS_LOOKUP: {
      auto *r = static_cast<norwyn_ioctl_pps_iter_t *>(rec);
      qor_pps_cursor c{};
      cursor_in(r, &c);
      // ENUMERATE begins a walk and LOOKUP takes the next key from the cursor the caller hands
      // back. On an error the record is not updated, so it still holds the position of the last
      // key found.
      int rc = code == NORWYN_IOCTL_INDEX_PPS_ENUMERATE ? qor_pps_first_key(pps, &c) : qor_pps_next_key(pps, &c);
      if (rc == 0) cursor_out(&c, r);
      return rc;
    }
    case NORWYN_IOCTL_INDEX_PPS_CLIENT_ID: {
      auto *r = static_cast<norwyn_ioctl_pps_client_t *>(rec);
      // Operation 1 goes from client id to identity, 2 and 3 from identity to id through different
      // store calls, and 4 deletes by id. Any other value ends with -EINVAL before the store is
      // called.
      switch (r->operation) {
        case 1: return qor_pps_client_uuid_get(pps, r->client_id, r->identity);
        case 2: return qor_pps_client_id_find(pps, r->identity, &r->client_id);
        case 3: return qor_pps_client_id_get(pps, r->identity, &r->client_id);
        case 4: return qor_pps_client_id_delete(pps, r->client_id);
        default: return -EINVAL;
      }
    }
    default: return -ENOTTY;
  }
}

int st_pps(brellan_pipeline *pl, uint32_t code, void *rec, void *data, uint32_t bytes) {
  // qor_device_store_detach clears pstore under this mutex and stops the store only after
  // releasing it, so unlocking before run_pps returns could leave a code running on a stopped
  // store.
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = held_device(pl);
  // A device whose store could not start answers as one without a store.
  int rc = !d ? -ENODEV : d->pstore ? run_pps(d->pstore, code, rec, data, bytes) : -ENXIO;
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

// The compare returns 0 for equal identities. Codes 1 and 2 are the same numbers VSU_CREATE
// accepts, so a unit created with type 2 reads back as 2; 3 stands for any other type.
int unit_type_code(const qor_vsu *u) {
  if (!qor_uuid_compare(u->type_uuid, qor_vsu_type_a)) return 1;
  if (!qor_uuid_compare(u->type_uuid, qor_vsu_type_b)) return 2;
  return 3;
}

int run_vsu(qor_vsu_registry *reg, uint32_t code, void *rec) {
  qor_vsu *u = nullptr;
  switch (code) {
    case NORWYN_IOCTL_INDEX_VSU_CREATE: {
      auto *r = static_cast<norwyn_ioctl_vsu_create_t *>(rec);
      qor_vsu_create_request q{};
      qor_uuid_copy(q.unit_uuid, r->uuid);
      // The type is settled before the registry is called, so an unknown one is refused with
      // nothing created.
      if (r->type == 1)
        qor_uuid_copy(q.type_uuid, qor_vsu_type_a);
      else if (r->type == 2)
        qor_uuid_copy(q.type_uuid, qor_vsu_type_b);
      else
        return -EINVAL;
      q.sector_bytes = r->sector_size;
      q.base = ~0ull;  // placed by its slot
      q.length = r->logical_length;
      q.reserved_sectors = r->reserved_sectors;
      q.max_sectors = r->max_sectors;
      int rc = qor_vsu_create(reg, &q, &u);
      if (rc == 0) r->id = u->id;
      return rc;
    }
    case NORWYN_IOCTL_INDEX_VSU_REMOVE: {
      // The lookup's own error is returned for an id it cannot resolve, and the removal then does
      // not run.
      int rc = qor_vsu_find_by_id(reg, static_cast<norwyn_ioctl_vsu_id_t *>(rec)->id, &u);
      return rc ? rc : qor_vsu_remove(reg, u);
    }
    case NORWYN_IOCTL_INDEX_VSU_CLEAN: {
      int rc = qor_vsu_find_by_id(reg, static_cast<norwyn_ioctl_vsu_id_t *>(rec)->id, &u);
      return rc ? rc : qor_vsu_clean(reg, u);
    }
    case NORWYN_IOCTL_INDEX_VSU_GET_INFO: {
      auto *r = static_cast<norwyn_ioctl_vsu_info_t *>(rec);
      int rc = qor_vsu_find_by_id(reg, r->id, &u);
      if (rc) return rc;
      // The type is checked before the record is written, so a unit of neither known type leaves
      // the caller's record unchanged.
      const int type = unit_type_code(u);
      if (type == 3) return -ENOTSOCK;
      r->type = uint32_t(type);
      qor_uuid_copy(r->uuid, u->unit_uuid);
      r->logical_length = u->length;
      r->sector_size = u->sector_bytes;
      // No name is supplied for a unit; clearing the field keeps the caller's old bytes from being
      // taken for one.
      std::memset(r->name, 0, sizeof r->name);
      r->reserved_sectors = u->reserved_sectors;
      r->max_sectors = u->max_sectors;
      r->logical_base = u->base;
      return 0;
    }
    case NORWYN_IOCTL_INDEX_VSU_LOOKUP: {
      auto *r = static_cast<norwyn_ioctl_vsu_lookup_t *>(rec);
      // The cursor lives in the caller's record and is passed by address. Mode 0 starts at the
      // first unit and any other mode continues from the cursor.
      int rc = r->mode == 0 ? qor_vsu_first(reg, &r->cursor, &u) : qor_vsu_next(reg, &r->cursor, &u);
      if (rc == 0) r->id = u->id;
      return rc;
    }
    case NORWYN_IOCTL_INDEX_VSU_GET_USAGE: {
      auto *r = static_cast<norwyn_ioctl_vsu_usage_t *>(rec);
      int rc = qor_vsu_find_by_id(reg, r->id, &u);
      if (rc) return rc;
      r->phys_usage = qor_vsu_usage(reg, u);
      return 0;
    }
    default: return -ENOTTY;
  }
}

int st_vsu(brellan_pipeline *pl, uint32_t code, void *rec) {
  norwyn_mutex_lock(&pl->coarse_lock);
  qor_device *d = held_device(pl);
  int rc = -ENODEV;
  if (d) {
    // The acquire load pairs with the release store in publish(). On a device that is not
    // cache-format the registry is published as null, so unit codes answer -ENXIO there even while
    // the store codes work.
    qor_vsu_registry *reg = __atomic_load_n(&d->vsus, __ATOMIC_ACQUIRE);
    rc = reg ? run_vsu(reg, code, rec) : -ENXIO;
  }
  norwyn_mutex_unlock(&pl->coarse_lock);
  return rc;
}

}  // namespace

// The entries are positional and must follow the member order of norwyn_store_ops.
const norwyn_store_ops qor_device_store_ops = {st_pps, st_vsu};
