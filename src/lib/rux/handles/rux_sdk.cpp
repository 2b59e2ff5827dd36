// Library start and end, destroy, comparators, cleanup registry.
#include "lib/rux/handles/rux_sdk.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/qor/uwyc_control.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/rux_operation.h"

namespace {

// Growable array of cleanup functions (capacity doubles, first capacity 1).
rux_cleanup_fn *g_cleanups = nullptr;
// Slots below the count hold registered functions; the count never exceeds the capacity.
size_t g_cleanup_count = 0;
size_t g_cleanup_capacity = 0;

const char *text_of(rux_handle_t h, uint32_t attr) {
  if (!h) return nullptr;
  qor_error_t err;
  return rux_attr_get_string(h, attr, &err, nullptr, nullptr);
}

// A missing text sorts before a present one: null against "A1" gives -1, and "A1" against null
// gives 1. strcmp promises only a sign, so its result is reduced to -1, 0 or 1.
int compare_texts(const char *a, const char *b) {
  if (!a) return -1;
  if (!b) return 1;
  int r = strcmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace

extern "C" {

qor_error_code_t rux_platform_init(qor_error_t *err) {
  qor_error_set(0, 0, err);
  return 0;
}

qor_error_code_t rux_sdk_init(uint32_t caller_value, qor_error_t *err) {
  qor_error_clear(err);
  qor_error_code_t r = rux_platform_init(err);
  if (r) return r;
  // Stored before the driver probe, so the value stays set even when the probe makes this function
  // fail.
  rux::set_caller_value(caller_value);
  switch (uwyc_driver_probe()) {
    case UWYC_DRIVER_PRESENT: return 0;
    case UWYC_DRIVER_MISMATCH: return qor_error_set(QOR_ERR_API_VERSION_MISMATCH, 0, err);
    default: return qor_error_set(QOR_ERR_DRIVER_NOT_LOADED, 0, err);
  }
}

qor_error_code_t rux_sdk_fini(void) {
  // The exit callbacks, which include the release of the attribute registries, run before the
  // functions added through rux_register_cleanup().
  rux_run_fini_callbacks();
  rux_run_cleanups();
  return 0;
}

void rux_sdk_get_version(uint32_t *major, uint32_t *minor, uint32_t *micro, uint32_t *build) {
  if (major) *major = RUX_SDK_VERSION_MAJOR;
  if (minor) *minor = RUX_SDK_VERSION_MINOR;
  if (micro) *micro = RUX_SDK_VERSION_MICRO;
  if (build) *build = RUX_SDK_VERSION_BUILD;
}

uint8_t *rux_sdk_query_flag(uint8_t *out) {
  if (out) *out = 1;
  return out;
}

void rux_sdk_query_count(uint32_t *out) {
  if (out) *out = 0;
}

qor_error_code_t rux_destroy(rux_handle_t *handle, qor_error_t *err) {
  qor_error_clear(err);
  if (!handle || !*handle) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::handle_base *object = rux::handle_cast(*handle);
  // An operation is closed (waiting for its worker) while its derived
  // parts are still alive.
  if (rux::operation_handle *op = rux::as_operation_handle(object)) op->shutdown();
  // The base destructor is virtual, so this destroys the whole concrete object. Only the caller's
  // variable is nulled afterwards: destroying through it again gives the invalid-handle error, but
  // other copies of the handle keep the old address.
  delete object;
  *handle = nullptr;
  return 0;
}

bool rux_driver_loaded(void) { return uwyc_driver_present(); }

int rux_object_compare_serial(rux_handle_t a, rux_handle_t b) {
  return compare_texts(text_of(a, rux::attr::serial_number), text_of(b, rux::attr::serial_number));
}

int rux_object_compare_serial_alt(rux_handle_t a, rux_handle_t b) { return rux_object_compare_serial(a, b); }

int rux_storage_compare_uid(rux_handle_t a, rux_handle_t b) {
  return compare_texts(text_of(a, rux::attr::persistent_uid), text_of(b, rux::attr::persistent_uid));
}

void rux_register_cleanup(rux_cleanup_fn fn) {
  // Growth happens only when the array is full: the first, second and third registrations bring
  // the capacity to 1, 2 and 4, and the fourth fits without a realloc. If realloc fails, the old
  // array and its entries stay valid and fn is not added.
  if (g_cleanup_count == g_cleanup_capacity) {
    size_t cap = g_cleanup_capacity ? g_cleanup_capacity * 2 : 1;
    auto *grown = static_cast<rux_cleanup_fn *>(realloc(g_cleanups, cap * sizeof(rux_cleanup_fn)));
    if (!grown) return;
    g_cleanups = grown;
    g_cleanup_capacity = cap;
  }
  g_cleanups[g_cleanup_count++] = fn;
}

void rux_run_cleanups(void) {
  // Runs in registration order. The count is read again on each pass, so a function registered by
  // a running cleanup is called in the same loop. Resetting the count makes a second run do
  // nothing, while the array is kept for reuse.
  for (size_t i = 0; i < g_cleanup_count; ++i)
    if (g_cleanups[i]) g_cleanups[i]();
  g_cleanup_count = 0;
}

}  // extern "C"

int rux_tool_sdk_start(const char *program, uint32_t caller_value) {
  qor_error_t err;
  memset(&err, 0, sizeof err);
  if (rux_sdk_init(caller_value, &err) == 0) return 0;
  int result;
  // The domain is tested too, because the code alone does not identify an error: the same number
  // in another domain takes the other branch.
  if (err.code == QOR_ERR_DRIVER_NOT_LOADED && err.domain == 0) {
    fprintf(stderr, "Error: %s driver not loaded.  Exiting.\n", "Norwyn");
    result = 3;
  } else {
    uwyc_report_driver_mismatch(program);
    result = 10;
  }
  rux_sdk_fini();
  return result;
}
