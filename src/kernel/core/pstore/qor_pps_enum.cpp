// Enumeration of the parameter store's keys; see qor_pps_enum.h.
#include "kernel/core/pstore/qor_pps_enum.h"

#include <errno.h>

namespace {

// A key is client, group, reserved and item, 16 bits each from the top, so one client owns 2^48
// consecutive keys and one group 2^32.
constexpr uint64_t kClientSpan = 1ull << 48;
constexpr uint64_t kGroupSpan = 1ull << 32;

int reserved_entry(const qor_pps_entry *e) { return qor_pps_client_reserved(uint16_t(e->key >> 48)); }

// Stores the iterator's state beside the key, so that a later qor_pps_next_key can rebuild the
// iterator from the cursor alone.
void fill(qor_pps_cursor *c, const qor_dict_iter &it, const qor_pps_entry *e) {
  c->found.client = uint16_t(e->key >> 48);
  c->found.group = uint16_t(e->key >> 32);
  c->found.reserved = uint16_t(e->key >> 16);
  c->found.item = uint16_t(e->key);
  c->value_bytes = e->value_bytes;
  c->position = it.pos;
  c->range_start = it.start;
  c->range_end = it.end;
}

// From the iterator's current entry on, the first one of a caller's client.
int settle(qor_dict *dict, qor_dict_iter *it, qor_pps_entry *e, int rc, qor_pps_cursor *c) {
  while (rc == 0 && reserved_entry(e)) rc = qor_dict_iter_next(dict, it, &e);
  // The cursor is written only when an entry was found; on failure it keeps the previous one.
  if (rc == 0) fill(c, *it, e);
  return rc == 0 ? 0 : -ENOENT;
}

// Modes 1 and 2 of a next step: the first entry at or after `start`; its
// client's (span 2^48) or group's (2^32) keys are the range.
int from_key(qor_dict *dict, uint64_t start, uint64_t span, qor_pps_cursor *c) {
  for (;;) {
    uint32_t pos = 0;
    // The result is ignored: pos is wanted as the place of the first key at or after start,
    // whether or not start itself exists.
    qor_dict_search(dict->entries, dict->count, start, &pos);
    if (pos >= dict->count) return -ENOENT;
    qor_pps_entry *e = &dict->entries[pos];
    qor_dict_iter it;
    // The span is a power of two, so the mask clears the low bits: key 0x0009000200000001 with
    // span 2^48 gives the range 0x0009000000000000 to 0x0009FFFFFFFFFFFF.
    it.start = e->key & ~(span - 1);
    it.end = it.start + (span - 1);
    it.pos = pos;
    if (!reserved_entry(e)) {
      fill(c, it, e);
      return 0;
    }
    // A reserved client's range is passed over whole.
    const uint64_t next = it.end + 1;
    // Past client 0xFFFF the sum wraps to 0; going on from there would start the walk over.
    if (next == 0 || next <= start) return -ENOENT;
    start = next;
  }
}

// Returns 0 with the lock held, which the caller must release.
int lock_started(qor_pps *p) {
  if (!p) return -ENOENT;
  norwyn_mutex_lock(&p->lock);
  if (p->started && p->dict) return 0;
  norwyn_mutex_unlock(&p->lock);
  return -ENOENT;
}

}  // namespace

int qor_pps_first_key(qor_pps *pps, qor_pps_cursor *c) {
  if (!c) return -EINVAL;
  uint64_t key;
  switch (c->mode) {
    case 1:
    case 5: key = 0; break;
    case 2:
    case 4: key = uint64_t(c->start_client) << 48; break;
    case 3: key = uint64_t(c->start_client) << 48 | uint64_t(c->start_group) << 32; break;
    default: return -ENOENT;
  }
  int rc = lock_started(pps);
  if (rc) return rc;
  qor_dict_iter it;
  qor_pps_entry *e = nullptr;
  rc = qor_dict_iter_begin(pps->dict, &it, key, &e);
  rc = settle(pps->dict, &it, e, rc, c);
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_next_key(qor_pps *pps, qor_pps_cursor *c) {
  if (!c) return -EINVAL;
  int rc = lock_started(pps);
  if (rc) return rc;
  const uint64_t client = c->found.client, group = c->found.group;
  if (c->mode == 1) {
    // Client 0xFFFF has no successor: 0x10000 << 48 would lose its top bit and restart at key 0.
    rc = client >= 0xFFFFu ? -ENOENT : from_key(pps->dict, (client + 1) << 48, kClientSpan, c);
  } else if (c->mode == 2) {
    const uint64_t at = client << 48 | group << 32;
    // Adding 2^32 to group 0xFFFF carries into the next client's group 0; only client 0xFFFF with
    // group 0xFFFF wraps, and that ends the walk.
    rc = at + kGroupSpan < at ? -ENOENT : from_key(pps->dict, at + kGroupSpan, kGroupSpan, c);
  } else {
    qor_dict_iter it;
    it.start = c->range_start;
    it.end = c->range_end;
    it.pos = c->position;
    qor_pps_entry *e = nullptr;
    // The range comes from the caller, so a reversed one is refused before the dictionary is
    // asked.
    rc = it.start > it.end ? -ENOENT : qor_dict_iter_next(pps->dict, &it, &e);
    rc = settle(pps->dict, &it, e, rc, c);
  }
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}
