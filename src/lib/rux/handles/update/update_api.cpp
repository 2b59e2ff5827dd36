// The flat API of the firmware update object (see update_api.h).
#include "lib/rux/handles/update/update_api.h"

#include <type_traits>

#include "lib/rux/handles/update/update_operation.h"

namespace {

// Gives null both for a null handle and for an object of another type, so callers that must tell
// these apart test h first.
rux::hvl_update_handle *as_update(rux_handle_t h) {
  return h ? dynamic_cast<rux::hvl_update_handle *>(rux::handle_cast(h)) : nullptr;
}

// The generic accessor for each C type.
template <typename T>
struct generic;
// The primary template has no body, so an attribute whose type has no specialisation fails to
// compile. Each specialisation hands the two check functions on to the accessor of its type.
template <>
struct generic<uint8_t> {
  static uint8_t get(rux_handle_t h, uint32_t a, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
    return rux_attr_get_u8(h, a, e, k, c);
  }
  static qor_error_code_t set(rux_handle_t h, uint32_t a, uint8_t v, qor_error_t *e, rux_kind_check_fn k,
                              rux_attr_check_fn c) {
    return rux_attr_set_u8(h, a, v, e, k, c);
  }
};
template <>
struct generic<uint32_t> {
  static uint32_t get(rux_handle_t h, uint32_t a, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
    return rux_attr_get_u32(h, a, e, k, c);
  }
  static qor_error_code_t set(rux_handle_t h, uint32_t a, uint32_t v, qor_error_t *e, rux_kind_check_fn k,
                              rux_attr_check_fn c) {
    return rux_attr_set_u32(h, a, v, e, k, c);
  }
};
template <>
struct generic<uint64_t> {
  static uint64_t get(rux_handle_t h, uint32_t a, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
    return rux_attr_get_u64(h, a, e, k, c);
  }
  static qor_error_code_t set(rux_handle_t h, uint32_t a, uint64_t v, qor_error_t *e, rux_kind_check_fn k,
                              rux_attr_check_fn c) {
    return rux_attr_set_u64(h, a, v, e, k, c);
  }
};
template <>
struct generic<const char *> {
  static const char *get(rux_handle_t h, uint32_t a, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
    return rux_attr_get_string(h, a, e, k, c);
  }
  static qor_error_code_t set(rux_handle_t h, uint32_t a, const char *v, qor_error_t *e, rux_kind_check_fn k,
                              rux_attr_check_fn c) {
    return rux_attr_set_string(h, a, v, e, k, c);
  }
};

}  // namespace

extern "C" {

qor_error_code_t rux_hvl_update_create(rux_handle_t device, const char *archive, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  // Cleared before anything can fail, so the caller finds null and not an old handle after an
  // error.
  if (out) *out = nullptr;
  if (out == nullptr) return qor_error_set(QOR_ERR_INVALID_INPUT, 0, err);
  rux::hvl_update_handle *h = nullptr;
  qor_error_code_t r = rux::hvl_update_handle::create(device, archive, rux::update_request{}, &h, err);
  if (r) return r;
  *out = rux::to_handle(h);
  return 0;
}

// Null and a handle of another kind get different errors. This function does not clear err: the
// entry points below do so before they call it or pass it to an accessor.
qor_error_code_t rux_hvl_update_check_kind(rux_handle_t h, qor_error_t *err) {
  if (h == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (as_update(h) == nullptr) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

// Passed to the accessors as the attribute check. Here a null handle and one of another kind both
// give QOR_ERR_INVALID_HANDLE.
qor_error_code_t rux_hvl_update_check_attr(rux_handle_t h, uint32_t attr, qor_error_t *err) {
  rux::hvl_update_handle *u = as_update(h);
  if (u == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  qor_error_code_t r = u->group_of(attr, nullptr, err);
  if (r) return r;
  // Visibility is tested after group_of has accepted attr, so an attribute it refuses never
  // reaches the catalogue index.
  if (!rux::attribute_visible(attr, u->internal_access()))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, rux_attr_catalogue[attr].name);
  return 0;
}

// A nonzero result can come from the handle check or from the plan; the plan's stored code is also
// passed on through err.
qor_error_code_t rux_hvl_update_get_plan_error(rux_handle_t h, qor_error_t *err) {
  qor_error_clear(err);
  qor_error_code_t r = rux_hvl_update_check_kind(h, err);
  if (r) return r;
  const qor_error_code_t code = as_update(h)->plan().error;
  return code ? qor_error_set(code, 0, err) : 0;
}

// The getter returns a bare value, so a failure can be told only from err. The has function checks
// the kind itself, because rux_attr_has is given only the attribute check; it returns false for a
// wrong handle too, after the kind check has reported through err.
#define UPDATE_DEFINE_GET(symbol, name, type)                                                                  \
  type rux_hvl_update_get_##name(rux_handle_t h, qor_error_t *err) {                                           \
    qor_error_clear(err);                                                                                      \
    return generic<type>::get(h, rux::attr::symbol, err, rux_hvl_update_check_kind, rux_hvl_update_check_attr); \
  }                                                                                                            \
  bool rux_hvl_update_has_##name(rux_handle_t h, qor_error_t *err) {                                           \
    qor_error_clear(err);                                                                                      \
    qor_error_code_t r = rux_hvl_update_check_kind(h, err);                                                    \
    if (r) return false;                                                                                       \
    return rux_attr_has(h, rux::attr::symbol, err, rux_hvl_update_check_attr);                                 \
  }
// The kind is checked before the accessor is called, so a wrong handle returns its error without
// the value being passed on.
#define UPDATE_DEFINE_SET(symbol, name, type)                                                                       \
  qor_error_code_t rux_hvl_update_set_##name(rux_handle_t h, type value, qor_error_t *err) {                       \
    qor_error_clear(err);                                                                                           \
    qor_error_code_t r = rux_hvl_update_check_kind(h, err);                                                         \
    if (r) return r;                                                                                                \
    return generic<type>::set(h, rux::attr::symbol, value, err, rux_hvl_update_check_kind, rux_hvl_update_check_attr); \
  }
#define UPDATE_ACCESS_GET(symbol, name, type) UPDATE_DEFINE_GET(symbol, name, type)
#define UPDATE_ACCESS_SET(symbol, name, type) UPDATE_DEFINE_SET(symbol, name, type)
#define UPDATE_ACCESS_GETSET(symbol, name, type) UPDATE_DEFINE_GET(symbol, name, type) UPDATE_DEFINE_SET(symbol, name, type)
// Pasting the access word picks the macros for an entry of the .def file: an entry named count
// with GETSET would yield rux_hvl_update_get_count, rux_hvl_update_has_count and
// rux_hvl_update_set_count, while SET alone yields no has function.
#define UPDATE_ATTR(symbol, name, type, access) UPDATE_ACCESS_##access(symbol, name, type)
#include "lib/rux/handles/update/update_attributes.def"
#undef UPDATE_ATTR

}  // extern "C"
