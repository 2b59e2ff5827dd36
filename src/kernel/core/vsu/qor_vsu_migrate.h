// Migration of the older unit table kept in the parameter store.
//
// The table is the value under {client id of the fixed migration identity,
// group 1, item 1}: a 16-byte header {u32 version 3, u32 entry count (at
// most 64), 8 bytes} and 56-byte entries {u32 state (1 active), u32 type
// (1 = A, 2 = B), unit uuid, u64 length, u64 reserved, u64 maximum, u64
// usage}. Each active entry i becomes the descriptor of slot i, placed at
// base i x the largest unit size; then the value is deleted from the store.
// Nothing happens without a store, without the identity or the value.
#pragma once

#include <cstddef>
#include <cstdint>

struct qor_vsu_registry;

#define QOR_VSU_OLD_TABLE_VERSION 3u
#define QOR_VSU_OLD_HEADER_BYTES 16u
#define QOR_VSU_OLD_ENTRY_BYTES 56u

struct qor_vsu_old_entry {
  uint32_t state;
  uint32_t type;
  uint8_t unit_uuid[16];
  uint64_t length;
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint64_t usage;
};
static_assert(sizeof(qor_vsu_old_entry) == QOR_VSU_OLD_ENTRY_BYTES, "older table entry");
static_assert(offsetof(qor_vsu_old_entry, unit_uuid) == 8, "uuid");
static_assert(offsetof(qor_vsu_old_entry, length) == 24, "length");
static_assert(offsetof(qor_vsu_old_entry, usage) == 48, "usage");

extern const uint8_t qor_vsu_migration_identity[16];

// 0 (migrated set when a table was moved) or the first error.
int qor_vsu_migrate_pps_table(qor_vsu_registry *reg, int *migrated);
