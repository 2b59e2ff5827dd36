/* Flat C API of the media event log object (kind 16).
 *
 * Each call clears the record first, answers the 64-bit code (0 success)
 * and fills the record on failure; error 1 for a null or foreign object.
 * Render answers text owned by the object (valid until the next set_text,
 * read or destroy). Objects are destroyed with rux_destroy. This header
 * compiles as C. */
#ifndef RUX_MEL_MEL_API_H
#define RUX_MEL_MEL_API_H

#include <stdint.h>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

#ifdef __cplusplus
extern "C" {
#endif

qor_error_code_t rux_hvl_mel_create(rux_handle_t *out, qor_error_t *err);
qor_error_code_t rux_hvl_mel_set_pretty_print(rux_handle_t mel, uint8_t value, qor_error_t *err);
qor_error_code_t rux_hvl_mel_set_persist_to_device(rux_handle_t mel, uint8_t value, qor_error_t *err);
qor_error_code_t rux_hvl_mel_set_ignore_incompatibility(rux_handle_t mel, uint8_t value, qor_error_t *err);
qor_error_code_t rux_hvl_mel_set_text(rux_handle_t mel, const char *text, qor_error_t *err);
qor_error_code_t rux_hvl_mel_read(rux_handle_t mel, rux_handle_t device, qor_error_t *err);
qor_error_code_t rux_hvl_mel_render(rux_handle_t mel, const char **text, qor_error_t *err);
qor_error_code_t rux_hvl_mel_write(rux_handle_t mel, rux_handle_t device, qor_error_t *err);

#ifdef __cplusplus
}
#endif

#endif
