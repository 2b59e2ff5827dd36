// Flat C API of the device object: registry, creation, iteration, compare.
#include <string.h>

#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"
#include "lib/rux/handles/rux_vsu.h"

namespace {
uint8_t g_global_flag = 1;  // kept for callers; nothing in the system reads it

// Null for a null handle and also for an object of another class, so callers can turn both into
// one invalid-handle answer.
rux::hvl_handle *device_of(rux_handle_t h) { return h ? rux::as_hvl_handle(rux::handle_cast(h)) : nullptr; }

qor_error_code_t registry_missing(qor_error_t *err) { return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err); }
}  // namespace

extern "C" {

bool rux_hvl_registry_ready(void) { return rux::hvl_registry().ready(); }
void rux_hvl_registry_free(void) { rux::hvl_registry().release(); }

qor_error_code_t rux_hvl_group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  qor_error_clear(err);
  return rux::hvl_registry().group_of(attr, group, err);
}

qor_error_code_t rux_hvl_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_handle *d = device_of(object);
  if (!d) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::hvl_registry().invalidate(d, group);
  return 0;
}

qor_error_code_t rux_hvl_create_by_number(uint32_t number, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::hvl_registry().ready()) return registry_missing(err);
  rux::hvl_handle *h = nullptr;
  qor_error_code_t r = rux::hvl_handle::create_by_number(&h, err, number);
  // Ownership of a new object passes to the caller through out; h is still null when creation
  // failed. Without an out pointer the object is deleted here, so such a call merely reports
  // whether the object could be created.
  if (out) *out = h ? rux::to_handle(h) : nullptr;
  else delete h;
  return r;
}

qor_error_code_t rux_hvl_create_by_name(const char *path, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::hvl_registry().ready()) return registry_missing(err);
  rux::hvl_handle *h = nullptr;
  qor_error_code_t r = rux::hvl_handle::create_by_path(&h, err, path);
  if (out) *out = h ? rux::to_handle(h) : nullptr;
  else delete h;
  return r;
}

qor_error_code_t rux_hvl_create_from_hvl(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::hvl_registry().ready()) return registry_missing(err);
  rux::hvl_handle *h = nullptr;
  // A null device goes on as a null object, which create_from answers with code 1 and no object.
  qor_error_code_t r =
      rux::hvl_handle::create_from(&h, err, device ? rux::handle_cast(device) : nullptr);
  if (out) *out = h ? rux::to_handle(h) : nullptr;
  else delete h;
  return r;
}

qor_error_code_t rux_hvl_create_from_vsu(rux_handle_t unit, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  if (!rux::hvl_registry().ready()) return registry_missing(err);
  rux::vsu_handle *u = unit ? rux::as_vsu_handle(rux::handle_cast(unit)) : nullptr;
  // A null handle, or one that is not a vsu object, gives the code alone; the record stays as
  // cleared above.
  if (!u) return QOR_ERR_INVALID_HANDLE;
  // The caller gets a new object for the unit's control device and owns it apart from the one the
  // unit refers to.
  return rux_hvl_create_from_hvl(rux::to_handle(u->device()), out, err);
}

bool rux_hvl_iterate(rux_handle_t *cursor, bool destroy_previous, qor_error_t *err) {
  qor_error_clear(err);
  if (!cursor) return false;
  if (!rux::hvl_registry().ready()) {
    // The cursor keeps its value on this path, unlike at the end of an iteration, where it becomes
    // null.
    registry_missing(err);
    return false;
  }
  // A cursor holding another kind of object starts from 0 and leaves it.
  rux::hvl_handle *cur = device_of(*cursor);
  bool r = rux::hvl_handle::iterate_next(&cur, destroy_previous, err);
  *cursor = r ? rux::to_handle(cur) : nullptr;
  return r;
}

qor_error_code_t rux_hvl_get_fd(rux_handle_t device, int *fd, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_handle *d = device_of(device);
  if (!d) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // A closed device has no descriptor: the answer is the code alone, with the record left clear.
  // The descriptor handed out belongs to the handle and ends when the open count returns to 0.
  if (d->get_fd(fd) != 0) return QOR_ERR_INVALID_HANDLE;
  return 0;
}

int rux_hvl_compare(rux_handle_t a, rux_handle_t b) { return rux_object_compare_serial(a, b); }

qor_error_code_t rux_hvl_set_global_flag(uint8_t flag) {
  g_global_flag = flag;
  return 0;
}

}  // extern "C"
