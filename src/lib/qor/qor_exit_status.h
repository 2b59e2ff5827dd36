// The exit status the maintenance tools take from a library error record:
// one table (qor_exit_status.def) shared by every tool that uses it.
#pragma once

#include <stdint.h>

#include "lib/qor/qor_error.h"

extern "C" {

// The status for a code and domain: the table's value for domain 0 and a
// listed code, else 1.
int qor_exit_status(uint32_t code, uint32_t domain);
// The same for an error record (0 for a null record).
int qor_exit_status_of(const qor_error_t *err);
}
