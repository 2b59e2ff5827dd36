// Byte and string routines of the driver, with the C library's semantics.
//
// kqor_memmove copies overlapping ranges correctly in both directions.
// kqor_stoi reads leading decimal digits only (no sign, no blanks): it
// answers their value and stores how many digits it read (0 and 0 when the
// text does not start with a digit); a value beyond INT_MAX answers INT_MAX
// while the digits are still counted.
#pragma once

#include <cstdarg>
#include <cstddef>

void *kqor_memcpy(void *dst, const void *src, size_t n);
void *kqor_memmove(void *dst, const void *src, size_t n);
void *kqor_memset(void *dst, int c, size_t n);
int kqor_memcmp(const void *a, const void *b, size_t n);
size_t kqor_strlen(const char *s);
int kqor_strcmp(const char *a, const char *b);
int kqor_strncmp(const char *a, const char *b, size_t n);
char *kqor_strcat(char *dst, const char *src);
char *kqor_strncat(char *dst, const char *src, size_t n);
char *kqor_strncpy(char *dst, const char *src, size_t n);
int kqor_snprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int kqor_vsnprintf(char *buf, size_t size, const char *format, va_list ap) __attribute__((format(printf, 3, 0)));
long kqor_strtol(const char *s, char **end, int base);
unsigned long kqor_strtoul(const char *s, char **end, int base);
unsigned long long kqor_strtoull(const char *s, char **end, int base);
int kqor_stoi(const char *text, int *count);

char *qor_strchr(const char *s, int c);
size_t qor_strspn(const char *s, const char *accept);
char *qor_strpbrk(const char *s, const char *accept);
char *qor_strtok_r(char *s, const char *delim, char **save);
