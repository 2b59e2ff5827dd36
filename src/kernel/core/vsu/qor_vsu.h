// Virtual storage units of a storage device: the registry, its lookups,
// the usage accounting, creation, removal and cleaning.
//
// A unit owns a logical range [base, base + length) of the device, a unit
// and a type identity, a physical reservation and maximum, and counts the
// physical sectors it holds. Each unit is persisted as a one-sector
// descriptor (qor_vsu_descriptor.h) in slot id of the descriptor range; the
// registry loads them at attach and writes them all back at detach.
//
// Guarantees:
// - the table holds at most 64 units, ordered by base; removed units keep
//   their entry and their slot, so a slot is never reused;
// - only active units are found by lookups and accounting; a unit is marked
//   being created or being removed while its descriptor is written outside
//   the lock;
// - a load refuses descriptors whose range wraps, reaches the metadata
//   range or meets another unit's range, so lookups never see overlaps;
// - ranges are checked without wrap-around; usage never drops below 0.
//
// The device is reached through qor_vsu_device_ops (sector read and write,
// discard, the descriptor slots' mapping in the range tree, read-only
// mode). Every function takes "qor_vsu_lock" where it touches the table;
// descriptor writes and discards may sleep. 0 or a negative errno.
#pragma once

#include <cstdint>

#include "kernel/core/vsu/qor_vsu_descriptor.h"
#include "kernel/port/shim/kqor_sync.h"

struct qor_pps;
struct kqor_info_node;
struct qor_vsu_info_unit;

struct qor_vsu_device_ops {
  int (*read)(void *ctx, uint64_t lba, void *sector);
  int (*write)(void *ctx, uint64_t lba, const void *sector);
  int (*discard)(void *ctx, uint64_t lba, uint64_t count);
  // The first descriptor slot not mapped in the range tree (-28 none),
  // and mapping one so it is not handed out again. Called with the
  // registry's lock held (find) and without it (map: it may write, and
  // write completions take the lock for the accounting).
  int (*slot_find_unmapped)(void *ctx, uint64_t first, uint64_t count, uint64_t *lba);
  int (*slot_map)(void *ctx, uint64_t lba);
  void (*set_read_only)(void *ctx);
};

struct qor_vsu_device {
  const qor_vsu_device_ops *ops;
  void *ctx;
  const char *name;
  uint32_t sector_bytes;  // at least QOR_VSU_DESC_BYTES
  uint64_t sector_count;  // formatted sectors
  int cache_format;       // cache or sparse format
  qor_pps *pps;           // the device's parameter store (older unit table), or none
};

enum {
  QOR_VSU_ACTIVE = 1,
  QOR_VSU_REMOVED = 2,
  QOR_VSU_CREATING = 3,
  QOR_VSU_REMOVING = 4,
};

struct qor_vsu {
  uint32_t id;  // descriptor slot
  uint32_t state;
  uint8_t type_uuid[16];
  uint8_t unit_uuid[16];
  uint32_t sector_bytes;
  uint64_t base;
  uint64_t length;
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint64_t desc_lba;
  uint64_t usage;
  uint64_t evicted;
  uint8_t attributes[32];
  qor_vsu_info_unit *info;  // its information nodes (qor_vsu_info.h), under "qor_vsu_info"
};

struct qor_vsu_table_entry {
  uint64_t base;
  qor_vsu *unit;
};

struct qor_vsu_registry {
  qor_vsu_device device;
  norwyn_mutex lock;  // "qor_vsu_lock"
  uint64_t total_reserved;
  uint64_t max_unit_sectors;
  int count;
  qor_vsu_table_entry table[QOR_VSU_SLOTS];
  int migrated;           // the creation moved an older table into descriptors
  uint64_t slots_taking;  // slots a creation is mapping (bit i: slot i)
  norwyn_mutex info_lock;     // "qor_vsu_info": the directory below, taken before "qor_kinfo"
  kqor_info_node *info_dir;   // "VSU", or none
};

struct qor_vsu_create_request {
  uint32_t zero;  // must be 0
  uint8_t unit_uuid[16];
  uint8_t type_uuid[16];
  uint32_t sector_bytes;  // 0: the device's
  uint64_t base;          // out: where the unit was placed
  uint64_t length;        // 0: the largest unit
  uint64_t reserved_sectors;
  uint64_t max_sectors;
};

// First moves an older unit table kept in the parameter store into
// descriptors (qor_vsu_migrate.h), then loads the descriptors of every slot. A read error or a corrupt slot ends
// the creation with its error and no registry.
int qor_vsu_registry_create(qor_vsu_registry **reg, const qor_vsu_device *device);
// Writes every unit's descriptor (first error answered) and frees all.
int qor_vsu_registry_destroy(qor_vsu_registry **reg);
// Frees all without writing anything (a failed attach, whose log no
// longer takes writes).
void qor_vsu_registry_free(qor_vsu_registry **reg);
// Sets every active unit's usage to what `count` answers for its range
// (the sectors mapped there); the first negative answer ends the recount
// and is returned.
int qor_vsu_recount(qor_vsu_registry *reg, int (*count)(void *ctx, uint64_t base, uint64_t length, uint64_t *mapped),
                    void *ctx);

int qor_vsu_find_by_id(qor_vsu_registry *reg, uint32_t id, qor_vsu **unit);
int qor_vsu_find_by_uuid(qor_vsu_registry *reg, const uint8_t *uuid, qor_vsu **unit);
// -2 for a metadata LBA or no active unit there; -22 when the range crosses
// the unit's bounds or wraps.
int qor_vsu_find_by_range(qor_vsu_registry *reg, uint64_t lba, uint64_t count, qor_vsu **unit);
// The first active unit whose base is not below cursor; cursor becomes its
// end. At the end cursor becomes all ones and the answer is -2.
int qor_vsu_first(qor_vsu_registry *reg, uint64_t *cursor, qor_vsu **unit);
int qor_vsu_next(qor_vsu_registry *reg, uint64_t *cursor, qor_vsu **unit);
int qor_vsu_range_usage(qor_vsu_registry *reg, uint64_t lba, uint64_t count, uint64_t *usage, uint64_t *reserved,
                        uint64_t *maximum);
// A unit's usage, read under the registry's lock.
uint64_t qor_vsu_usage(qor_vsu_registry *reg, const qor_vsu *unit);
int qor_vsu_is_over_limit(qor_vsu_registry *reg, uint64_t lba);
// Adds delta to the usage of the unit holding the range; an eviction
// (groomer) with a negative delta also counts the sectors evicted.
int qor_vsu_account_usage(qor_vsu_registry *reg, uint64_t lba, uint64_t count, int64_t delta, int eviction);

// Writes the unit's descriptor at its slot (a unit being removed gets a
// zero type identity).
int qor_vsu_descriptor_write(qor_vsu_registry *reg, const qor_vsu *unit);

int qor_vsu_create(qor_vsu_registry *reg, qor_vsu_create_request *request, qor_vsu **unit);
int qor_vsu_remove(qor_vsu_registry *reg, qor_vsu *unit);
int qor_vsu_clean(qor_vsu_registry *reg, qor_vsu *unit);
