// Driver logging and assertions.
//
// Every driver log line goes through kqor_print, whose format begins with
// one of the level prefixes below (part of the text itself) and normally
// ends with "\n". A message about one device names the device by its bus
// name right after the prefix (kqor_dev_name gives "wyc??" while a device
// has no name). kqor_print may be called from any context and keeps no
// state; it returns the length of the formatted text.
//
// kassert(cond) (alias kqor_assert) counts, per site, how often the
// condition held and how often it failed, and on a failure calls
// __kassert_fail, which logs the failure and stops the system unless the
// module parameter make_assert_nonfatal is set; then it logs the statistics
// and a backtrace and returns, and the caller carries on.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_strerror.h"

#define KQOR_ERR_PREFIX "<3>qorerr "
#define KQOR_INFO_PREFIX "<6>qorinf "
#define KQOR_DBG_PREFIX "<7>qordbg "
// Stands in for the bus name of a device that has none yet.
#define KQOR_NO_DEV_NAME "wyc??"

int kqor_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
int kqor_vprint(const char *format, va_list ap) __attribute__((format(printf, 1, 0)));

// Level helpers: kqor_err("x %d\n", 1) is kqor_print("<3>qorerr x %d\n", 1).
#define kqor_err(fmt, ...) kqor_print(KQOR_ERR_PREFIX fmt, ##__VA_ARGS__)
#define kqor_info(fmt, ...) kqor_print(KQOR_INFO_PREFIX fmt, ##__VA_ARGS__)
#define kqor_dbg(fmt, ...) kqor_print(KQOR_DBG_PREFIX fmt, ##__VA_ARGS__)
// Device messages: kqor_dev_err(name, "x\n") prints "<3>qorerr NAME: x".
#define kqor_dev_err(dev, fmt, ...) \
  kqor_print(KQOR_ERR_PREFIX "%s: " fmt, kqor_dev_name(dev), ##__VA_ARGS__)
#define kqor_dev_info(dev, fmt, ...) \
  kqor_print(KQOR_INFO_PREFIX "%s: " fmt, kqor_dev_name(dev), ##__VA_ARGS__)
#define kqor_dev_dbg(dev, fmt, ...) \
  kqor_print(KQOR_DBG_PREFIX "%s: " fmt, kqor_dev_name(dev), ##__VA_ARGS__)

// The bus name to print for a device: "wyc??" for NULL or an empty name.
const char *kqor_dev_name(const char *bus_name);

// Writes a backtrace of the calling thread to the log.
void kqor_dump_stack(void);

// Debug formatting.
// Logs `len` bytes as "<7>qordbg LABEL: xx xx ..." lines of 16 bytes.
void kqor_hexdump(const char *label, const void *buffer, uint32_t len);
// Writes a SCSI command block (6, 10, 12 or 16 bytes by its group code) as
// hex bytes separated by blanks into `out` (always NUL-terminated when size
// > 0); answers the count of the last bounded print (what it wanted to
// write for the last byte) or 0 when size is 0.
int kqor_format_cdb(char *out, size_t size, const uint8_t *cdb);
// Length of a command block from the group code of its first byte.
unsigned kqor_cdb_length(uint8_t opcode);

// Module parameter (registered with the other module parameters): nonzero
// makes a failed assertion log and return instead of stopping the system.
extern int make_assert_nonfatal;

// Failure path of kassert. good: times the site's condition held; bad:
// times it failed, this failure included.
void __kassert_fail(const char *expr, const char *file, int line, const char *func, int good,
                    int bad);

// Per-site counters are statistics only; relaxed atomics keep them cheap
// and free of data races.
#define kassert(cond)                                                              \
  do {                                                                             \
    static int kassert_good_;                                                      \
    static int kassert_bad_;                                                       \
    if (__builtin_expect(!!(cond), 1)) {                                           \
      __atomic_fetch_add(&kassert_good_, 1, __ATOMIC_RELAXED);                     \
    } else {                                                                       \
      int kassert_b_ = __atomic_add_fetch(&kassert_bad_, 1, __ATOMIC_RELAXED);     \
      __kassert_fail(#cond, __FILE__, __LINE__, __func__,                          \
                     __atomic_load_n(&kassert_good_, __ATOMIC_RELAXED), kassert_b_); \
    }                                                                              \
  } while (0)
#define kqor_assert(cond) kassert(cond)
