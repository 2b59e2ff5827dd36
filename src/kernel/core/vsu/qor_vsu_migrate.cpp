// Migration of the older unit table; see qor_vsu_migrate.h.
#include "kernel/core/vsu/qor_vsu_migrate.h"

#include <errno.h>
#include <string.h>

#include "kernel/core/pstore/qor_pps.h"
#include "kernel/core/pstore/qor_pps_client.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

// Moves a stored unit table into one descriptor per active entry, then deletes the table. The
// fixed identity leads to a client id, that to the value's size, and that to the value, with size
// and header checked before an entry is used. Deletion comes last, so a failure midway leaves the
// table in place and the next attempt rewrites the same slots from entry 0.
const uint8_t qor_vsu_migration_identity[16] = {0x0d, 0x06, 0x0e, 0x71, 0x06, 0xa6, 0x49, 0xda,
                                                0x91, 0xed, 0x65, 0x7b, 0x46, 0xbe, 0x72, 0xd1};

namespace {

// 16 + 64 x 56 = 3600 bytes.
constexpr uint32_t kMaxTable = QOR_VSU_OLD_HEADER_BYTES + QOR_VSU_SLOTS * QOR_VSU_OLD_ENTRY_BYTES;

const char *name_of(const qor_vsu_registry *r) { return r->device.name ? r->device.name : KQOR_NO_DEV_NAME; }

// Relies on the caller having checked that the count is at most 64 and that the table holds that
// many entries.
int migrate_entries(qor_vsu_registry *r, const uint8_t *table) {
  uint32_t count;
  memcpy(&count, table + 4, 4);
  for (uint32_t i = 0; i < count; i++) {
    qor_vsu_old_entry e;
    memcpy(&e, table + QOR_VSU_OLD_HEADER_BYTES + i * QOR_VSU_OLD_ENTRY_BYTES, sizeof(e));
    // A skipped entry still uses up its index: with entries 0 and 2 active, slots 0 and 2 are
    // written and slot 1 is left alone.
    if (e.state != QOR_VSU_ACTIVE) continue;
    // Lives only long enough to feed the descriptor writer; it never enters the registry's table.
    qor_vsu u = {};
    if (e.type == 1)
      qor_uuid_copy(u.type_uuid, qor_vsu_type_a);
    else if (e.type == 2)
      qor_uuid_copy(u.type_uuid, qor_vsu_type_b);
    else {
      kqor_err("%s: Unknown VSU type %d\n", name_of(r), (int)e.type);
      return -EINVAL;
    }
    u.id = i;
    u.state = QOR_VSU_ACTIVE;
    qor_uuid_copy(u.unit_uuid, e.unit_uuid);
    u.sector_bytes = r->device.sector_bytes;
    // max_unit_sectors must be set before the migration runs, or every unit would land at base 0.
    u.base = (uint64_t)i * r->max_unit_sectors;
    u.length = e.length;
    u.reserved_sectors = e.reserved_sectors;
    u.max_sectors = e.max_sectors;
    u.usage = e.usage;
    u.desc_lba = QOR_VSU_DESC_LBA + i;
    int rc = r->device.ops->slot_map ? r->device.ops->slot_map(r->device.ctx, u.desc_lba) : 0;
    if (!rc) rc = qor_vsu_descriptor_write(r, &u);
    if (rc) {
      kqor_err("%s: Failed to persist VSU descriptor\n", name_of(r));
      return rc;
    }
  }
  return 0;
}

}  // namespace

int qor_vsu_migrate_pps_table(qor_vsu_registry *r, int *migrated) {
  // Cleared first, so the early returns of 0 below do not read as a completed move.
  if (migrated) *migrated = 0;
  qor_pps *pps = r->device.pps;
  if (!pps || !qor_pps_is_started(pps)) return 0;
  uint16_t client = 0;
  int rc = qor_pps_client_id_find(pps, qor_vsu_migration_identity, &client);
  if (rc == -ENOENT) return 0;
  if (rc) return rc;
  qor_pps_key key = {client, 1, 0, 1};
  uint32_t size = 0;
  // A size probe with no buffer: -EFBIG is the expected answer and brings the size. A plain 0 is
  // turned into -EINVAL.
  rc = qor_pps_get_value(pps, &key, nullptr, 0, &size);
  if (rc == -ENOENT) return 0;
  if (rc != -EFBIG) return rc ? rc : -EINVAL;
  // Only a table of at most 64 entries is read: the size comes from the media.
  if (size < QOR_VSU_OLD_HEADER_BYTES + QOR_VSU_OLD_ENTRY_BYTES || size > kMaxTable) {
    kqor_err("%s: Invalid PPS VSU table header\n", name_of(r));
    return -EINVAL;
  }
  // The second read overwrites size, while the free needs the size that was allocated.
  uint32_t alloc = size;
  auto *table = static_cast<uint8_t *>(kqor_malloc(alloc));
  if (!table) return -ENOMEM;
  rc = qor_pps_get_value(pps, &key, table, alloc, &size);
  uint32_t version = 0, count = 0;
  if (!rc) {
    memcpy(&version, table, 4);
    memcpy(&count, table + 4, 4);
    // The count is bounded before it is multiplied, so the product cannot overflow. A count of 2
    // needs 16 + 112 = 128 bytes.
    if (version != QOR_VSU_OLD_TABLE_VERSION || count > QOR_VSU_SLOTS ||
        size < QOR_VSU_OLD_HEADER_BYTES + QOR_VSU_OLD_ENTRY_BYTES * count) {
      kqor_err("%s: Invalid PPS VSU table header\n", name_of(r));
      rc = -EINVAL;
    }
  }
  if (!rc) rc = migrate_entries(r, table);
  kqor_free(table, alloc);
  if (rc) return rc;
  rc = qor_pps_delete_value(pps, &key);
  if (rc) {
    kqor_err("%s: Failed to remove PPS VSU table\n", name_of(r));
    return rc;
  }
  if (migrated) *migrated = 1;
  return 0;
}
