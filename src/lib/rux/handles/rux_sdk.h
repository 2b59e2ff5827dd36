// Start and end of the library, version query, generic destroy, the
// driver-loaded test, comparators and the cleanup registry.
//
// rux_sdk_init stores the caller value (RUX_INTERNAL_CALLER unlocks internal
// attributes) and looks for the driver: 0 when a control device passes the
// version handshake, 29 "API version mismatch..." when control devices answer
// another driver version, 27 "The driver is not loaded." otherwise.
// rux_sdk_fini runs the exit callbacks and the cleanup registry. Both run in
// the tool's main thread while no operation worker runs.
#pragma once

#include <stdint.h>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

extern "C" {

#define RUX_SDK_VERSION_MAJOR 3u
#define RUX_SDK_VERSION_MINOR 2u
#define RUX_SDK_VERSION_MICRO 11u
#define RUX_SDK_VERSION_BUILD 1581u

qor_error_code_t rux_sdk_init(uint32_t caller_value, qor_error_t *err);
qor_error_code_t rux_sdk_fini(void);
void rux_sdk_get_version(uint32_t *major, uint32_t *minor, uint32_t *micro, uint32_t *build);
uint8_t *rux_sdk_query_flag(uint8_t *out);
void rux_sdk_query_count(uint32_t *out);
qor_error_code_t rux_platform_init(qor_error_t *err);

// Deletes the handle the variable holds and sets the variable to null
// (0); code 1 "Invalid handle." for an empty variable. An operation whose
// worker still runs is waited for first.
qor_error_code_t rux_destroy(rux_handle_t *handle, qor_error_t *err);

bool rux_driver_loaded(void);

// A maintenance tool's library start: 0 when the library started, else the
// tool's exit code after the library is ended again: 3 with "Error: Norwyn
// driver not loaded.  Exiting." when no driver answers, 10 after the
// driver-mismatch report of `program` for any other failure.
int rux_tool_sdk_start(const char *program, uint32_t caller_value);

int rux_object_compare_serial(rux_handle_t a, rux_handle_t b);
int rux_object_compare_serial_alt(rux_handle_t a, rux_handle_t b);
int rux_storage_compare_uid(rux_handle_t a, rux_handle_t b);

typedef void (*rux_cleanup_fn)(void);
void rux_register_cleanup(rux_cleanup_fn fn);
void rux_run_cleanups(void);
}
