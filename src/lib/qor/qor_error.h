// Error record and result codes of the device library.
//
// Every library call answers a 64-bit result (domain in the high word, code in
// the low word, 0 = success) and, when the caller passes one, fills a
// 1,032-byte error record with the same code and domain and a message text.
// Domain 0 holds the library's own codes 0-101 (qor_error_codes.def); codes of
// other domains are described by registered message providers, and anything
// unknown reads "Unrecognized internal error.". Message texts never exceed the
// record's 1,023 characters plus terminator. Nothing here throws.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t qor_error_code_t;

typedef struct qor_error {
  uint32_t code;
  uint32_t domain;
  char message[1024];
} qor_error_t;

typedef enum qor_error_number {
#define QOR_ERROR_CODE(num, name, text) name = num,
#include "lib/qor/qor_error_codes.def"
#undef QOR_ERROR_CODE
  QOR_ERR_COUNT
} qor_error_number_t;

// errno value the handshake leaves when the driver's API version differs.
#define QOR_ERRNO_API_MISMATCH 1029

// Number of slots of the message-provider table.
#define QOR_ERROR_PROVIDER_SLOTS 20

typedef const char *(*qor_error_lookup_fn)(qor_error_code_t code);

// (domain << 32) | code.
static inline qor_error_code_t qor_error_make(uint32_t code, uint32_t domain) {
  return ((qor_error_code_t)domain << 32) | code;
}

// Zeroes all 1,032 bytes of a record; null is accepted.
void qor_error_clear(qor_error_t *err);

// Message format of a code (library table, else providers, else the
// "Unrecognized internal error." text).
const char *qor_error_message(qor_error_code_t code);

// Stores a provider in the first free slot or the slot of the same
// (base, domain); answers the slot index, or 20 when the table is full.
unsigned qor_error_register_provider(uint32_t base, uint32_t domain, qor_error_lookup_fn fn);
unsigned qor_error_add_provider(uint32_t base, uint32_t domain, qor_error_lookup_fn fn);
// Empties the provider table (tests).
void qor_error_reset_providers(void);

// Fills the record with code, domain and the message with its " '%s'" and
// " %s" placeholders removed. Answers the 64-bit code (also without record).
qor_error_code_t qor_error_set(uint32_t code, uint32_t domain, qor_error_t *err);
qor_error_code_t qor_error_set_code(uint32_t code, uint32_t domain, qor_error_t *err);

// Fills the record with the message used as a printf format.
qor_error_code_t qor_error_format(uint32_t code, uint32_t domain, qor_error_t *err, ...);
qor_error_code_t qor_error_format_code(uint32_t code, uint32_t domain, qor_error_t *err, ...);

// Copies code, domain and text; answers the copied code. A null source reads
// as an all-zero record.
qor_error_code_t qor_error_copy(qor_error_t *target, const qor_error_t *source);

// Answers the 64-bit code of a record (0 for null).
qor_error_code_t qor_error_code_of(const qor_error_t *err);

// Maps an errno value (sign ignored) to a library code and sets it; 0 answers
// 0 and leaves the record alone.
qor_error_code_t errno_to_error(int errno_value, qor_error_t *err);

// 0 when success is set, else errno_to_error(errno); a failure that left
// errno at 0 is code 9, never success.
qor_error_code_t ioctl_result_to_error(uint8_t success, qor_error_t *err);

// 0 for a non-null pointer, else code 6 "Out of memory.".
qor_error_code_t rux_check_alloc(const void *object, qor_error_t *err);

#ifdef __cplusplus
}
static_assert(sizeof(qor_error_t) == 1032, "error record is 1,032 bytes");
static_assert(offsetof(qor_error_t, domain) == 4 && offsetof(qor_error_t, message) == 8,
              "error record layout");
static_assert(QOR_ERR_COUNT == 102, "102 library codes");
#endif
