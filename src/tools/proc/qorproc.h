// qor-proc: reads and writes the driver's information-tree keys through a
// control device (INFO_NODE requests), lists every key, or dumps every key
// with its value. Uses only the library's control-device code.
#pragma once

#include <cstdint>

#include "abi/control/control.h"

#define QORPROC_VERBOSE 1u
#define QORPROC_ALL 2u
#define QORPROC_BINARY 4u
#define QORPROC_HEX 8u

typedef void (*qorproc_print_fn)(const char *path, norwyn_ioctl_info_request_t *req, uint32_t flags);

// Reads (value null) or writes one key on the control device at path; with
// a null key the whole key list. Answers 0 or a negative error number.
int qorproc_key_access(const char *path, const char *key, const char *value, qorproc_print_fn print,
                       uint32_t flags);
void qorproc_print(const char *path, norwyn_ioctl_info_request_t *req, uint32_t flags);
int qorproc_main(int argc, char **argv);
