// 16-byte unit and type identities: copy, compare, clear, test for zero,
// and the 36-character text form (bytes read in groups of 4, 2, 2, 2, 6).
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_UUID_BYTES 16
#define QOR_UUID_TEXT_BYTES 37  // 36 characters and the NUL

void qor_uuid_copy(uint8_t *to, const uint8_t *from);
// 0 when equal, else the sign of the first differing byte.
int qor_uuid_compare(const uint8_t *a, const uint8_t *b);
void qor_uuid_clear(uint8_t *u);
int qor_uuid_is_null(const uint8_t *u);
// Writes at most size bytes (QOR_UUID_TEXT_BYTES for the whole text).
void qor_uuid_unparse(const uint8_t *u, char *text, size_t size);
