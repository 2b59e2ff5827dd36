// The storage units in the information tree; see qor_vsu_info.h.
#include "kernel/core/vsu/qor_vsu_info.h"

#include <errno.h>
#include <string.h>

#include "kernel/core/kqor_info.h"
#include "kernel/core/vsu/qor_uuid.h"
#include "kernel/core/vsu/qor_vsu.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Publishes each storage unit's values as read-only nodes, using one node list expanded twice:
// here into indexes, below into rows. Creation snapshots the active units under the registry's
// lock, drops it, then builds a directory per unit; a unit added later goes through the same
// helper. A read arrives at value_handler, whose binding leads back to the registry, the unit and
// the row. The info lock serializes building and teardown.
enum {
#define QOR_VSU_NODE(id, name, type, field) QOR_VSU_NODE_##id,
#include "kernel/core/vsu/qor_vsu_info_nodes.def"
#undef QOR_VSU_NODE
  QOR_VSU_NODE_COUNT
};

struct node_row {
  const char *name;
  uint32_t type;
  uint64_t (*read)(const qor_vsu *);
};

// Both expansions read the same list, so row i belongs to enumerator i. Each reader widens its
// field to 64 bits; the row's type decides how many bytes reach the caller.
const node_row kRows[QOR_VSU_NODE_COUNT] = {
#define QOR_VSU_NODE(id, name, type, field) {name, type, [](const qor_vsu *u) { return uint64_t(u->field); }},
#include "kernel/core/vsu/qor_vsu_info_nodes.def"
#undef QOR_VSU_NODE
};

}  // namespace

// Callback data of one node. The tree is given its address, so it has to outlive the node.
struct qor_vsu_info_binding {
  qor_vsu_registry *reg;
  qor_vsu *unit;
  uint32_t row;
};

// Holds a unit's directory and the bindings its nodes point into; free it only after those nodes
// are removed.
struct qor_vsu_info_unit {
  kqor_info_node *dir;
  qor_vsu_info_binding bind[QOR_VSU_NODE_COUNT];
};

namespace {

int value_handler(void *data, uint32_t command, kqor_info_value *get, kqor_info_value *set) {
  auto *b = static_cast<qor_vsu_info_binding *>(data);
  if (set && set->buffer && (command & KQOR_INFO_CMD_WRITE)) return -EACCES;
  if (get && get->buffer) {
    const node_row &row = kRows[b->row];
    const uint32_t width = row.type == KQOR_INFO_U64 ? 8 : 4;
    // The accounting changes the usage under the registry's lock.
    norwyn_mutex_lock(&b->reg->lock);
    const uint64_t v = row.read(b->unit);
    norwyn_mutex_unlock(&b->reg->lock);
    // Narrowed by value, not by copying the first four bytes of v, so the result holds on either
    // byte order.
    const uint32_t v32 = uint32_t(v);
    memcpy(get->buffer, width == 8 ? static_cast<const void *>(&v) : static_cast<const void *>(&v32),
           get->count < width ? get->count : width);
  }
  return 0;
}

// With "qor_vsu_info" held and the registry's directory present.
int add_unit_locked(qor_vsu_registry *reg, qor_vsu *u) {
  // A unit can be caught by the snapshot in qor_vsu_info_create and then added by its own
  // creation; the second call ends here.
  if (u->info) return 0;
  auto *info = static_cast<qor_vsu_info_unit *>(kqor_malloc(sizeof(qor_vsu_info_unit)));
  if (!info) return -ENOMEM;
  // The error path tests info->dir, which must be null if the directory was never made.
  memset(info, 0, sizeof(*info));
  char name[QOR_UUID_TEXT_BYTES];
  qor_uuid_unparse(u->unit_uuid, name, sizeof name);
  int rc = kqor_info_create_dir(reg->info_dir, name, &info->dir);
  for (uint32_t i = 0; rc == 0 && i < QOR_VSU_NODE_COUNT; i++) {
    // Filled before the node exists, since a read may follow as soon as it does.
    info->bind[i] = qor_vsu_info_binding{reg, u, i};
    rc = kqor_info_create_proc(info->dir, kRows[i].name, kRows[i].type, 0444, value_handler, &info->bind[i],
                               kRows[i].type == KQOR_INFO_U64 ? 8 : 4);
  }
  if (rc) {
    if (info->dir) kqor_info_remove_node(&info->dir);
    kqor_free(info, sizeof(*info));
    return rc;
  }
  u->info = info;
  return 0;
}

// With "qor_vsu_info" held: the whole directory, and every unit's record
// of its nodes.
void remove_locked(qor_vsu_registry *reg) {
  if (!reg->info_dir) return;
  kqor_info_remove_node(&reg->info_dir);
  reg->info_dir = nullptr;
  norwyn_mutex_lock(&reg->lock);
  // Covers units in every state, because removed ones still own a record.
  for (int i = 0; i < reg->count; i++) {
    qor_vsu *u = reg->table[i].unit;
    if (!u->info) continue;
    kqor_free(u->info, sizeof(*u->info));
    u->info = nullptr;
  }
  norwyn_mutex_unlock(&reg->lock);
}

}  // namespace

int qor_vsu_info_create(qor_vsu_registry *reg, kqor_info_node *parent) {
  if (!reg || !parent) return -EINVAL;
  norwyn_mutex_lock(&reg->info_lock);
  if (reg->info_dir) {
    norwyn_mutex_unlock(&reg->info_lock);
    return -EEXIST;
  }
  int rc = kqor_info_create_dir(parent, "VSU", &reg->info_dir);
  if (rc) reg->info_dir = nullptr;
  // The active units, taken under the registry's lock; their nodes are
  // made without it.
  qor_vsu *active[QOR_VSU_SLOTS];
  int n = 0;
  if (!rc) {
    norwyn_mutex_lock(&reg->lock);
    for (int i = 0; i < reg->count; i++)
      if (reg->table[i].unit->state == QOR_VSU_ACTIVE) active[n++] = reg->table[i].unit;
    norwyn_mutex_unlock(&reg->lock);
  }
  for (int i = 0; rc == 0 && i < n; i++) rc = add_unit_locked(reg, active[i]);
  // One failing unit also takes back the directories made for the units before it.
  if (rc) remove_locked(reg);
  norwyn_mutex_unlock(&reg->info_lock);
  return rc;
}

void qor_vsu_info_remove(qor_vsu_registry *reg) {
  if (!reg) return;
  norwyn_mutex_lock(&reg->info_lock);
  remove_locked(reg);
  norwyn_mutex_unlock(&reg->info_lock);
}

int qor_vsu_info_add_unit(qor_vsu_registry *reg, qor_vsu *unit) {
  if (!reg || !unit) return -EINVAL;
  norwyn_mutex_lock(&reg->info_lock);
  // Without a directory this is a success: a later create finds the unit in the table if it is
  // still active.
  const int rc = reg->info_dir ? add_unit_locked(reg, unit) : 0;
  norwyn_mutex_unlock(&reg->info_lock);
  return rc;
}
