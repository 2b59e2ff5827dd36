/* Flat C API of the device library: every call the tools make on library
 * objects, over opaque handles.
 *
 * Conventions: the error record is the last argument and may be null; a call
 * that fails fills it (code, domain, message) and answers the 64-bit code
 * (0 success). Getters answer the attribute's value, or the type's default
 * (0, 0.0, "") with the record filled; a getter whose group loaded without
 * the attribute answers the default with a clear record, and only the tester
 * tells "absent" (false, error 17) from a real zero. Strings point into the
 * object's cache and live until the object is destroyed or refreshed.
 *
 * The typed accessors rux_<family>_get_/has_/set_<attribute> are declared
 * from rux_accessor_families.def, whose entries name catalogue attributes:
 * each accessor's id and value type are those of its catalogue entry. This
 * header compiles as C.
 * Objects are used by one thread at a time. */
#ifndef RUX_HANDLES_RUX_API_H
#define RUX_HANDLES_RUX_API_H

#include <stdbool.h>
#include <stdint.h>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- object-level calls ---- */
qor_error_code_t rux_open(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_close(rux_handle_t object, qor_error_t *err);
bool rux_is_open(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_destroy(rux_handle_t *handle, qor_error_t *err);
qor_error_code_t rux_sdk_init(uint32_t caller_value, qor_error_t *err);
qor_error_code_t rux_sdk_fini(void);
qor_error_code_t rux_operation_start(rux_handle_t op, qor_error_t *err);
uint8_t rux_operation_percent(rux_handle_t op, qor_error_t *err);
bool rux_operation_running(rux_handle_t op, qor_error_t *err);
qor_error_code_t rux_operation_result(rux_handle_t op, qor_error_t *err);

/* ---- kind and attribute checks of the accessor families ---- */
#define RUX_FAMILY_CHECKS(stem)                                                \
  qor_error_code_t rux_##stem##_check_kind(rux_handle_t object, qor_error_t *err); \
  qor_error_code_t rux_##stem##_check_attr(rux_handle_t object, uint32_t attr, qor_error_t *err);
RUX_FAMILY_CHECKS(object)
RUX_FAMILY_CHECKS(storage)
RUX_FAMILY_CHECKS(extent)
RUX_FAMILY_CHECKS(product)
RUX_FAMILY_CHECKS(hvl_base)
RUX_FAMILY_CHECKS(cluster)
RUX_FAMILY_CHECKS(board)
RUX_FAMILY_CHECKS(adapter_base)
RUX_FAMILY_CHECKS(operation)
RUX_FAMILY_CHECKS(resource)
RUX_FAMILY_CHECKS(hvl)
RUX_FAMILY_CHECKS(adapter)
RUX_FAMILY_CHECKS(csr_adapter)
RUX_FAMILY_CHECKS(csr_hvl)
RUX_FAMILY_CHECKS(vsu)
qor_error_code_t rux_storage_check_kind_size(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_storage_check_attr_size(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_storage_check_kind_name(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_storage_check_attr_name(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_storage_check_kind_sectors(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_storage_check_attr_sectors(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_storage_check_kind_path(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_storage_check_attr_path(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_product_check_kind_pcie(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_product_check_attr_pcie(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_product_check_kind_smp(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_product_check_attr_smp(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_product_check_kind_spare(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_product_check_attr_spare(rux_handle_t object, uint32_t attr, qor_error_t *err);
qor_error_code_t rux_hvl_base_check_kind_pci(rux_handle_t object, qor_error_t *err);
qor_error_code_t rux_hvl_base_check_attr_pci(rux_handle_t object, uint32_t attr, qor_error_t *err);
#undef RUX_FAMILY_CHECKS

/* ---- the typed accessors ---- */
/* Each takes the type of its attribute's values from the catalogue. */
#define RUX_DECLARE_GET(family, name)                                                   \
  rux_attr_ctype_##name rux_##family##_get_##name(rux_handle_t object, qor_error_t *err); \
  bool rux_##family##_has_##name(rux_handle_t object, qor_error_t *err);
#define RUX_DECLARE_SET(family, name) \
  qor_error_code_t rux_##family##_set_##name(rux_handle_t object, rux_attr_ctype_##name value, qor_error_t *err);
#define RUX_DECLARE_GETSET(family, name) RUX_DECLARE_GET(family, name) RUX_DECLARE_SET(family, name)
#define RUX_ACCESSOR(family, check, attribute, access) RUX_DECLARE_##access(family, attribute)
#include "lib/rux/handles/rux_accessor_families.def"
#undef RUX_ACCESSOR
#undef RUX_DECLARE_GET
#undef RUX_DECLARE_SET
#undef RUX_DECLARE_GETSET

/* ---- device objects (kind 11) ---- */
bool rux_hvl_registry_ready(void);
qor_error_code_t rux_hvl_group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
qor_error_code_t rux_hvl_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err);
void rux_hvl_registry_free(void);
qor_error_code_t rux_hvl_create_by_number(uint32_t number, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_create_by_name(const char *path, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_create_from_hvl(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_create_from_vsu(rux_handle_t unit, rux_handle_t *out, qor_error_t *err);
/* Advances the cursor to the next control device that opens; false with a
 * null cursor at the end. */
bool rux_hvl_iterate(rux_handle_t *cursor, bool destroy_previous, qor_error_t *err);
qor_error_code_t rux_hvl_get_fd(rux_handle_t device, int *fd, qor_error_t *err);
int rux_hvl_compare(rux_handle_t a, rux_handle_t b);
qor_error_code_t rux_hvl_set_global_flag(uint8_t flag);

/* ---- adapter objects (kind 0) ---- */
qor_error_code_t rux_adapter_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
bool rux_adapter_registry_ready(void);
qor_error_code_t rux_adapter_group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
qor_error_code_t rux_adapter_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err);
void rux_adapter_registry_free(void);
int rux_adapter_compare(rux_handle_t a, rux_handle_t b);

/* ---- storage units (kind 23) ---- */
bool rux_vsu_iterate(rux_handle_t device, rux_handle_t *cursor, bool destroy_previous, qor_error_t *err);
qor_error_code_t rux_vsu_create_by_id(rux_handle_t device, uint64_t id, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_vsu_create_from_vsu(rux_handle_t unit, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_vsu_clean(rux_handle_t unit, qor_error_t *err);
qor_error_code_t rux_vsu_remove(rux_handle_t unit, qor_error_t *err);
qor_error_code_t rux_vsu_set_path_enabled(uint8_t flag);
int rux_vsu_compare(rux_handle_t a, rux_handle_t b);
bool rux_vsu_registry_ready(void);
qor_error_code_t rux_vsu_group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
qor_error_code_t rux_vsu_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err);
void rux_vsu_registry_free(void);

/* ---- register-level objects (kinds 2 and 3): not available here ---- */
qor_error_code_t rux_csr_adapter_create(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
bool rux_csr_hvl_iterate(rux_handle_t *cursor, bool destroy_previous, qor_error_t *err);
qor_error_code_t rux_csr_hvl_create_from_hvl(rux_handle_t device, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_csr_hvl_create_by_pci_location(uint16_t domain, uint8_t bus, uint8_t device,
                                                    uint8_t function, rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_csr_hvl_create_by_pci_addr_str(const char *address, rux_handle_t *out, qor_error_t *err);
int rux_csr_hvl_compare(rux_handle_t a, rux_handle_t b);
int rux_csr_adapter_compare(rux_handle_t a, rux_handle_t b);
bool rux_csr_hvl_registry_ready(void);
bool rux_csr_adapter_registry_ready(void);
qor_error_code_t rux_csr_hvl_group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
qor_error_code_t rux_csr_adapter_group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
qor_error_code_t rux_csr_hvl_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err);
qor_error_code_t rux_csr_adapter_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err);
void rux_csr_hvl_registry_free(void);
void rux_csr_adapter_registry_free(void);

#ifdef __cplusplus
}
#endif

#endif /* RUX_HANDLES_RUX_API_H */
