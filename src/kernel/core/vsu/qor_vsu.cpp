// Virtual storage units; see qor_vsu.h.
#include "kernel/core/vsu/qor_vsu.h"

#include <errno.h>
#include <string.h>

#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu_info.h"
#include "kernel/core/vsu/qor_vsu_migrate.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Keeps the units of one device in a table sorted by base, mirrored by one on-disk descriptor per
// slot. Creating the registry loads the slots into the table; the lookups then search it under the
// registry lock and return only ACTIVE units. Usage is accounted in memory and reaches the device
// when a descriptor is written, at the latest for active units when the registry is destroyed.
// Creating or removing a unit changes its state under the lock but does the device writes with the
// lock dropped, so the intermediate states CREATING and REMOVING keep the unit out of lookups
// meanwhile.
const char *name_of(const qor_vsu_registry *r) { return r->device.name ? r->device.name : KQOR_NO_DEV_NAME; }

void *zalloc(size_t bytes) {
  void *b = kqor_malloc(bytes);
  if (b) memset(b, 0, bytes);
  return b;
}

void free_unit(qor_vsu *u) { kqor_free(u, sizeof(*u)); }

// Closed ranges [a, a + alen] and [b, b + blen] meet (touching counts).
bool ranges_meet(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) {
  // A base of UINT64_MAX meets nothing, so a creation request carrying it passes the range check.
  // Otherwise base 0 with length 10 meets base 10, although they share no sector.
  if (a == UINT64_MAX || b == UINT64_MAX) return false;
  return a <= b + blen && b <= a + alen;
}

// Needs the registry lock or sole ownership. Keeps the table sorted by base, which
// entry_at_or_below and walk_locked depend on, and adds the unit's reservation to the total.
void insert_locked(qor_vsu_registry *r, qor_vsu *u) {
  int at = 0;
  while (at < r->count && r->table[at].base <= u->base) at++;
  memmove(&r->table[at + 1], &r->table[at], (size_t)(r->count - at) * sizeof(r->table[0]));
  r->table[at] = {u->base, u};
  r->count++;
  r->total_reserved += u->reserved_sectors;
}

// Closes the gap in the table only. The caller subtracts the reservation from total_reserved and
// frees the unit.
void take_out_locked(qor_vsu_registry *r, qor_vsu *u) {
  for (int i = 0; i < r->count; i++) {
    if (r->table[i].unit != u) continue;
    memmove(&r->table[i], &r->table[i + 1], (size_t)(r->count - i - 1) * sizeof(r->table[0]));
    r->count--;
    return;
  }
}

}  // namespace

int qor_vsu_descriptor_write(qor_vsu_registry *r, const qor_vsu *u) {
  uint32_t s = r->device.sector_bytes;
  // A whole zeroed sector is written, so the bytes behind the descriptor are zero. Registry
  // creation refuses devices whose sector is smaller than the descriptor, which keeps the memcpy
  // below within the buffer.
  auto *buf = static_cast<uint8_t *>(zalloc(s));
  if (!buf) return -ENOMEM;
  qor_vsu_descriptor d = {};
  d.magic = QOR_VSU_DESC_MAGIC;
  d.version = QOR_VSU_DESC_VERSION;
  d.size = QOR_VSU_DESC_BYTES;
  d.sector_bytes = u->sector_bytes;
  memcpy(d.attributes, u->attributes, sizeof(d.attributes));
  // A unit being removed is written with an all-zero type; load_slot skips such a descriptor, and
  // that is what makes a removal last.
  if (u->state != QOR_VSU_REMOVING) qor_uuid_copy(d.type_uuid, u->type_uuid);
  qor_uuid_copy(d.unit_uuid, u->unit_uuid);
  d.logical_base = u->base;
  d.logical_length = u->length;
  d.reserved_sectors = u->reserved_sectors;
  d.max_sectors = u->max_sectors;
  d.usage = u->usage;
  memcpy(buf, &d, sizeof(d));
  int rc = r->device.ops->write(r->device.ctx, u->desc_lba, buf);
  kqor_free(buf, s);
  return rc;
}

namespace {

// The index of the last table entry whose base is at or below lba, or -1.
int entry_at_or_below(const qor_vsu_registry *r, uint64_t lba) {
  // The scan may stop at the first larger base because the table is sorted.
  int found = -1;
  for (int i = 0; i < r->count && r->table[i].base <= lba; i++) found = i;
  return found;
}

// Tells two failures apart: -ENOENT when lba lies in no active unit, -EINVAL when it does but the
// range runs past the unit's end. Callers such as qor_vsu_account_usage treat them differently.
int find_range_locked(qor_vsu_registry *r, uint64_t lba, uint64_t count, qor_vsu **unit) {
  if (lba >= QOR_VSU_METADATA_LBA) return -ENOENT;
  int i = entry_at_or_below(r, lba);
  if (i < 0) return -ENOENT;
  qor_vsu *u = r->table[i].unit;
  if (u->state != QOR_VSU_ACTIVE) return -ENOENT;
  if (lba - u->base >= u->length) return -ENOENT;
  // Comparing with the remaining length avoids overflow in lba + count. With base 1000 and length
  // 100, lba 1090 leaves 10 sectors: a count of 10 fits, 11 gives -EINVAL, and lba 1100 is already
  // -ENOENT above.
  if (count > u->length - (lba - u->base)) return -EINVAL;
  *unit = u;
  return 0;
}

// The cursor is a sector address, not a table index, so the walk can go on after the lock was
// dropped and entries were inserted or taken out between calls.
int walk_locked(qor_vsu_registry *r, uint64_t *cursor, qor_vsu **unit) {
  if (*cursor == UINT64_MAX) return -ENOENT;
  for (int i = 0; i < r->count; i++) {
    qor_vsu *u = r->table[i].unit;
    if (u->state != QOR_VSU_ACTIVE || u->base < *cursor) continue;
    *cursor = u->base + u->length;
    *unit = u;
    return 0;
  }
  *cursor = UINT64_MAX;
  // The cursor now holds the end mark, so further calls return -ENOENT without a scan.
  return -ENOENT;
}

// One slot's descriptor: 0 loaded or skipped, else the load's error.
int load_slot(qor_vsu_registry *r, uint32_t slot, const uint8_t *block) {
  uint64_t lba = QOR_VSU_DESC_LBA + slot;
  qor_vsu_descriptor d;
  memcpy(&d, block, sizeof(d));
  // A zero magic marks a slot without a descriptor, which is not an error.
  if (d.magic == 0) return 0;
  if (d.magic != QOR_VSU_DESC_MAGIC) {
    kqor_err("%s: Corrupt VSU descriptor block %lu: invalid magic\n", name_of(r), (unsigned long)slot);
    return -EINVAL;
  }
  if (d.version != QOR_VSU_DESC_VERSION) {
    // A differing version does not fail the load: the device is asked to go read-only, the size
    // check is passed over and the slot is still read with the known layout.
    kqor_info("%s: VSU descriptor too new (%d) for this software.  Attaching read-only\n", name_of(r), (int)d.version);
    if (r->device.ops->set_read_only) r->device.ops->set_read_only(r->device.ctx);
  } else if (d.size != QOR_VSU_DESC_BYTES) {
    kqor_err("%s: Corrupt VSU descriptor block %lu: invalid size\n", name_of(r), (unsigned long)slot);
    return -EINVAL;
  }
  if (qor_uuid_is_null(d.type_uuid)) return 0;
  char text[QOR_UUID_TEXT_BYTES];
  if (!qor_vsu_type_known(d.type_uuid)) {
    qor_uuid_unparse(d.type_uuid, text, sizeof(text));
    kqor_err("%s: Unknown VSU type %s in descriptor at %lu\n", name_of(r), text, (unsigned long)lba);
    return -EINVAL;
  }
  bool dup = false;
  for (int i = 0; i < r->count; i++)
    if (!qor_uuid_compare(r->table[i].unit->unit_uuid, d.unit_uuid)) dup = true;
  // Neither case is fatal. The unit is left out, the device is asked to go read-only, and the 0
  // returned lets the remaining slots load.
  if (d.sector_bytes != r->device.sector_bytes || dup) {
    if (dup)
      kqor_err("%s: Duplicate VSU ids found\n", name_of(r));
    else
      kqor_err("%s: Differing VSU sector sizes not supported yet.  VSU: %d device: %d\n", name_of(r),
               (int)d.sector_bytes, (int)r->device.sector_bytes);
    kqor_err("%s: Not all VSUs may be available\n", name_of(r));
    if (r->device.ops->set_read_only) r->device.ops->set_read_only(r->device.ctx);
    return 0;
  }
  // The range must lie below the metadata and meet no other unit.
  bool bad = d.logical_length == 0 || d.logical_base >= QOR_VSU_METADATA_LBA ||
             d.logical_length > QOR_VSU_METADATA_LBA - d.logical_base;
  for (int i = 0; i < r->count && !bad; i++) {
    const qor_vsu *o = r->table[i].unit;
    // These ranges are half-open, unlike in ranges_meet: a unit at 0 of length 100 and one at 100
    // do not collide. The bound check above keeps base plus length from wrapping.
    bad = d.logical_base < o->base + o->length && o->base < d.logical_base + d.logical_length;
  }
  if (bad) {
    kqor_err("%s: Corrupt VSU descriptor block %lu: invalid range\n", name_of(r), (unsigned long)slot);
    return -EINVAL;
  }
  auto *u = static_cast<qor_vsu *>(zalloc(sizeof(qor_vsu)));
  if (!u) return -ENOMEM;
  // The id is the slot number, so it stays the same across reloads.
  u->id = slot;
  u->state = QOR_VSU_ACTIVE;
  qor_uuid_copy(u->type_uuid, d.type_uuid);
  qor_uuid_copy(u->unit_uuid, d.unit_uuid);
  u->sector_bytes = d.sector_bytes;
  u->base = d.logical_base;
  u->length = d.logical_length;
  u->reserved_sectors = d.reserved_sectors;
  u->max_sectors = d.max_sectors;
  u->usage = d.usage;
  u->desc_lba = lba;
  memcpy(u->attributes, d.attributes, sizeof(u->attributes));
  insert_locked(r, u);
  return 0;
}

// Frees without writing anything to the device, and also serves a creation that failed halfway.
// The information nodes go first because reading them takes the registry lock, which must still
// exist then.
void free_registry(qor_vsu_registry *r) {
  qor_vsu_info_remove(r);
  norwyn_mutex_destroy(&r->info_lock);
  for (int i = 0; i < r->count; i++) free_unit(r->table[i].unit);
  norwyn_mutex_destroy(&r->lock);
  kqor_free(r, sizeof(*r));
}

}  // namespace

// The caller's pointer must be null on entry and is set only on success. One slot that cannot be
// read or is corrupt ends the creation, and the units loaded so far are freed.
int qor_vsu_registry_create(qor_vsu_registry **reg, const qor_vsu_device *device) {
  if (!reg || *reg || !device || !device->ops || !device->ops->read || !device->ops->write ||
      device->sector_bytes < QOR_VSU_DESC_BYTES)
    return -EINVAL;
  auto *r = static_cast<qor_vsu_registry *>(zalloc(sizeof(qor_vsu_registry)));
  if (!r) return -ENOMEM;
  r->device = *device;
  // Without cache_format this is a 64th of the device, rounded down to a multiple of 2^20 sectors:
  // 2^30 sectors give 16 << 20, or 2^24. Below 2^26 sectors it is 0, and no unit can be created.
  r->max_unit_sectors = device->cache_format ? 1ull << 42 : (device->sector_count >> 26) << 20;
  norwyn_mutex_init(&r->lock, "qor_vsu_lock");
  norwyn_mutex_init(&r->info_lock, "qor_vsu_info");
  int rc = qor_vsu_migrate_pps_table(r, &r->migrated);
  // After a failed migration the block stays null; the slot loop tests rc before each read and so
  // never uses it.
  auto *block = rc ? nullptr : static_cast<uint8_t *>(zalloc(device->sector_bytes));
  if (!rc && !block) rc = -ENOMEM;
  norwyn_mutex_lock(&r->lock);
  for (uint32_t slot = 0; slot < QOR_VSU_SLOTS && !rc; slot++) {
    rc = device->ops->read(device->ctx, QOR_VSU_DESC_LBA + slot, block);
    if (!rc) rc = load_slot(r, slot, block);
  }
  norwyn_mutex_unlock(&r->lock);
  if (block) kqor_free(block, device->sector_bytes);
  if (rc) {
    free_registry(r);
    return rc;
  }
  *reg = r;
  return 0;
}

// Writes the descriptors of the active units so that their current usage is kept. A failed write
// does not stop the others; the first error is returned, yet the registry is gone in either case.
int qor_vsu_registry_destroy(qor_vsu_registry **reg) {
  if (!reg || !*reg) return 0;
  qor_vsu_registry *r = *reg;
  int first = 0;
  for (int i = 0; i < r->count; i++) {
    qor_vsu *u = r->table[i].unit;
    if (u->state != QOR_VSU_ACTIVE) continue;
    int rc = qor_vsu_descriptor_write(r, u);
    if (rc && !first) first = rc;
  }
  free_registry(r);
  *reg = nullptr;
  return first;
}

// Drops the registry without writing descriptors, so usage accounted since the last descriptor
// write is not stored.
void qor_vsu_registry_free(qor_vsu_registry **reg) {
  if (!reg || !*reg) return;
  free_registry(*reg);
  *reg = nullptr;
}

// Replaces each active unit's usage with what the callback counts for its range. The callback runs
// with the registry lock held. A negative result stops the loop, units already counted keep their
// new value, and positive results are returned as 0.
int qor_vsu_recount(qor_vsu_registry *reg, int (*count)(void *, uint64_t, uint64_t, uint64_t *), void *ctx) {
  if (!reg) return -ENXIO;
  if (!count) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = 0;
  for (int i = 0; i < reg->count && rc >= 0; i++) {
    qor_vsu *u = reg->table[i].unit;
    if (u->state != QOR_VSU_ACTIVE) continue;
    uint64_t mapped = 0;
    rc = count(ctx, u->base, u->length, &mapped);
    if (rc >= 0) u->usage = mapped;
  }
  norwyn_mutex_unlock(&reg->lock);
  return rc < 0 ? rc : 0;
}

// The state must be tested too, because removed units stay in the table with their id.
int qor_vsu_find_by_id(qor_vsu_registry *reg, uint32_t id, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!unit) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = -ENOENT;
  for (int i = 0; i < reg->count; i++)
    if (reg->table[i].unit->id == id && reg->table[i].unit->state == QOR_VSU_ACTIVE) {
      *unit = reg->table[i].unit;
      rc = 0;
    }
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

int qor_vsu_find_by_uuid(qor_vsu_registry *reg, const uint8_t *uuid, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!uuid || !unit) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = -ENOENT;
  for (int i = 0; i < reg->count; i++)
    if (!qor_uuid_compare(reg->table[i].unit->unit_uuid, uuid) && reg->table[i].unit->state == QOR_VSU_ACTIVE) {
      *unit = reg->table[i].unit;
      rc = 0;
    }
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

int qor_vsu_find_by_range(qor_vsu_registry *reg, uint64_t lba, uint64_t count, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!unit) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = find_range_locked(reg, lba, count, unit);
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

// Starting at 0 makes the unit with the lowest base the first.
int qor_vsu_first(qor_vsu_registry *reg, uint64_t *cursor, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!cursor || !unit) return -EINVAL;
  *cursor = 0;
  return qor_vsu_next(reg, cursor, unit);
}

int qor_vsu_next(qor_vsu_registry *reg, uint64_t *cursor, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!cursor || !unit) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = walk_locked(reg, cursor, unit);
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

int qor_vsu_range_usage(qor_vsu_registry *reg, uint64_t lba, uint64_t count, uint64_t *usage, uint64_t *reserved,
                        uint64_t *maximum) {
  if (!reg) return -ENXIO;
  norwyn_mutex_lock(&reg->lock);
  qor_vsu *u = nullptr;
  int rc = find_range_locked(reg, lba, count, &u);
  // The outputs are optional and stay untouched when the lookup fails.
  if (!rc) {
    if (usage) *usage = u->usage;
    if (reserved) *reserved = u->reserved_sectors;
    if (maximum) *maximum = u->max_sectors;
  }
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

uint64_t qor_vsu_usage(qor_vsu_registry *reg, const qor_vsu *unit) {
  if (!reg || !unit) return 0;
  norwyn_mutex_lock(&reg->lock);
  const uint64_t usage = unit->usage;
  norwyn_mutex_unlock(&reg->lock);
  return usage;
}

// A sector outside the active units, or a null registry, counts as over the limit. Reaching the
// reservation is enough: usage 100 of 100 reserved answers 1, and so does a unit that reserves
// nothing.
int qor_vsu_is_over_limit(qor_vsu_registry *reg, uint64_t lba) {
  uint64_t usage = 0, reserved = 0;
  if (qor_vsu_range_usage(reg, lba, 1, &usage, &reserved, nullptr)) return 1;
  return usage >= reserved;
}

int qor_vsu_account_usage(qor_vsu_registry *reg, uint64_t lba, uint64_t count, int64_t delta, int eviction) {
  if (!reg) return -ENXIO;
  if (delta == 0) return 0;
  norwyn_mutex_lock(&reg->lock);
  qor_vsu *u = nullptr;
  int rc = find_range_locked(reg, lba, count, &u);
  // Sectors that belong to no active unit are not accounted, which is no error for the caller. A
  // range running past its unit's end still returns -EINVAL.
  if (rc == -ENOENT) {
    rc = 0;
  } else if (!rc) {
    if (delta > 0) {
      u->usage += (uint64_t)delta;
    } else {
      // Negating as unsigned is defined even for INT64_MIN. The result is clamped: a delta of -8
      // on a usage of 5 leaves 0 instead of wrapping to a huge value.
      uint64_t down = (uint64_t)0 - (uint64_t)delta;
      u->usage = down > u->usage ? 0 : u->usage - down;
      if (eviction) u->evicted += down;
    }
  }
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

int qor_vsu_create(qor_vsu_registry *reg, qor_vsu_create_request *req, qor_vsu **unit) {
  if (!reg) return -ENXIO;
  if (!req) return -EINVAL;
  if (req->zero) return -252;
  uint32_t s = req->sector_bytes ? req->sector_bytes : reg->device.sector_bytes;
  // A zero length asks for the largest unit the device allows.
  uint64_t length = req->length ? req->length : reg->max_unit_sectors;
  if (qor_uuid_compare(req->type_uuid, qor_vsu_type_b) || s != reg->device.sector_bytes || length == 0) return -EINVAL;
  if (length > reg->max_unit_sectors) {
    kqor_info("%s: Attempt to create device of size %lu which is larger than the max VSU size of %lu\n", name_of(reg),
              (unsigned long)length, (unsigned long)reg->max_unit_sectors);
    return -EFBIG;
  }
  norwyn_mutex_lock(&reg->lock);
  int rc = 0;
  for (int i = 0; i < reg->count && !rc; i++) {
    const qor_vsu *o = reg->table[i].unit;
    if (ranges_meet(req->base, length, o->base, o->length)) rc = -EINVAL;
  }
  for (int i = 0; i < reg->count && !rc; i++)
    if (!qor_uuid_compare(reg->table[i].unit->unit_uuid, req->unit_uuid)) {
      kqor_info("%s: Duplicate VSU ID\n", name_of(reg));
      rc = -EEXIST;
    }
  // The first test keeps the subtraction from wrapping, and the recheck after slot_map relies on
  // it too. With 1000 sectors and 700 reserved, a request for 300 passes and one for 301 fails, as
  // 700 > 699.
  if (!rc && (req->reserved_sectors > reg->device.sector_count ||
              reg->total_reserved > reg->device.sector_count - req->reserved_sectors))
    rc = -EFBIG;
  qor_vsu *u = nullptr;
  uint64_t slot_lba = 0;
  if (!rc) {
    // Allocated before a slot is mapped, so running out of memory changes nothing on the device.
    u = static_cast<qor_vsu *>(zalloc(sizeof(qor_vsu)));
    rc = u ? 0 : -ENOMEM;
  }
  // The first slot not mapped and not being taken by another creation.
  for (uint64_t from = QOR_VSU_DESC_LBA; !rc;) {
    rc = reg->device.ops->slot_find_unmapped(reg->device.ctx, from, QOR_VSU_DESC_LBA + QOR_VSU_SLOTS - from,
                                             &slot_lba);
    // Checks the device's answer before it is used as a shift count below.
    if (!rc && (slot_lba < from || slot_lba - QOR_VSU_DESC_LBA >= QOR_VSU_SLOTS)) rc = -ENOSPC;
    if (rc || !(reg->slots_taking & (1ull << (slot_lba - QOR_VSU_DESC_LBA)))) break;
    from = slot_lba + 1;
    if (from >= QOR_VSU_DESC_LBA + QOR_VSU_SLOTS) rc = -ENOSPC;
  }
  // Mapping the slot writes to the device, whose write completions take
  // this lock for the accounting: it is mapped without the lock, the slot
  // marked as being taken meanwhile.
  if (!rc) {
    // Bit n stands for slot n, so the slot count must not exceed the 64 bits of the mask.
    const uint64_t bit = 1ull << (slot_lba - QOR_VSU_DESC_LBA);
    reg->slots_taking |= bit;
    norwyn_mutex_unlock(&reg->lock);
    rc = reg->device.ops->slot_map(reg->device.ctx, slot_lba);
    norwyn_mutex_lock(&reg->lock);
    reg->slots_taking &= ~bit;
    // Another creation may have run meanwhile: its identity and its
    // reservation count now.
    for (int i = 0; i < reg->count && !rc; i++)
      if (!qor_uuid_compare(reg->table[i].unit->unit_uuid, req->unit_uuid)) rc = -EEXIST;
    if (!rc && reg->total_reserved > reg->device.sector_count - req->reserved_sectors) rc = -EFBIG;
  }
  if (!rc) {
    // The unit enters the table as CREATING: other creations already see its range, identity and
    // reservation, while lookups pass over it until its descriptor is written.
    u->state = QOR_VSU_CREATING;
    u->id = (uint32_t)(slot_lba - QOR_VSU_DESC_LBA);
    u->desc_lba = slot_lba;
    // Each slot owns a window of max_unit_sectors: with a maximum of 2^42, slot 3 starts at 3 *
    // 2^42. As length is at most one window, units created this way with the same maximum cannot
    // overlap each other.
    u->base = (uint64_t)u->id * reg->max_unit_sectors;
    u->length = length;
    qor_uuid_copy(u->unit_uuid, req->unit_uuid);
    qor_uuid_copy(u->type_uuid, req->type_uuid);
    u->sector_bytes = s;
    u->reserved_sectors = req->reserved_sectors;
    u->max_sectors = req->max_sectors;
    // A slot index places the unit past the end of the sector space
    // when the units are small: refuse rather than overlap metadata.
    if (u->base >= QOR_VSU_METADATA_LBA || length > QOR_VSU_METADATA_LBA - u->base) rc = -ENOSPC;
    // Units loaded from the media may lie anywhere: never overlap one.
    for (int i = 0; i < reg->count && !rc; i++) {
      const qor_vsu *o = reg->table[i].unit;
      if (u->base < o->base + o->length && o->base < u->base + length) rc = -EINVAL;
    }
  }
  if (!rc) {
    // Hands the base derived from the slot back to the caller, replacing the one in the request.
    req->base = u->base;
    insert_locked(reg, u);
  } else if (u) {
    free_unit(u);
  }
  norwyn_mutex_unlock(&reg->lock);
  if (rc) return rc;
  // The region is discarded before the descriptor is written, so a failed discard leaves no
  // descriptor for this unit. A device without discard skips the step.
  rc = reg->device.ops->discard ? reg->device.ops->discard(reg->device.ctx, u->base, u->length) : 0;
  if (rc) kqor_info("%s: Failed to clean VSU region\n", name_of(reg));
  if (!rc) {
    rc = qor_vsu_descriptor_write(reg, u);
    if (rc) kqor_info("%s: Failed to persist new VSU\n", name_of(reg));
  }
  norwyn_mutex_lock(&reg->lock);
  if (rc) {
    // Undoes insert_locked by hand, since take_out_locked leaves the total alone. This must
    // precede free_unit, which ends the unit's life.
    reg->total_reserved -= u->reserved_sectors;
    take_out_locked(reg, u);
    free_unit(u);
  } else {
    u->state = QOR_VSU_ACTIVE;
    if (unit) *unit = u;
  }
  norwyn_mutex_unlock(&reg->lock);
  // The nodes are made outside the registry's lock (reads take it inside
  // the tree's); a unit without them is still a unit.
  if (!rc && qor_vsu_info_add_unit(reg, u) != 0) kqor_err("%s: no information nodes for a new VSU\n", name_of(reg));
  return rc;
}

int qor_vsu_remove(qor_vsu_registry *reg, qor_vsu *unit) {
  if (!reg) return -ENXIO;
  if (!unit) return -EINVAL;
  norwyn_mutex_lock(&reg->lock);
  int rc = unit->state == QOR_VSU_ACTIVE ? 0 : -ENOENT;
  // Set under the lock so that a second removal gets -ENOENT, and before the write, because the
  // descriptor's type is cleared only in this state.
  if (!rc) unit->state = QOR_VSU_REMOVING;
  norwyn_mutex_unlock(&reg->lock);
  if (rc) return rc;
  rc = qor_vsu_descriptor_write(reg, unit);
  norwyn_mutex_lock(&reg->lock);
  if (!rc) {
    reg->total_reserved -= unit->reserved_sectors;
    // The unit stays in the table and its memory is released with the registry, so pointers handed
    // out earlier do not dangle before that.
    unit->state = QOR_VSU_REMOVED;
    qor_uuid_clear(unit->type_uuid);
  }
  norwyn_mutex_unlock(&reg->lock);
  return rc;
}

int qor_vsu_clean(qor_vsu_registry *reg, qor_vsu *unit) {
  if (!reg) return -ENXIO;
  if (!unit || !reg->device.ops->discard) return -EINVAL;
  // Runs without the registry lock and leaves the usage to be adjusted elsewhere. Unlike in
  // qor_vsu_create, a missing discard operation is an error here.
  return reg->device.ops->discard(reg->device.ctx, unit->base, unit->length);
}
