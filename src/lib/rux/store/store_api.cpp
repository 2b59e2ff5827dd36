// The flat C API of the parameter store handle; see store_api.h.
#include "lib/rux/store/store_api.h"

#include <new>

#include "lib/rux/store/store_handle.h"

// Wraps the C++ store handle in an opaque struct so that C callers can hold it. A store comes from
// rux_store_open, serves the request calls and ends with rux_store_close, which destroys the
// wrapper and the handle under it. The request calls test the store first, convert a C key where
// they take one, then forward to the handle and pass its code back. Output pointers and value
// sizes are checked in the handle, not here.
struct rux_store {
  rux::store_handle *handle;
};

namespace {

// Dereferences k without a test, so callers must reject a null key first.
rux::store_key key_of(const rux_store_key_t *k) { return rux::store_key{k->client_id, k->group, k->item}; }

// Covers both a null store and a wrapper that holds no handle, so callers may dereference
// store->handle once this answers true.
bool usable(rux_store_t *s, qor_error_t *err) {
  if (s && s->handle) return true;
  qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return false;
}

}  // namespace

extern "C" {

// *store is nulled before the device is tried, so a failed open leaves the caller with null and
// not a stale pointer.
qor_error_code_t rux_store_open(const char *path, rux_store_t **store, qor_error_t *err) {
  qor_error_clear(err);
  if (!store) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  *store = nullptr;
  rux::store_handle *h = rux::store_handle::open(path, err);
  // The code the handle recorded wins; device not found stands in when err yields none, so that a
  // failed open is not reported as 0.
  if (!h) return qor_error_code_of(err) ? qor_error_code_of(err) : qor_error_set(QOR_ERR_DEVICE_NOT_FOUND, 0, err);
  auto *s = new (std::nothrow) rux_store{h};
  if (!s) {
    // No wrapper owns h yet, so it is deleted here, which also closes its descriptor.
    delete h;
    return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  }
  *store = s;
  return 0;
}

// Closing null or an already nulled pointer answers 0, so a second close through the same variable
// does nothing. Other copies of the pointer are left dangling.
qor_error_code_t rux_store_close(rux_store_t **store) {
  if (!store || !*store) return 0;
  delete (*store)->handle;
  delete *store;
  *store = nullptr;
  return 0;
}

qor_error_code_t rux_store_info(rux_store_t *store, norwyn_ioctl_pps_info_t *info, qor_error_t *err) {
  return usable(store, err) ? store->handle->info(info, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_format(rux_store_t *store, uint32_t capacity_hint, qor_error_t *err) {
  return usable(store, err) ? store->handle->format(capacity_hint, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_set(rux_store_t *store, const rux_store_key_t *key, const void *value, uint32_t bytes,
                               qor_error_t *err) {
  if (!usable(store, err)) return qor_error_code_of(err);
  // The handle takes its key by reference and cannot detect null, so the test belongs here, before
  // key_of reads it.
  if (!key) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  return store->handle->set(key_of(key), value, bytes, err);
}

qor_error_code_t rux_store_get(rux_store_t *store, const rux_store_key_t *key, void *buffer, uint32_t buffer_bytes,
                               uint32_t *value_bytes, qor_error_t *err) {
  if (!usable(store, err)) return qor_error_code_of(err);
  if (!key) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  return store->handle->get(key_of(key), buffer, buffer_bytes, value_bytes, err);
}

qor_error_code_t rux_store_delete(rux_store_t *store, const rux_store_key_t *key, qor_error_t *err) {
  if (!usable(store, err)) return qor_error_code_of(err);
  if (!key) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  return store->handle->remove(key_of(key), err);
}

qor_error_code_t rux_store_first(rux_store_t *store, uint32_t mode, uint16_t client_id, uint16_t group,
                                 rux_store_cursor_t *cursor, qor_error_t *err) {
  return usable(store, err) ? store->handle->first(mode, client_id, group, cursor, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_next(rux_store_t *store, rux_store_cursor_t *cursor, qor_error_t *err) {
  return usable(store, err) ? store->handle->next(cursor, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_client_id(rux_store_t *store, const uint8_t identity[16], bool assign, uint16_t *id,
                                     qor_error_t *err) {
  return usable(store, err) ? store->handle->client_id(identity, assign, id, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_client_identity(rux_store_t *store, uint16_t id, uint8_t identity[16], qor_error_t *err) {
  return usable(store, err) ? store->handle->client_identity(id, identity, err) : qor_error_code_of(err);
}

qor_error_code_t rux_store_client_remove(rux_store_t *store, uint16_t id, qor_error_t *err) {
  return usable(store, err) ? store->handle->client_remove(id, err) : qor_error_code_of(err);
}
}
