// Client identities of the parameter store; see qor_pps_client.h.
#include "kernel/core/pstore/qor_pps_client.h"

#include <errno.h>
#include <string.h>

#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_records.h"
#include "kernel/core/pstore/qor_pps_save.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// Every identity is exactly this many bytes: an entry of another length is neither matched nor
// returned.
constexpr uint32_t kIdentity = 16;

// 0 and the id when found; -2 and the highest id seen (5 when none).
int find_locked(qor_pps *p, const uint8_t *identity, uint16_t *id) {
  // One below the first id, so with no entries the caller's increment gives 5 + 1 = 6.
  uint16_t last = QOR_PPS_CLIENT_FIRST - 1;
  qor_dict_iter it;
  qor_pps_entry *e = nullptr;
  for (int rc = qor_dict_iter_begin(p->dict, &it, QOR_PPS_KEY_CLIENT_BASE, &e); rc == 0;
       rc = qor_dict_iter_next(p->dict, &it, &e)) {
    // Recorded before the type check, so an entry of another type still counts as an occupied id.
    // Entries come in rising key order, which makes the last one seen the highest.
    last = (uint16_t)(e->key & 0xFFFF);
    if (e->type == QOR_PPS_TYPE_CLIENT && e->value_bytes == kIdentity && !memcmp(e->value, identity, kIdentity)) {
      *id = last;
      return 0;
    }
  }
  *id = last;
  return -ENOENT;
}

// On 0 the lock stays held and the caller must release it; on -17 it has already been released.
int lock_started(qor_pps *p) {
  norwyn_mutex_lock(&p->lock);
  if (p->started && p->dict) return 0;
  norwyn_mutex_unlock(&p->lock);
  return -EEXIST;
}

}  // namespace

int qor_pps_client_id_find(qor_pps *pps, const uint8_t *identity, uint16_t *id) {
  if (!pps || !identity || !id) return -EINVAL;
  int rc = lock_started(pps);
  if (rc) return rc;
  // A local takes the result because find_locked also writes it on a miss; the caller's id changes
  // only on success.
  uint16_t got;
  rc = find_locked(pps, identity, &got);
  if (!rc) *id = got;
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_client_id_get(qor_pps *pps, const uint8_t *identity, uint16_t *id) {
  if (!pps || !identity || !id) return -EINVAL;
  int rc = lock_started(pps);
  if (rc) return rc;
  uint16_t got;
  rc = find_locked(pps, identity, &got);
  if (rc == -ENOENT) {
    // Ids freed below the highest are not searched for, so this can be reached while lower ids are
    // unused.
    if (got >= QOR_PPS_CLIENT_LAST) {
      kqor_err("PPS: Out of client-id handles.\n");
      rc = -EMFILE;
    } else {
      got++;
      // Id 6 gives key 0x0001000200000006.
      uint64_t key = QOR_PPS_KEY_CLIENT_BASE | got;
      rc = qor_dict_set_value(pps->dict, key, QOR_PPS_TYPE_CLIENT, identity, kIdentity, kIdentity);
      if (!rc) {
        rc = qor_pps_commit_locked(pps);
        // The caller sees an id only once it is saved, so the unsaved entry is taken out again.
        if (rc) qor_dict_remove(pps->dict, key, nullptr, nullptr, 0, nullptr);
      }
    }
  }
  if (!rc) *id = got;
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_client_uuid_get(qor_pps *pps, uint16_t id, uint8_t *identity) {
  if (!pps || !identity) return -EINVAL;
  int rc = lock_started(pps);
  if (rc) return rc;
  uint8_t type = 0;
  uint32_t bytes = 0;
  // The value lands here first, so the caller's 16 bytes stay untouched unless type and length
  // both match.
  uint8_t value[QOR_DICT_VALUE_BYTES];
  rc = qor_dict_get(pps->dict, QOR_PPS_KEY_CLIENT_BASE | id, &type, value, sizeof(value), &bytes);
  if (!rc && (type != QOR_PPS_TYPE_CLIENT || bytes != kIdentity)) rc = -ENOENT;
  if (!rc) memcpy(identity, value, kIdentity);
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_client_id_delete(qor_pps *pps, uint16_t id) {
  if (!pps) return -EINVAL;
  int rc = lock_started(pps);
  if (rc) return rc;
  uint64_t key = QOR_PPS_KEY_CLIENT_BASE | id;
  uint32_t pos;
  if (!qor_dict_search(pps->dict->entries, pps->dict->count, key, &pos)) {
    rc = -ENOENT;
  } else {
    // Copied before the removal, since a failed save needs the old contents to put the entry back.
    qor_pps_entry old = pps->dict->entries[pos];
    qor_dict_remove(pps->dict, key, nullptr, nullptr, 0, nullptr);
    rc = qor_pps_commit_locked(pps);
    // The payload follows the 8-byte key inside the entry, hence the + 8.
    if (rc) qor_dict_set_entry(pps->dict, key, reinterpret_cast<const uint8_t *>(&old) + 8, QOR_DICT_PAYLOAD_BYTES);
  }
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}
