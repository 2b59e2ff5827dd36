/* Flat C API of the parameter store handle (store_handle.h).
 *
 * Conventions of the device library: the error record is the last argument
 * and may be null; a failing call fills it and answers the 64-bit code (0
 * success). A store handle is opened over a control device path and
 * destroyed by rux_store_close, which also nulls the caller's pointer.
 * This header compiles as C. */
#ifndef RUX_STORE_STORE_API_H
#define RUX_STORE_STORE_API_H

#include <stdbool.h>
#include <stdint.h>

#include "abi/control/control.h"
#include "lib/qor/qor_error.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rux_store rux_store_t;

typedef struct rux_store_key {
  uint16_t client_id;
  uint16_t group;
  uint16_t item;
} rux_store_key_t;

typedef norwyn_ioctl_pps_iter_t rux_store_cursor_t;

qor_error_code_t rux_store_open(const char *path, rux_store_t **store, qor_error_t *err);
qor_error_code_t rux_store_close(rux_store_t **store);

qor_error_code_t rux_store_info(rux_store_t *store, norwyn_ioctl_pps_info_t *info, qor_error_t *err);
qor_error_code_t rux_store_format(rux_store_t *store, uint32_t capacity_hint, qor_error_t *err);
qor_error_code_t rux_store_set(rux_store_t *store, const rux_store_key_t *key, const void *value, uint32_t bytes,
                               qor_error_t *err);
/* A value longer than the buffer answers 73 with its size in *value_bytes
 * (value_bytes may be null) and nothing copied. */
qor_error_code_t rux_store_get(rux_store_t *store, const rux_store_key_t *key, void *buffer, uint32_t buffer_bytes,
                               uint32_t *value_bytes, qor_error_t *err);
qor_error_code_t rux_store_delete(rux_store_t *store, const rux_store_key_t *key, qor_error_t *err);
/* mode: 1 every key, 2 a client's keys, 3 a group's keys. The end answers 79. */
qor_error_code_t rux_store_first(rux_store_t *store, uint32_t mode, uint16_t client_id, uint16_t group,
                                 rux_store_cursor_t *cursor, qor_error_t *err);
qor_error_code_t rux_store_next(rux_store_t *store, rux_store_cursor_t *cursor, qor_error_t *err);
qor_error_code_t rux_store_client_id(rux_store_t *store, const uint8_t identity[16], bool assign, uint16_t *id,
                                     qor_error_t *err);
qor_error_code_t rux_store_client_identity(rux_store_t *store, uint16_t id, uint8_t identity[16], qor_error_t *err);
qor_error_code_t rux_store_client_remove(rux_store_t *store, uint16_t id, qor_error_t *err);

#ifdef __cplusplus
}
#endif

#endif
