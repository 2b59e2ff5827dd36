/* Flat C API of the format (kind 14), attach (kind 12) and detach (kind 13)
 * objects.
 *
 * rux_hvl_<op>_create makes an object for a device object (1 for a null or
 * non-device object, 6 when memory runs out; *out is null on failure); the
 * object belongs to the caller until rux_destroy. The operations run through
 * rux_operation_start, rux_operation_percent, rux_operation_running and
 * rux_operation_result. rux_hvl_format_check_parameters checks a format's
 * request once until a setter changes it (format_operation.h).
 *
 * Typed accessors, one per line of device_op_attributes.def: getters and
 * setters run the kind check (1 for a null object, 20 for another kind), the
 * attribute check (20 for an attribute the class lacks, 17 for an internal
 * one without internal access), then the generic accessor; testers answer
 * true only when the value is available after loading. Every call clears the
 * error record first. This header compiles as C. */
#ifndef RUX_HANDLES_DEVICE_OPS_DEVICE_OPS_API_H
#define RUX_HANDLES_DEVICE_OPS_DEVICE_OPS_API_H

#include "lib/rux/handles/rux_api.h"

#ifdef __cplusplus
extern "C" {
#endif

qor_error_code_t rux_hvl_format_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_format_check_parameters(rux_handle_t format, qor_error_t *err);
qor_error_code_t rux_hvl_attach_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_detach_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err);

qor_error_code_t rux_hvl_format_check_kind(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_hvl_format_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_hvl_attach_check_kind(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_hvl_attach_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_hvl_detach_check_kind(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_hvl_detach_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err);

#define DEVICE_OP_DECLARE_GET(cls, symbol, name)                                       \
  rux_attr_ctype_##symbol rux_##cls##_get_##name(rux_handle_t object, qor_error_t *err); \
  bool rux_##cls##_has_##name(rux_handle_t object, qor_error_t *err);
#define DEVICE_OP_DECLARE_SET(cls, symbol, name) \
  qor_error_code_t rux_##cls##_set_##name(rux_handle_t object, rux_attr_ctype_##symbol value, qor_error_t *err);
#define DEVICE_OP_ACCESS_GET(cls, symbol, name) DEVICE_OP_DECLARE_GET(cls, symbol, name)
#define DEVICE_OP_ACCESS_SET(cls, symbol, name) DEVICE_OP_DECLARE_SET(cls, symbol, name)
#define DEVICE_OP_ACCESS_GETSET(cls, symbol, name) \
  DEVICE_OP_DECLARE_GET(cls, symbol, name) DEVICE_OP_DECLARE_SET(cls, symbol, name)
#define DEVICE_OP_ACCESS_NONE(cls, symbol, name)
#define DEVICE_OP_ATTR(cls, group, symbol, name, reader, access) DEVICE_OP_ACCESS_##access(cls, symbol, name)
#include "lib/rux/handles/device_ops/device_op_attributes.def"
#undef DEVICE_OP_ATTR
#undef DEVICE_OP_ACCESS_GET
#undef DEVICE_OP_ACCESS_SET
#undef DEVICE_OP_ACCESS_GETSET
#undef DEVICE_OP_ACCESS_NONE
#undef DEVICE_OP_DECLARE_GET
#undef DEVICE_OP_DECLARE_SET

#ifdef __cplusplus
}
#endif

#endif
