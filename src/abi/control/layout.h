/* What every control-protocol record header shares: the fixed-width types,
 * the compile-time checks of record sizes and field offsets (in C and in
 * C++), and the byte records of the requests whose record has no fields of
 * its own.
 *
 * Plain C; includes nothing but the C standard headers. */
#ifndef ABI_CONTROL_LAYOUT_H
#define ABI_CONTROL_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define NORWYN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NORWYN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define NORWYN_CHECK_SIZE(T, n) NORWYN_STATIC_ASSERT(sizeof(T) == (n), #T " size")
#define NORWYN_CHECK_OFF(T, f, n) NORWYN_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

/* A record of n bytes that the protocol gives no fields. */
#define NORWYN_RAW_RECORD(n)                 \
  typedef struct norwyn_ioctl_raw##n {       \
    uint8_t bytes[n];                        \
  } norwyn_ioctl_raw##n##_t;                 \
  NORWYN_CHECK_SIZE(norwyn_ioctl_raw##n##_t, n)

NORWYN_RAW_RECORD(1);
NORWYN_RAW_RECORD(2);
NORWYN_RAW_RECORD(8);
NORWYN_RAW_RECORD(16);
NORWYN_RAW_RECORD(32);
NORWYN_RAW_RECORD(40);
NORWYN_RAW_RECORD(208);

#endif /* ABI_CONTROL_LAYOUT_H */
