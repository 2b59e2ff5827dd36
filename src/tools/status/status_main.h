// qor-status: command line, modes and exit codes.
//
// Modes, first match wins: list the fields (works without the driver),
// driver not loaded (exit 3), count the boards, answer single-field queries
// (results combined by OR), or collect the record tree and report it. Exit
// codes: 0 done, 1 no such field or empty slot, 2 usage error, 3 driver
// absent or device/discovery failure, 4 start-up check, 10 other driver.
#pragma once

#include <cstddef>
#include <cstdio>

namespace rux_status {

int status_main(int argc, char **argv);
void usage(FILE *stream, const char *program);
unsigned count_boards(bool driver_loaded);
void list_fields(FILE *stream, bool show_internal);
int query_field(FILE *stream, bool show_internal, const char *spec, bool driver_loaded, const char *device);
int print_field_value(FILE *stream, const char *text);
int resolve_block_device(const char *path, char *buffer, size_t size);
int resolve_client_device(const char *path, char *buffer, size_t size);

}  // namespace rux_status
