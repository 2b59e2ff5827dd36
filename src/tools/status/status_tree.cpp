// Record tree of qor-status: slots, discovery, grouping and release.
#include "tools/status/status_tree.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/rux/handles/host/rux_host_api.h"

namespace rux_status {

namespace {

// Memory from calloc gives zero counts and null lists, objects and texts, which append,
// set_field_text and the release functions rely on. No constructor runs, so records must stay
// plain data and are released with free.
template <class T>
T *zeroed() {
  return static_cast<T *>(calloc(1, sizeof(T)));
}

// Appends one entry to a list that grows by one at a time; false when
// memory runs out (the list is unchanged).
template <class T>
bool append(T ***list, uint16_t *count, T *item) {
  // The count has 16 bits: one more entry at 65535 would wrap it to 0 and lose track of the list,
  // so a full list fails as if memory had run out.
  if (*count == UINT16_MAX) return false;
  // The result goes into its own pointer because a failed realloc returns null and keeps the old
  // block; storing it straight into *list would lose that block. A null list works too, as realloc
  // then acts like malloc.
  auto **grown = static_cast<T **>(realloc(*list, sizeof(T *) * ((size_t)*count + 1)));
  if (!grown) return false;
  grown[*count] = item;
  *list = grown;
  ++*count;
  return true;
}

void release_vsu(vsu_record *v) {
  free_fields(v->fields, kVsuFields);
  if (v->object) rux_destroy(&v->object, nullptr);
  free(v);
}

// Releases from the leaves up, with the record itself last, because every step before it reads a
// pointer stored there.
void release_module(module_record *m, const access_ops &ops) {
  for (uint16_t i = 0; i < m->vsu_count; ++i) release_vsu(m->vsus[i]);
  free(m->vsus);
  free_fields(m->fields, kModuleFields);
  if (m->object) ops.destroy(&m->object, nullptr);
  free(m);
}

void release_adapter(adapter_record *a, const access_ops &ops) {
  for (uint16_t i = 0; i < a->module_count; ++i) release_module(a->modules[i], ops);
  free(a->modules);
  free_fields(a->fields, kAdapterFields);
  if (a->object) ops.adapter_destroy(&a->object, nullptr);
  free(a);
}

// The adapter record of a module that opened: an identified adapter shares
// its record with earlier modules of the same board when `lookup` is set.
adapter_record *adapter_for(system_record *sys, rux_handle_t module, const access_ops &ops, bool lookup,
                            bool show_unavailable, bool show_detail) {
  qor_error_t err;
  rux_handle_t adapter = nullptr;
  // The steps stop at the first failure, so an unidentified adapter may be null or created but not
  // opened. Its record takes the handle in that state.
  bool identified = ops.adapter_create(module, &adapter, &err) == 0 && adapter &&
                    ops.adapter_open(adapter, &err) == 0 && rux_object_has_serial_number(adapter, &err);
  if (!identified) {
    // Each module without an identified adapter gets a record of its own, which is neither
    // collected nor counted by kind.
    adapter_record *rec = add_adapter_record(sys, adapter);
    if (!rec) {
      if (adapter) ops.adapter_destroy(&adapter, nullptr);
      return nullptr;
    }
    rec->unidentified = 1;
    return rec;
  }
  const char *serial = rux_object_get_serial_number(adapter, &err);
  char identity[kIdentityLength + 1];
  // strncpy writes no terminator when the serial number fills the whole length, so the next line
  // sets one. Longer serials are cut, and boards that agree in the first kIdentityLength
  // characters share a record.
  strncpy(identity, serial, kIdentityLength);
  identity[kIdentityLength] = '\0';
  if (lookup) {
    if (adapter_record *found = find_adapter_record(sys, identity)) {
      // The record found already owns a handle for this board, so the new one would leak if it
      // were kept.
      ops.adapter_destroy(&adapter, nullptr);
      return found;
    }
  }
  adapter_record *rec = add_adapter_record(sys, adapter);
  if (!rec) {
    ops.adapter_destroy(&adapter, nullptr);
    return nullptr;
  }
  memcpy(rec->identity, identity, sizeof identity);
  collect_adapter_fields(adapter, rec->fields, show_unavailable, show_detail, nullptr);
  count_adapter_kind(adapter, sys);
  return rec;
}

// Puts an opened module under its adapter; false when memory runs out (the
// module is then destroyed).
bool place_module(system_record *sys, rux_handle_t module, const access_ops &ops, bool lookup,
                  bool show_unavailable, bool show_detail) {
  ++sys->module_count;
  adapter_record *adapter = adapter_for(sys, module, ops, lookup, show_unavailable, show_detail);
  module_record *rec = adapter ? add_module_record(adapter, module) : nullptr;
  if (!rec) {
    // No record took the handle, so it ends here and the caller must not use it again.
    ops.destroy(&module, nullptr);
    return false;
  }
  return collect_module_record(module, rec, show_unavailable, show_detail);
}

// The host object always exists; the cluster object cannot be made on this
// system, and then its slots stay empty whatever the flags say.
void collect_host_and_cluster(system_record *sys, bool show_unavailable, bool show_detail) {
  qor_error_t err;
  rux_handle_t host = nullptr;
  if (rux_host_create(&host, &err) == 0 && host) {
    collect_host_fields(host, sys->host, show_unavailable, show_detail, nullptr);
    rux_destroy(&host, nullptr);
  }
  rux_handle_t cluster = nullptr;
  if (rux_cluster_create(&cluster, &err) == 0 && cluster) {
    collect_cluster_fields(cluster, sys->cluster, show_unavailable, show_detail, nullptr);
    rux_destroy(&cluster, nullptr);
  }
}

}  // namespace

// Selects access through the driver or, without it, by PCI address. The entries are positional and
// must keep the member order of access_ops. The sets differ in creating and iterating; open and
// destroy are the same in both.
access_ops make_access_ops(bool driver_loaded) {
  if (driver_loaded)
    return {rux_hvl_create_by_name, rux_open, rux_hvl_iterate, rux_destroy, rux_adapter_create, rux_open, rux_destroy};
  return {rux_csr_hvl_create_by_pci_addr_str, rux_open, rux_csr_hvl_iterate, rux_destroy, rux_csr_adapter_create,
          rux_open, rux_destroy};
}

// The copy is made before the old text is freed, so the source may be the slot's own text, and a
// failed allocation keeps the old one. The slot owns the copy until free_fields.
void set_field_text(status_field *slots, uint64_t index, const char *text, size_t length) {
  char *copy = static_cast<char *>(malloc(length + 1));
  if (!copy) return;
  memcpy(copy, text, length);
  copy[length] = '\0';
  free(slots[index].text);
  slots[index].text = copy;
}

void set_field_unavailable(status_field *slots, uint64_t index, bool show_detail, const char *reason) {
  std::string text = show_detail ? std::string("Unavailable: ") + (reason ? reason : "") : "Unavailable.";
  set_field_text(slots, index, text.c_str(), text.size());
}

void free_fields(status_field *slots, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    free(slots[i].text);
    // Resetting to null makes a second call harmless, as free ignores null.
    slots[i].text = nullptr;
  }
}

// On success the record owns the handle; on a null result the caller still does and must destroy
// it. The module and unit versions below follow the same rule.
adapter_record *add_adapter_record(system_record *sys, rux_handle_t adapter) {
  auto *rec = zeroed<adapter_record>();
  if (!rec) return nullptr;
  rec->object = adapter;
  if (!append(&sys->adapters, &sys->adapter_count, rec)) {
    free(rec);
    return nullptr;
  }
  return rec;
}

module_record *add_module_record(adapter_record *adapter, rux_handle_t module) {
  auto *rec = zeroed<module_record>();
  if (!rec) return nullptr;
  rec->object = module;
  if (!append(&adapter->modules, &adapter->module_count, rec)) {
    free(rec);
    return nullptr;
  }
  return rec;
}

vsu_record *add_vsu_record(module_record *module, rux_handle_t unit) {
  auto *rec = zeroed<vsu_record>();
  if (!rec) return nullptr;
  rec->object = unit;
  if (!append(&module->vsus, &module->vsu_count, rec)) {
    free(rec);
    return nullptr;
  }
  return rec;
}

// Unidentified records are skipped because their identity was never filled in and names no board.
adapter_record *find_adapter_record(system_record *sys, const char *identity) {
  for (uint16_t i = 0; i < sys->adapter_count; ++i)
    if (!sys->adapters[i]->unidentified && strncmp(sys->adapters[i]->identity, identity, kIdentityLength) == 0)
      return sys->adapters[i];
  return nullptr;
}

// Adds the adapter to exactly one counter. An unreadable kind and a kind without a case, such as
// 12, both count as unknown.
void count_adapter_kind(rux_handle_t adapter, system_record *sys) {
  qor_error_t err;
  if (!rux_board_has_board_kind(adapter, &err)) {
    ++sys->unknown;
    return;
  }
  switch (rux_board_get_board_kind(adapter, &err)) {
    case 0: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 14: case 15: ++sys->other_kind; break;
    case 1: case 13: ++sys->brellan_duo; break;
    case 2: ++sys->pellix; break;
    case 3: case 4: ++sys->ormand; break;
    default: ++sys->unknown; break;
  }
}

bool collect_module_record(rux_handle_t object, module_record *rec, bool show_unavailable, bool show_detail) {
  rux_handle_t cursor = nullptr;
  qor_error_t err;
  while (rux_vsu_iterate(object, &cursor, false, &err)) {
    vsu_record *v = add_vsu_record(rec, cursor);
    if (!v) {
      // No record took this unit, so it is destroyed and the loop ends. Units found so far stay,
      // and the module's own fields are still collected.
      rux_destroy(&cursor, nullptr);
      break;
    }
    collect_vsu_fields(cursor, v->fields, show_unavailable, show_detail, nullptr);
  }
  collect_module_fields(object, rec->fields, show_unavailable, show_detail, nullptr);
  return true;
}

bool collect_all_modules(system_record *sys, const access_ops &ops, bool show_unavailable, bool show_detail) {
  qor_error_t err;
  // The loop ends both after the last module and on an error, and only err tells them apart
  // afterwards, so it must start out clear.
  qor_error_clear(&err);
  rux_handle_t cursor = nullptr;
  bool drop_previous = false;  // a module that did not open is not kept
  while (ops.iterate(&cursor, drop_previous, &err)) {
    drop_previous = false;
    // Kept apart from err, so that a module that fails to open is not mistaken for a failed
    // iteration. A locked device is reported and counted; other open failures are passed over
    // without a message.
    qor_error_t open_err;
    if (ops.open(cursor, &open_err) != 0) {
      if (open_err.code == QOR_ERR_DEVICE_LOCKED_BY_PID && open_err.domain == 0) {
        fprintf(stderr, "Error: %s\n", open_err.message);
        ++sys->locked_count;
      }
      drop_previous = true;
      continue;
    }
    // The record owns the object from here; the cursor only marks the
    // position for the next step.
    if (!place_module(sys, cursor, ops, true, show_unavailable, show_detail)) break;
  }
  if (err.code == 0 && err.domain == 0) return true;
  fprintf(stderr, "Failed to iterate Halvoria: %s\n", err.message);
  return false;
}

// Lookup is off because the tree holds no adapter yet. When this fails, collect_system releases
// the tree and the caller gets none.
bool collect_named_module(const char *path, system_record *sys, const access_ops &ops, bool show_unavailable,
                          bool show_detail) {
  qor_error_t err;
  rux_handle_t module = nullptr;
  ops.create_by_name(path, &module, &err);
  if (ops.open(module, &err) == 0) return place_module(sys, module, ops, false, show_unavailable, show_detail);
  if (err.code == QOR_ERR_DEVICE_LOCKED_BY_PID && err.domain == 0) {
    fprintf(stderr, "Error: %s\n", err.message);
    ++sys->locked_count;
  } else {
    fprintf(stdout, "Error: could not open device '%s'.  Check that device exists.\n", path);
  }
  if (module) ops.destroy(&module, nullptr);
  return false;
}

bool collect_system(const char *device, system_record **out, bool show_unavailable, bool show_detail,
                    bool driver_loaded) {
  *out = nullptr;
  auto *sys = zeroed<system_record>();
  if (!sys) return false;
  access_ops ops = make_access_ops(driver_loaded);
  collect_host_and_cluster(sys, show_unavailable, show_detail);
  bool ok = device ? collect_named_module(device, sys, ops, show_unavailable, show_detail)
                   : collect_all_modules(sys, ops, show_unavailable, show_detail);
  if (!ok) {
    // A partly built tree can be released here because each record is linked into its parent as
    // soon as it is made.
    release_system(sys, driver_loaded);
    return false;
  }
  *out = sys;
  return true;
}

// Accepts null. Adapters release their modules and those their units, so only the host and cluster
// slots and the list itself remain to be freed here.
void release_system(system_record *sys, bool driver_loaded) {
  if (!sys) return;
  access_ops ops = make_access_ops(driver_loaded);
  for (uint16_t i = 0; i < sys->adapter_count; ++i) release_adapter(sys->adapters[i], ops);
  free(sys->adapters);
  free_fields(sys->cluster, kClusterFields);
  free_fields(sys->host, kHostFields);
  free(sys);
}

}  // namespace rux_status
