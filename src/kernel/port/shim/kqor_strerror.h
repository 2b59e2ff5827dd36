// Error names of the driver.
//
// Driver functions answer 0 or a negative error number. One constant table,
// `qor_strerror_entries`, translates an error number into its symbol and its
// message: the system's numbers 1 to 34 (as the host's <errno.h> numbers
// them) and the driver's own numbers from 1024 up, in ascending order,
// ended by a terminator row whose number is all ones ("EUNKNOWN").
// `iqor_strerror` and `iqor_strerror_sym` take the number as the driver
// returns it (negative for an error); 0 or a positive value answers
// "ENONE"; a number without a row is logged once per translation and
// answers "EUNKNOWN". Neither ever returns NULL.
#pragma once

#include <cstdint>

// The driver's own error numbers beyond the system's (returned negated).
#define EUNCORRECTABLEECC 1024    // uncorrectable read, read needs retry
#define EUECC_BMOK 1025           // uncorrectable read, packet header decodable
#define EECC_VALIDATION_FAIL 1027 // ECC chunk failed validation

struct qor_strerror_entry {
  int32_t error;       // positive error number; all ones ends the table
  const char *symbol;  // "EIO"
  const char *message; // "I/O error"
};

extern const struct qor_strerror_entry qor_strerror_entries[];
// Rows of the table, the terminator included.
extern const unsigned qor_strerror_entry_count;

const char *iqor_strerror(int e);
const char *iqor_strerror_sym(int e);
