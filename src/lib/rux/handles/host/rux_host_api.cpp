// Creation, checks and typed accessors of the host and cluster objects.
#include "lib/rux/handles/host/rux_host_api.h"

#include <new>

#include "lib/rux/handles/host/rux_host_handle.h"
#include "lib/rux/handles/rux_registry.h"

extern "C" {

// Creates host and cluster objects and generates their typed attribute accessors. Creation goes
// from the registry check through building a platform to handing that platform to a new object,
// whose handle goes to the caller. The generated getters and setters pass their family's kind and
// attribute checks to the generic attribute functions, so each accessor adds only an attribute
// identifier and a C type.
bool rux_host_registry_ready(void) { return rux::host_registry().ready(); }
bool rux_cluster_registry_ready(void) { return rux::cluster_registry().ready(); }

qor_error_code_t rux_host_create(rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (!out) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // An unready registry is reported as out of memory, before a platform or object is made.
  if (!rux_host_registry_ready()) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  std::shared_ptr<rux::host_handle_platform> platform;
  qor_error_code_t r = rux::make_host_platform(&platform, err);
  if (r) return r;
  // The object takes over this function's share of the platform. The nothrow form turns a failed
  // allocation into a null that is answered as an error code, and *out is written only once the
  // object exists.
  auto *object = new (std::nothrow) rux::host_handle(std::move(platform));
  if (!object) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  *out = rux::to_handle(object);
  return 0;
}

// Follows the same order as the host version, with the cluster registry and platform; on every
// failure *out keeps the caller's value.
qor_error_code_t rux_cluster_create(rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (!out) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (!rux_cluster_registry_ready()) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  std::shared_ptr<rux::cluster_handle_platform> platform;
  qor_error_code_t r = rux::make_cluster_platform(&platform, err);
  if (r) return r;
  auto *object = new (std::nothrow) rux::cluster_handle(std::move(platform));
  if (!object) return qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  *out = rux::to_handle(object);
  return 0;
}

// A null handle and a handle of another kind get different errors: invalid handle for the first,
// method not supported for the second. The null test must come first because the kind is read
// through the object.
qor_error_code_t rux_host_check_kind(rux_handle_t object, qor_error_t *err) {
  qor_error_clear(err);
  if (!object) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (rux::handle_cast(object)->kind_id() != RUX_KIND_HOST) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

// A null handle is passed on as a null object, leaving the registry to decide the answer, since
// handle_cast is applied only to a non-null handle.
qor_error_code_t rux_host_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err) {
  return rux::host_registry().check_attr(object ? rux::handle_cast(object) : nullptr, attr, err);
}

// Token pasting builds the names, so each family used here needs its own rux_<family>_check_kind
// and rux_<family>_check_attr declared beforehand. The has function passes only the attribute
// check, while the getter passes both.
#define RUX_HOST_DEFINE_GET(family, attribute, reader)                                           \
  rux_attr_ctype_##attribute rux_##family##_get_##attribute(rux_handle_t object, qor_error_t *err) { \
    return rux_attr_get_##reader(object, rux::attr::attribute, err, rux_##family##_check_kind,    \
                                 rux_##family##_check_attr);                                      \
  }                                                                                              \
  bool rux_##family##_has_##attribute(rux_handle_t object, qor_error_t *err) {                   \
    return rux_attr_has(object, rux::attr::attribute, err, rux_##family##_check_attr);            \
  }
// The family's kind check runs first and its error is answered unchanged;
// the generic setter then runs both checks again.
#define RUX_HOST_DEFINE_GETSET(family, attribute, reader)                                        \
  RUX_HOST_DEFINE_GET(family, attribute, reader)                                                 \
  qor_error_code_t rux_##family##_set_##attribute(rux_handle_t object, rux_attr_ctype_##attribute value, \
                                                  qor_error_t *err) {                            \
    qor_error_code_t r = rux_##family##_check_kind(object, err);                                 \
    if (r) return r;                                                                             \
    return rux_attr_set_##reader(object, rux::attr::attribute, value, err, rux_##family##_check_kind, \
                                 rux_##family##_check_attr);                                      \
  }
// The access column picks the macro by pasting: GET yields the get and has functions, GETSET adds
// set. Each entry in the included list therefore expands to complete definitions, and a read-only
// attribute has no setter to call.
#define RUX_HOST_ACCESSOR(family, attribute, reader, access) RUX_HOST_DEFINE_##access(family, attribute, reader)
#include "lib/rux/handles/host/rux_host_accessors.def"
#undef RUX_HOST_ACCESSOR

}  // extern "C"
