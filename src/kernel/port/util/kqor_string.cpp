// Byte and string routines over the C library.
#include "kernel/port/util/kqor_string.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The C library leaves null pointers undefined here even for zero bytes, so n of 0 returns before
// the call. The two routines below do the same.
void *kqor_memcpy(void *dst, const void *src, size_t n) { return n ? memcpy(dst, src, n) : dst; }
void *kqor_memmove(void *dst, const void *src, size_t n) { return n ? memmove(dst, src, n) : dst; }
void *kqor_memset(void *dst, int c, size_t n) { return n ? memset(dst, c, n) : dst; }
// Two empty ranges compare equal, and their pointers are not looked at.
int kqor_memcmp(const void *a, const void *b, size_t n) { return n ? memcmp(a, b, n) : 0; }
size_t kqor_strlen(const char *s) { return strlen(s); }
int kqor_strcmp(const char *a, const char *b) { return strcmp(a, b); }
int kqor_strncmp(const char *a, const char *b, size_t n) { return strncmp(a, b, n); }
char *kqor_strcat(char *dst, const char *src) { return strcat(dst, src); }
char *kqor_strncat(char *dst, const char *src, size_t n) { return strncat(dst, src, n); }
char *kqor_strncpy(char *dst, const char *src, size_t n) { return strncpy(dst, src, n); }

int kqor_snprintf(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The result is the length of the full text, so a value of size or more means that the output
  // was cut.
  int n = vsnprintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

int kqor_vsnprintf(char *buf, size_t size, const char *format, va_list ap) { return vsnprintf(buf, size, format, ap); }

long kqor_strtol(const char *s, char **end, int base) { return strtol(s, end, base); }
unsigned long kqor_strtoul(const char *s, char **end, int base) { return strtoul(s, end, base); }
unsigned long long kqor_strtoull(const char *s, char **end, int base) { return strtoull(s, end, base); }

int kqor_stoi(const char *text, int *count) {
  long long value = 0;
  int digits = 0;
  // A null text ends the loop at once and gives 0 with 0 digits.
  for (const char *p = text; p && *p >= '0' && *p <= '9'; p++, digits++) {
    // Growth stops once the value passes INT_MAX, so it stays below 10 * INT_MAX + 10 and cannot
    // overflow long long. For "2147483648" the value ends one above INT_MAX, the answer is INT_MAX
    // and the count is 10.
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
  }
  if (count) *count = digits;
  return value > INT_MAX ? INT_MAX : (int)value;
}

// The cast only restores the C signature; the result points into s and may be written through only
// if s itself is writable.
char *qor_strchr(const char *s, int c) { return const_cast<char *>(strchr(s, c)); }
size_t qor_strspn(const char *s, const char *accept) { return strspn(s, accept); }
char *qor_strpbrk(const char *s, const char *accept) { return const_cast<char *>(strpbrk(s, accept)); }
char *qor_strtok_r(char *s, const char *delim, char **save) { return strtok_r(s, delim, save); }
