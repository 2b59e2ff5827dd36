/*
 * Turns a library error into a tool's exit status by testing the code against ranges expanded from
 * a shared table.
 */
#include "lib/qor/qor_exit_status.h"

extern "C" {

int qor_exit_status(uint32_t code, uint32_t domain) {
  if (domain != 0) return 1;
// The unsigned difference tests both ends at once: for 10 to 12, code 9 wraps to a huge number and
// fails. The first matching range wins.
#define QOR_EXIT_STATUS(first, last, status) \
  if (uint32_t(code - (first)) <= uint32_t((last) - (first))) return (status);
#include "lib/qor/qor_exit_status.def"
#undef QOR_EXIT_STATUS
  return 1;
}

int qor_exit_status_of(const qor_error_t *err) { return err ? qor_exit_status(err->code, err->domain) : 0; }
}
