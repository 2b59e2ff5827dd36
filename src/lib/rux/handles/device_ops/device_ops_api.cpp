// The flat API of the format, attach and detach objects (see
// device_ops_api.h).
#include "lib/rux/handles/device_ops/device_ops_api.h"

#include "lib/rux/handles/device_ops/attach_operation.h"
#include "lib/rux/handles/device_ops/detach_operation.h"
#include "lib/rux/handles/device_ops/device_op_registry.h"
#include "lib/rux/handles/device_ops/format_operation.h"

namespace {

using rux::device_op_class;

// Turns the C functions for the three operation objects into calls on their C++ classes. Handles
// are cast back and their kind is tested with dynamic_cast, and creation goes through one
// template. The typed accessors are produced from device_op_attributes.def: the access column
// picks getter, setter, both or none, and the reader column picks one of the get_ and set_
// wrappers, which passes the class's kind and attribute checks on to the generic accessor.
template <class T>
qor_error_code_t check_kind(rux_handle_t h, qor_error_t *err) {
  if (h == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  if (dynamic_cast<T *>(rux::handle_cast(h)) == nullptr) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  return 0;
}

// The new object is received as a T pointer and converted to a plain handle only after success. A
// null device is passed on as null, so T::create is what refuses it.
template <class T>
qor_error_code_t create(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  qor_error_clear(err);
  if (out) *out = nullptr;
  T *made = nullptr;
  qor_error_code_t r = T::create(device ? rux::handle_cast(device) : nullptr, &made, err);
  if (r) return r;
  *out = rux::to_handle(made);
  return 0;
}

// The generic accessor of each reader.
#define DEVICE_OP_READER(reader, type)                                                                          \
  type get_##reader(rux_handle_t h, uint32_t a, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {    \
    return rux_attr_get_##reader(h, a, e, k, c);                                                                \
  }
// DEVICE_OP_DEFINE_GET builds these names by pasting the reader column after get_, so a readable
// attribute whose reader has no line here does not compile.
DEVICE_OP_READER(u8, uint8_t)
DEVICE_OP_READER(u32, uint32_t)
DEVICE_OP_READER(u64, uint64_t)
DEVICE_OP_READER(float, float)
#undef DEVICE_OP_READER
qor_error_code_t set_u8(rux_handle_t h, uint32_t a, uint8_t v, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
  return rux_attr_set_u8(h, a, v, e, k, c);
}
// The setters cover u8, u32 and u64 only: a float attribute can be readable in the .def, but a
// settable one would not compile.
qor_error_code_t set_u32(rux_handle_t h, uint32_t a, uint32_t v, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
  return rux_attr_set_u32(h, a, v, e, k, c);
}
qor_error_code_t set_u64(rux_handle_t h, uint32_t a, uint64_t v, qor_error_t *e, rux_kind_check_fn k, rux_attr_check_fn c) {
  return rux_attr_set_u64(h, a, v, e, k, c);
}

}  // namespace

extern "C" {

qor_error_code_t rux_hvl_format_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  return create<rux::hvl_format_handle>(device, out, err);
}
qor_error_code_t rux_hvl_attach_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  return create<rux::hvl_attach_handle>(device, out, err);
}
qor_error_code_t rux_hvl_detach_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err) {
  return create<rux::hvl_detach_handle>(device, out, err);
}

// An object of another kind becomes null in as_format_handle and gets the same invalid-handle
// error as a null handle, where the kind check would answer method not supported.
qor_error_code_t rux_hvl_format_check_parameters(rux_handle_t format, qor_error_t *err) {
  qor_error_clear(err);
  rux::hvl_format_handle *f = format ? rux::as_format_handle(rux::handle_cast(format)) : nullptr;
  if (f == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  return f->check_parameters(err);
}

// cls is used twice here: it forms the exported function names and it names the device_op_class
// value, so the enum, the .def and the C names must agree. The accessors hand both checks on as
// function pointers. A null handle stays null on its way to device_op_check_attr, which refuses
// it.
#define DEVICE_OP_CHECKS(cls, T)                                                                    \
  qor_error_code_t rux_##cls##_check_kind(rux_handle_t h, qor_error_t *err) { return check_kind<T>(h, err); } \
  qor_error_code_t rux_##cls##_check_attr(rux_handle_t h, uint32_t attr, qor_error_t *err) {       \
    return rux::device_op_check_attr(device_op_class::cls, h ? rux::handle_cast(h) : nullptr, attr, err); \
  }
// Each line ties a registry class to its C++ type; a wrong pair would test objects of one kind
// against the attributes of another.
DEVICE_OP_CHECKS(hvl_format, rux::hvl_format_handle)
DEVICE_OP_CHECKS(hvl_attach, rux::hvl_attach_handle)
DEVICE_OP_CHECKS(hvl_detach, rux::hvl_detach_handle)
#undef DEVICE_OP_CHECKS

#define DEVICE_OP_DEFINE_GET(cls, symbol, name, reader)                                                  \
  rux_attr_ctype_##symbol rux_##cls##_get_##name(rux_handle_t h, qor_error_t *err) {                    \
    qor_error_clear(err);                                                                                \
    return get_##reader(h, rux::attr::symbol, err, rux_##cls##_check_kind, rux_##cls##_check_attr);     \
  }                                                                                                      \
  bool rux_##cls##_has_##name(rux_handle_t h, qor_error_t *err) {                                        \
    qor_error_clear(err);                                                                                \
    if (rux_##cls##_check_kind(h, err) != 0) return false;                                               \
    return rux_attr_has(h, rux::attr::symbol, err, rux_##cls##_check_attr);                              \
  }
#define DEVICE_OP_DEFINE_SET(cls, symbol, name, reader)                                                     \
  qor_error_code_t rux_##cls##_set_##name(rux_handle_t h, rux_attr_ctype_##symbol value, qor_error_t *err) { \
    qor_error_clear(err);                                                                                   \
    return set_##reader(h, rux::attr::symbol, value, err, rux_##cls##_check_kind, rux_##cls##_check_attr); \
  }
#define DEVICE_OP_ACCESS_GET(cls, symbol, name, reader) DEVICE_OP_DEFINE_GET(cls, symbol, name, reader)
#define DEVICE_OP_ACCESS_SET(cls, symbol, name, reader) DEVICE_OP_DEFINE_SET(cls, symbol, name, reader)
#define DEVICE_OP_ACCESS_GETSET(cls, symbol, name, reader) \
  DEVICE_OP_DEFINE_GET(cls, symbol, name, reader) DEVICE_OP_DEFINE_SET(cls, symbol, name, reader)
#define DEVICE_OP_ACCESS_NONE(cls, symbol, name, reader)
#define DEVICE_OP_ATTR(cls, group, symbol, name, reader, access) DEVICE_OP_ACCESS_##access(cls, symbol, name, reader)
#include "lib/rux/handles/device_ops/device_op_attributes.def"
#undef DEVICE_OP_ATTR

}  // extern "C"
