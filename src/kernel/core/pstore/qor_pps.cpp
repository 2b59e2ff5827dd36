// Persistent parameter store; see qor_pps.h.
#include "kernel/core/pstore/qor_pps.h"

#include <errno.h>
#include <string.h>

#include "kernel/core/pstore/qor_pps_records.h"
#include "kernel/core/pstore/qor_pps_save.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Size of one dictionary entry, and also the room the copy header takes at the front of a copy, so
// sizes are counted in slots.
constexpr uint32_t kSlot = sizeof(qor_pps_entry);

// Rounds up to whole units: the 544 bytes of 17 slots need 2 sectors of 512 bytes. 0 stays 0.
uint64_t div_up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

const char *name_of(const qor_pps *p) { return p->media.name ? p->media.name : KQOR_NO_DEV_NAME; }

// Sectors of a copy holding n entries after its header.
uint64_t copy_need(const qor_pps *p, uint64_t n) { return div_up((n + 1) * kSlot, p->media.sector_bytes); }

// One sector more than the default size fills whole, whether or not that size is a multiple of the
// sector.
uint64_t default_copy_sectors(uint32_t s) { return (s + QOR_PPS_COPY_DEFAULT_BYTES) / s; }

// The count narrows to the 32 bits of the media call. It fits, because the counts passed in come
// from 32-bit lengths and entry counts divided by the sector size.
int media_read(qor_pps *p, uint64_t sector, uint64_t count, void *buf) {
  return p->media.ops->read(p->media.ctx, sector, (uint32_t)count, buf);
}

int media_write(qor_pps *p, uint64_t sector, uint64_t count, const void *buf) {
  return p->media.ops->write(p->media.ctx, sector, (uint32_t)count, buf);
}

// The barrier is the one optional media call. Without it this answers 0, and the order of a save
// rests on the write calls alone.
int media_barrier(qor_pps *p) { return p->media.ops->barrier ? p->media.ops->barrier(p->media.ctx) : 0; }

// The zeros matter for buffers that go to the media: whatever the entries or a value's tail do not
// fill is written as zeros.
void *zalloc(size_t bytes) {
  void *b = kqor_malloc(bytes);
  if (b) memset(b, 0, bytes);
  return b;
}

// Assembles the value byte by byte because it sits unaligned inside an entry. Bytes 00 10 followed
// by six zeros give 0x1000.
uint64_t le64(const uint8_t *v) {
  uint64_t x = 0;
  for (int i = 7; i >= 0; i--) x = x << 8 | v[i];
  return x;
}

// Hands out a copy, not a pointer into the dictionary, so a caller can keep the old entry while it
// changes or removes the stored one. The caller holds pps_lock.
bool find_entry(qor_pps *p, uint64_t key, qor_pps_entry *out) {
  uint32_t pos;
  if (!qor_dict_search(p->dict->entries, p->dict->count, key, &pos)) return false;
  if (out) *out = p->dict->entries[pos];
  return true;
}

// The payload is the entry without its key: length in bytes 0 to 3, type in byte 4, value from
// byte 6, the same layout qor_pps_set_value builds.
const uint8_t *payload_of(const qor_pps_entry *e) {
  return reinterpret_cast<const uint8_t *>(e) + offsetof(qor_pps_entry, value_bytes);
}

// The init or end record of the loaded dictionary: its generation, or false.
bool mark_of(qor_pps *p, uint64_t key, uint64_t magic, uint64_t *generation) {
  qor_pps_entry e;
  if (!find_entry(p, key, &e) || e.type != QOR_PPS_TYPE_STORE || e.value_bytes != sizeof(qor_pps_mark_record))
    return false;
  qor_pps_mark_record m;
  // Copied out rather than cast, since the value bytes of an entry are not aligned for 64-bit
  // fields.
  memcpy(&m, e.value, sizeof(m));
  if (m.magic != magic) return false;
  *generation = m.generation;
  return true;
}

int put_mark(qor_pps *p, uint64_t key, uint64_t magic, uint64_t generation) {
  qor_pps_mark_record m = {magic, generation};
  return qor_dict_set_value(p->dict, key, QOR_PPS_TYPE_STORE, &m, sizeof(m), sizeof(m));
}

// Writes the dictionary into the copy not written last. The body goes
// first and the last sector, which holds the end record, only after a
// barrier; a second barrier makes the save durable before the caller
// gives sectors of the previous copy's values out again.
int commit_locked(qor_pps *p) {
  if (!p->started) return -EEXIST;
  // Both marks get the number of the save in progress. probe_copy accepts a copy only when they
  // agree, which is how a save that stopped halfway is told from a complete one.
  int rc = put_mark(p, QOR_PPS_KEY_INIT, QOR_PPS_INIT_MAGIC, p->generation);
  if (!rc) rc = put_mark(p, QOR_PPS_KEY_END, QOR_PPS_END_MAGIC, p->generation);
  if (rc) return rc;
  // The stored count includes the count record itself, so one is added while that record is still
  // absent. After a format the four own records are there and n is 4.
  uint32_t n = p->dict->count + (find_entry(p, QOR_PPS_KEY_COUNT, nullptr) ? 0 : 1);
  rc = qor_dict_set_value(p->dict, QOR_PPS_KEY_COUNT, QOR_PPS_TYPE_SMALL, &n, sizeof(n), sizeof(n));
  if (rc) return rc;
  uint64_t sectors = copy_need(p, n);
  // Checked before the first write, so a dictionary that has outgrown its copy area leaves both
  // copies on the media as they were.
  if (sectors > p->copy_sectors) return -ENOSPC;
  uint32_t s = p->media.sector_bytes;
  size_t bytes = (size_t)sectors * s;
  auto *buf = static_cast<uint8_t *>(zalloc(bytes));
  if (!buf) return -ENOMEM;
  qor_pps_copy_header h = {};
  h.state_word = QOR_PPS_STATE_WORD;
  h.version = QOR_PPS_DICT_VERSION;
  memcpy(buf, &h, sizeof(h));
  rc = qor_dict_export(p->dict, buf + sizeof(h), (uint32_t)(bytes - sizeof(h)), nullptr);
  // The copy written last is the one a start would load, so the save goes to the other. After a
  // format last_copy is 1 and the first save goes to copy 0.
  int target = p->last_copy ? 0 : 1;
  uint64_t at = p->copy_sector[target];
  // A copy of one sector has no body: its header, init record and end record all go out in the
  // single write below.
  if (!rc && sectors > 1) {
    rc = media_write(p, at, sectors - 1, buf);
    if (!rc) rc = media_barrier(p);
  }
  if (!rc) rc = media_write(p, at + sectors - 1, 1, buf + (sectors - 1) * s);
  if (!rc) rc = media_barrier(p);
  kqor_free(buf, bytes);
  if (rc) return rc;
  // The generation and last_copy move only after a complete save. A failed save is therefore
  // repeated with the same number into the same copy, and the good copy is not touched.
  p->generation++;
  p->last_copy = target;
  return 0;
}

// Puts back the entry a failed change replaced (or removes the new one).
void restore_entry(qor_pps *p, uint64_t key, bool had_old, const qor_pps_entry *old) {
  // This mends the dictionary in memory only. Putting a large entry back is sound because the
  // sectors of its value are not released before a save succeeds.
  if (had_old)
    qor_dict_set_entry(p->dict, key, payload_of(old), QOR_DICT_PAYLOAD_BYTES);
  else
    qor_dict_remove(p->dict, key, nullptr, nullptr, 0, nullptr);
}

// Call this only once a copy without the entry is saved. A failed release is logged and not
// returned, since the change itself is already on the media.
void release_value(qor_pps *p, const qor_pps_entry *e) {
  if (e->type != QOR_PPS_TYPE_LARGE) return;
  int rc = qor_pps_space_release(&p->space, le64(e->value), div_up(e->value_bytes, p->media.sector_bytes));
  if (rc)
    kqor_err("%s PPS: cannot release the sectors of key 0x%016llx (%d).\n", name_of(p), (unsigned long long)e->key, rc);
}

// Guards set and delete, but not get. A nonzero reserved field is refused because qor_pps_key_of
// leaves it out, so two keys differing only there would name the same entry.
int check_key(const qor_pps *p, const qor_pps_key *key) {
  if (!p || !key) return -EINVAL;
  if (key->reserved || qor_pps_client_reserved(key->client)) return -EINVAL;
  return 0;
}

// What probe_copy learns about one of the two copies. entries and copy1 come from the media and
// can be relied on only when valid is set.
struct candidate {
  uint64_t sector;
  uint64_t generation;
  uint64_t copy1;
  uint32_t entries;
  bool valid;
};

// Reads and checks the init and end records of the copy at c->sector. A
// media error ends the start; a copy that fails a check is not valid.
int probe_copy(qor_pps *p, candidate *c, int index, uint8_t *sector_buf) {
  uint32_t s = p->media.sector_bytes;
  uint64_t start = p->media.range_start, range = p->media.range_sectors;
  c->valid = false;
  // The init, copy 1 and count records are looked for in the first sector and the end record in
  // the last, so their keys must sort to those ends of the dictionary.
  int rc = media_read(p, c->sector, 1, sector_buf);
  if (rc) return rc;
  // The last argument is 1 where the buffer begins with the copy's first sector, the one that
  // holds the header.
  if (qor_dict_load(p->dict, sector_buf, s, 1)) return 0;
  qor_pps_entry e;
  if (!mark_of(p, QOR_PPS_KEY_INIT, QOR_PPS_INIT_MAGIC, &c->generation)) return 0;
  if (!find_entry(p, QOR_PPS_KEY_COPY1, &e) || e.value_bytes != 8) return 0;
  c->copy1 = le64(e.value);
  // Copy 1 must leave room for two copies of the same size in the range.
  if (c->copy1 <= start || c->copy1 - start > range / 2) return 0;
  // Copy 1 must lie where its own record says. This turns down a leftover from a layout with
  // another copy size.
  if (index == 1 && c->copy1 != c->sector) return 0;
  if (!find_entry(p, QOR_PPS_KEY_COUNT, &e) || e.value_bytes != 4) return 0;
  memcpy(&c->entries, e.value, 4);
  uint64_t need = copy_need(p, c->entries);
  // Bounds the entry count read from the media before it is used to find the last sector, so the
  // next read stays inside the copy.
  if (need > c->copy1 - start) return 0;
  if (need > 1) {
    rc = media_read(p, c->sector + need - 1, 1, sector_buf);
    if (rc) return rc;
  }
  uint64_t end_gen = 0;
  // With need above 1 the buffer now holds the last sector, which has no header. With need 1 it is
  // still the first sector, loaded the same way again.
  if (qor_dict_load(p->dict, sector_buf, s, need == 1)) return 0;
  if (!mark_of(p, QOR_PPS_KEY_END, QOR_PPS_END_MAGIC, &end_gen) || end_gen != c->generation) return 0;
  c->valid = true;
  return 0;
}

// Loads a probed copy whole and rebuilds the free-space map from it:
// -8 when its body does not hold what its records say.
int load_copy(qor_pps *p, const candidate *c, int index) {
  uint32_t s = p->media.sector_bytes;
  uint64_t start = p->media.range_start;
  uint64_t need = copy_need(p, c->entries), csize = c->copy1 - start;
  size_t bytes = (size_t)need * s;
  auto *buf = static_cast<uint8_t *>(zalloc(bytes));
  if (!buf) return -ENOMEM;
  int rc = media_read(p, c->sector, need, buf);
  if (!rc) rc = qor_dict_load(p->dict, buf, (uint32_t)bytes, 1);
  kqor_free(buf, bytes);
  if (rc) return rc;
  uint64_t g_init = 0, g_end = 0;
  // The probe saw only the first and last sectors. The whole body must give the same entry count
  // and generations before the store is built on it.
  if (p->dict->count != c->entries || !mark_of(p, QOR_PPS_KEY_INIT, QOR_PPS_INIT_MAGIC, &g_init) ||
      !mark_of(p, QOR_PPS_KEY_END, QOR_PPS_END_MAGIC, &g_end) || g_init != c->generation || g_end != g_init)
    return -ENOEXEC;
  // The free-space map is not stored on the media. It is rebuilt by reserving both copy areas and
  // then the extent of each large value.
  rc = qor_pps_space_init(&p->space, start, p->media.range_sectors);
  if (!rc) rc = qor_pps_space_reserve(&p->space, start, 2 * csize);
  if (rc) return rc;
  for (uint32_t i = 0; i < p->dict->count; i++) {
    const qor_pps_entry *e = &p->dict->entries[i];
    if (e->type != QOR_PPS_TYPE_LARGE) continue;
    uint64_t n = div_up(e->value_bytes, s);
    // Applies the limits of qor_pps_set_value to lengths read from the media: a large value must
    // be longer than the small limit and within the sector limit.
    if (e->value_bytes <= QOR_PPS_SMALL_MAX || e->value_bytes / s > QOR_PPS_MAX_VALUE_SECTORS ||
        qor_pps_space_reserve(&p->space, le64(e->value), n)) {
      kqor_err("%s PPS: copy %d: key 0x%016llx has a bad value extent.\n", name_of(p), index,
               (unsigned long long)e->key);
      // Drops the half-built map, since start_locked may go on to load the other copy, which
      // builds its own.
      qor_pps_space_free(&p->space);
      return -ENOEXEC;
    }
  }
  p->copy_sectors = csize;
  p->copy_sector[0] = start;
  p->copy_sector[1] = c->copy1;
  p->last_copy = index;
  // The next save must count as newer than the copy just loaded: after loading generation 7 it is
  // written as 8.
  p->generation = c->generation + 1;
  return 0;
}

int format_locked(qor_pps *p, uint32_t hint_bytes);

int start_locked(qor_pps *p) {
  uint32_t s = p->media.sector_bytes;
  uint64_t start = p->media.range_start;
  int rc = qor_dict_create(&p->dict, 0, s);
  if (rc) return rc;
  auto *sector_buf = static_cast<uint8_t *>(zalloc(s));
  if (!sector_buf) return -ENOMEM;
  candidate c[2] = {};
  c[0].sector = start;
  // The default place of copy 1 is only a first guess. If copy 0 turns out valid, its record gives
  // the real place, which differs after a format with a size hint.
  c[1].sector = start + default_copy_sectors(s);
  for (int i = 0; i < 2 && !rc; i++) {
    rc = probe_copy(p, &c[i], i, sector_buf);
    if (!rc && i == 0 && c[0].valid) c[1].sector = c[0].copy1;
  }
  kqor_free(sector_buf, s);
  if (rc) return rc;
  // Reached only when both copies were read without a media error. A read error has already ended
  // the start, so it does not lead to a format over existing data.
  if (!c[0].valid && !c[1].valid) {
    kqor_info("%s: No PPS found. Creating new.\n", name_of(p));
    return format_locked(p, QOR_PPS_HINT_MIN);
  }
  // The newer copy is tried first: with generations 6 and 7, copy 1. A tie goes to copy 0.
  int first = (c[1].valid && (!c[0].valid || c[1].generation > c[0].generation)) ? 1 : 0;
  int order[2] = {first, 1 - first};
  rc = -ENOEXEC;
  for (int k = 0; k < 2; k++) {
    int i = order[k];
    if (!c[i].valid) continue;
    rc = load_copy(p, &c[i], i);
    if (rc == 0) {
      kqor_info("%s: Found valid PPS in copy %d.\n", name_of(p), i);
      p->started = 1;
      return 0;
    }
    // Only a bad body lets the other copy have its turn. A media or memory error ends the start,
    // since falling back then could silently bring up older values.
    if (rc != -ENOEXEC) break;
  }
  qor_dict_clear(p->dict);
  return rc;
}

int format_locked(qor_pps *p, uint32_t hint_bytes) {
  uint32_t s = p->media.sector_bytes;
  uint64_t start = p->media.range_start;
  // Cleared first, so a format that fails partway leaves a store that refuses work instead of one
  // with mixed state.
  p->started = 0;
  int rc = qor_dict_create(&p->dict, 0, s);
  if (rc) return rc;
  qor_dict_clear(p->dict);
  // A hint is rounded to one sector more than it fills: 4,096 bytes in 512-byte sectors give 4,608
  // / 512 = 9 sectors per copy.
  uint64_t csize = hint_bytes > QOR_PPS_HINT_MIN ? ((uint64_t)hint_bytes + s) / s : default_copy_sectors(s);
  if (2 * csize > p->media.range_sectors) return -ENOSPC;
  uint64_t copy1 = start + csize;
  auto *zero = zalloc(s);
  if (!zero) return -ENOMEM;
  // Wipes the first sector of copy 1 before the new copy 0 is written. An older copy 1 left there
  // could carry a higher generation than the new store's 2 and win the next start.
  rc = media_write(p, copy1, 1, zero);
  kqor_free(zero, s);
  if (rc) return rc;
  uint32_t none = 0;
  // Placeholders that give the dictionary its four own records. The save below replaces the
  // generation 1 in both marks with 2 and the count 0 with 4.
  rc = put_mark(p, QOR_PPS_KEY_INIT, QOR_PPS_INIT_MAGIC, 1);
  if (!rc) rc = qor_dict_set_value(p->dict, QOR_PPS_KEY_COPY1, QOR_PPS_TYPE_U64, &copy1, 8, 8);
  if (!rc) rc = put_mark(p, QOR_PPS_KEY_END, QOR_PPS_END_MAGIC, 1);
  if (!rc) rc = qor_dict_set_value(p->dict, QOR_PPS_KEY_COUNT, QOR_PPS_TYPE_SMALL, &none, 4, 4);
  if (!rc) rc = qor_pps_space_init(&p->space, start, p->media.range_sectors);
  if (!rc) rc = qor_pps_space_reserve(&p->space, start, 2 * csize);
  if (rc) return rc;
  p->copy_sectors = csize;
  p->copy_sector[0] = start;
  p->copy_sector[1] = copy1;
  // Makes the save below go to copy 0. started must be set before it, because commit_locked
  // refuses a store that is not started.
  p->last_copy = 1;
  p->generation = 2;
  p->started = 1;
  rc = commit_locked(p);
  if (rc) {
    p->started = 0;
    return rc;
  }
  kqor_info("%s Persistent parameter store created.\n", name_of(p));
  return 0;
}

// Saves nothing, as each successful change is already on the media. Nobody may hold or wait for
// the lock at this point.
void free_state(qor_pps *p) {
  qor_pps_space_free(&p->space);
  qor_dict_destroy(&p->dict);
  norwyn_mutex_destroy(&p->lock);
  kqor_free(p, sizeof(*p));
}

}  // namespace

// For callers that already hold pps_lock; it does not take the lock itself.
int qor_pps_commit_locked(qor_pps *pps) { return commit_locked(pps); }

// Client 6, group 1, item 2 give 0x0006000100000002. Bits 16 to 31 stay zero.
uint64_t qor_pps_key_of(const qor_pps_key *key) {
  return (uint64_t)key->client << 48 | (uint64_t)key->group << 32 | key->item;
}

// The client is the top part of the key, so entries of the reserved ids sort before and after
// those of the callers, whose ids run from 6 to 65,530.
int qor_pps_client_reserved(uint16_t client) { return client <= 5 || client >= 65531; }

int qor_pps_start(qor_pps **pps, const qor_pps_media *media) {
  if (!pps || *pps || !media || !media->ops || !media->ops->read || !media->ops->write) return -EINVAL;
  if (media->range_sectors) {
    uint32_t s = media->sector_bytes;
    // The sector size must be a multiple of the slot so that no entry straddles two sectors and
    // the last sector can be loaded alone. The range must not wrap and must hold two default
    // copies.
    if (s < 512 || s % kSlot || media->range_start + media->range_sectors < media->range_start ||
        2 * default_copy_sectors(s) > media->range_sectors)
      return -EINVAL;
  }
  auto *p = static_cast<qor_pps *>(zalloc(sizeof(qor_pps)));
  if (!p) return -ENOMEM;
  p->state_word = QOR_PPS_STATE_WORD;
  p->media = *media;
  norwyn_mutex_init(&p->lock, "pps_lock");
  int rc = 0;
  // Without a range no dictionary is made. The store is still handed back with 0, and its set, get
  // and delete answer -EEXIST.
  if (media->range_sectors) {
    norwyn_mutex_lock(&p->lock);
    rc = start_locked(p);
    norwyn_mutex_unlock(&p->lock);
  }
  if (rc) {
    free_state(p);
    return rc;
  }
  *pps = p;
  return 0;
}

void qor_pps_stop(qor_pps **pps) {
  if (!pps || !*pps) return;
  free_state(*pps);
  *pps = nullptr;
}

// Reads without taking pps_lock, so the answer may be out of date as soon as a format runs.
int qor_pps_is_started(qor_pps *pps) { return pps && pps->dict && pps->space.free_list && pps->started; }

int qor_pps_format(qor_pps *pps, uint32_t hint_bytes) {
  if (!pps) return -EINVAL;
  // Does not wait: a store in use gives -EAGAIN. On success all earlier values are gone, not just
  // their entries in memory.
  if (!norwyn_mutex_trylock(&pps->lock)) return -EAGAIN;
  int rc = pps->media.range_sectors ? format_locked(pps, hint_bytes) : -ENXIO;
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

// A changed value is never written over the old one. New sectors are filled first, then the entry
// is replaced and the dictionary saved, and only then are the old sectors released. This costs
// room for both values for a moment.
int qor_pps_set_value(qor_pps *pps, const qor_pps_key *key, const void *value, uint32_t length) {
  int rc = check_key(pps, key);
  if (rc) return rc;
  if (!value || length == 0) return -EINVAL;
  uint32_t s = pps->media.sector_bytes;
  norwyn_mutex_lock(&pps->lock);
  if (!pps->started) {
    norwyn_mutex_unlock(&pps->lock);
    return -EEXIST;
  }
  uint64_t k = qor_pps_key_of(key);
  qor_pps_entry old;
  bool had_old = find_entry(pps, k, &old);
  // Zeroed so that byte 5 and whatever a short value leaves unused reach the media as zeros.
  uint8_t payload[QOR_DICT_PAYLOAD_BYTES] = {};
  uint64_t first = 0, n = 0;
  memcpy(payload, &length, 4);
  if (length <= QOR_PPS_SMALL_MAX) {
    payload[4] = QOR_PPS_TYPE_SMALL;
    memcpy(payload + 6, value, length);
  } else if (length / s > QOR_PPS_MAX_VALUE_SECTORS) {
    kqor_err("%s Attempt to write %u sectors to the PPS. Max is %u sectors.\n", name_of(pps), length / s,
             QOR_PPS_MAX_VALUE_SECTORS);
    rc = -EINVAL;
  } else {
    rc = qor_pps_space_take(&pps->space, div_up(length, s), &first);
    // n stays 0 until sectors are really taken, so the failure paths below release only what this
    // call holds.
    if (!rc) n = div_up(length, s);
    // A value of 1,300 bytes in 512-byte sectors takes 3 sectors: 2 written straight from the
    // caller's buffer, and 276 bytes through a zero-padded tail sector.
    uint32_t whole = length / s, rest = length % s;
    if (!rc && whole) rc = media_write(pps, first, whole, value);
    if (!rc && rest) {
      auto *tail = static_cast<uint8_t *>(zalloc(s));
      rc = tail ? 0 : -ENOMEM;
      if (tail) {
        memcpy(tail, static_cast<const uint8_t *>(value) + (size_t)whole * s, rest);
        rc = media_write(pps, first + whole, 1, tail);
        kqor_free(tail, s);
      }
    }
    if (rc && n) qor_pps_space_release(&pps->space, first, n);
    payload[4] = QOR_PPS_TYPE_LARGE;
    memcpy(payload + 6, &first, 8);
  }
  if (!rc) {
    rc = qor_dict_set_entry(pps->dict, k, payload, sizeof(payload));
    if (!rc) {
      // If the save fails, the old entry goes back before the new sectors are released, so no
      // entry in memory points at free sectors.
      rc = commit_locked(pps);
      if (rc) restore_entry(pps, k, had_old, &old);
    }
    if (rc && n) qor_pps_space_release(&pps->space, first, n);
    if (!rc && had_old) release_value(pps, &old);
  }
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_get_value(qor_pps *pps, const qor_pps_key *key, void *buffer, uint32_t length, uint32_t *value_bytes) {
  if (!pps || !key || (!buffer && length)) return -EINVAL;
  uint32_t s = pps->media.sector_bytes;
  norwyn_mutex_lock(&pps->lock);
  int rc = 0;
  qor_pps_entry e;
  if (!pps->started)
    rc = -EEXIST;
  else if (!find_entry(pps, qor_pps_key_of(key), &e))
    rc = -ENOENT;
  // Reported before the length check, so a caller can pass a null buffer with length 0, get -EFBIG
  // and learn the size to allocate.
  if (!rc && value_bytes) *value_bytes = e.value_bytes;
  if (!rc && length < e.value_bytes) rc = -EFBIG;
  if (!rc && e.type != QOR_PPS_TYPE_LARGE) {
    memcpy(buffer, e.value, e.value_bytes < QOR_PPS_SMALL_MAX ? e.value_bytes : QOR_PPS_SMALL_MAX);
  } else if (!rc) {
    uint64_t first = le64(e.value);
    uint32_t whole = e.value_bytes / s, rest = e.value_bytes % s;
    if (whole) rc = media_read(pps, first, whole, buffer);
    if (!rc && rest) {
      // The media reads whole sectors, so the last part goes through a buffer of its own; reading
      // it directly would run past the end of the caller's buffer.
      auto *tail = static_cast<uint8_t *>(kqor_malloc(s));
      rc = tail ? media_read(pps, first + whole, 1, tail) : -ENOMEM;
      if (!rc) memcpy(static_cast<uint8_t *>(buffer) + (size_t)whole * s, tail, rest);
      if (tail) kqor_free(tail, s);
    }
  }
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_delete_value(qor_pps *pps, const qor_pps_key *key) {
  int rc = check_key(pps, key);
  if (rc) return rc;
  norwyn_mutex_lock(&pps->lock);
  if (!pps->started) {
    norwyn_mutex_unlock(&pps->lock);
    return -EEXIST;
  }
  uint64_t k = qor_pps_key_of(key);
  qor_pps_entry old;
  bool had_old = find_entry(pps, k, &old);
  // Deleting an absent key is no error: the dictionary is saved unchanged and the answer is that
  // of the save.
  if (had_old) qor_dict_remove(pps->dict, k, nullptr, nullptr, 0, nullptr);
  rc = commit_locked(pps);
  // The value's sectors stay reserved until the copy without it is saved:
  // until then the copy on the media still refers to them.
  if (rc && had_old) restore_entry(pps, k, true, &old);
  if (!rc && had_old) release_value(pps, &old);
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}

int qor_pps_get_info(qor_pps *pps, qor_pps_info *info) {
  if (!pps || !info) return -EINVAL;
  if (!pps->media.range_sectors) return -ENXIO;
  norwyn_mutex_lock(&pps->lock);
  // A device without a range answers -ENXIO above; a store that has one but is not started answers
  // -ENOENT here.
  int rc = pps->started ? 0 : -ENOENT;
  if (!rc) {
    memset(info, 0, sizeof(*info));
    info->state_word = QOR_PPS_STATE_WORD;
    info->sector_bytes = pps->media.sector_bytes;
    // Counts the store's own records too, so a freshly formatted store reports 4.
    info->entries = pps->dict->count;
    info->small_max = QOR_PPS_SMALL_MAX;
  }
  norwyn_mutex_unlock(&pps->lock);
  return rc;
}
