// 16-byte identities; see qor_uuid.h.
#include "kernel/core/vsu/qor_uuid.h"

#include <stdio.h>
#include <string.h>

// Handles identities as raw 16-byte arrays, with no byte swapping in either comparison or text.
void qor_uuid_copy(uint8_t *to, const uint8_t *from) { memcpy(to, from, QOR_UUID_BYTES); }

int qor_uuid_compare(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, QOR_UUID_BYTES); }

void qor_uuid_clear(uint8_t *u) { memset(u, 0, QOR_UUID_BYTES); }

int qor_uuid_is_null(const uint8_t *u) {
  for (int i = 0; i < QOR_UUID_BYTES; i++)
    if (u[i]) return 0;
  return 1;
}

void qor_uuid_unparse(const uint8_t *u, char *text, size_t size) {
  if (!text || !size) return;
  // snprintf counts the NUL in its limit, so a buffer of 10 gets 9 characters, still terminated.
  snprintf(text, size < QOR_UUID_TEXT_BYTES ? size : QOR_UUID_TEXT_BYTES,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1], u[2], u[3], u[4], u[5],
           u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}
