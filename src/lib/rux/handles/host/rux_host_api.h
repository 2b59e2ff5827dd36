/* Flat C API of the host and cluster objects, linked only into the status
 * tool.
 *
 * rux_host_create makes a host object over this system's platform object
 * (0, or 6 when memory runs out); rux_cluster_create answers 15 "Not
 * supported on current OS." here and leaves *out as it was. Both registries
 * are built on first use and freed at rux_sdk_fini. Getters answer the value
 * or the type's default with the record filled; testers answer true only
 * when the value is present (on this system: driver_loaded alone, every
 * other host attribute fails with 15). Getters and the setter run the kind
 * check (1 for null, 20 for another kind); testers do not. Objects are freed
 * with rux_destroy. This header compiles as C. */
#ifndef RUX_HANDLES_HOST_RUX_HOST_API_H
#define RUX_HANDLES_HOST_RUX_HOST_API_H

#include "lib/rux/handles/rux_api.h"

#ifdef __cplusplus
extern "C" {
#endif

qor_error_code_t rux_host_create(rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_cluster_create(rux_handle_t *out, qor_error_t *err);
bool rux_host_registry_ready(void);
bool rux_cluster_registry_ready(void);
qor_error_code_t rux_host_check_kind(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_host_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err);

#define RUX_HOST_DECLARE_GET(family, name)                                              \
  rux_attr_ctype_##name rux_##family##_get_##name(rux_handle_t object, qor_error_t *err); \
  bool rux_##family##_has_##name(rux_handle_t object, qor_error_t *err);
#define RUX_HOST_DECLARE_GETSET(family, name) \
  RUX_HOST_DECLARE_GET(family, name)          \
  qor_error_code_t rux_##family##_set_##name(rux_handle_t object, rux_attr_ctype_##name value, qor_error_t *err);
#define RUX_HOST_ACCESSOR(family, attribute, reader, access) RUX_HOST_DECLARE_##access(family, attribute)
#include "lib/rux/handles/host/rux_host_accessors.def"
#undef RUX_HOST_ACCESSOR
#undef RUX_HOST_DECLARE_GET
#undef RUX_HOST_DECLARE_GETSET

#ifdef __cplusplus
}
#endif

#endif
