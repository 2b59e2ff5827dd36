// Translation of driver error numbers into symbols and messages.
#include "kernel/port/shim/kqor_strerror.h"

#include "kernel/port/shim/kqor_log.h"

// The row for 0 must stay first and the -1 row last, since the lookup relies on both positions.
// Numbers 15, 26 and 1026 have no row and translate to "EUNKNOWN".
const struct qor_strerror_entry qor_strerror_entries[] = {
    {0, "ENONE", "No error"},
    {1, "EPERM", "Operation not permitted"},
    {2, "ENOENT", "No such file or directory"},
    {3, "ESRCH", "No such process"},
    {4, "EINTR", "Interrupted system call"},
    {5, "EIO", "I/O error"},
    {6, "ENXIO", "No such device or address"},
    {7, "E2BIG", "Argument list too long"},
    {8, "ENOEXEC", "Exec format error"},
    {9, "EBADF", "Bad file number"},
    {10, "ECHILD", "No child processes"},
    {11, "EAGAIN", "Try again"},
    {12, "ENOMEM", "Out of memory"},
    {13, "EACCES", "Permission denied"},
    {14, "EFAULT", "Bad address"},
    {16, "EBUSY", "Device or resource busy"},
    {17, "EEXIST", "File exists"},
    {18, "EXDEV", "Cross-device link"},
    {19, "ENODEV", "No such device"},
    {20, "ENOTDIR", "Not a directory"},
    {21, "EISDIR", "Is a directory"},
    {22, "EINVAL", "Invalid argument"},
    {23, "ENFILE", "File table overflow"},
    {24, "EMFILE", "Too many open files"},
    {25, "ENOTTY", "Not a typewriter"},
    {27, "EFBIG", "File too large"},
    {28, "ENOSPC", "No space left on device"},
    {29, "ESPIPE", "Illegal seek"},
    {30, "EROFS", "Read-only file system"},
    {31, "EMLINK", "Too many links"},
    {32, "EPIPE", "Broken pipe"},
    {33, "EDOM", "Math argument out of domain of func"},
    {34, "ERANGE", "Math result not representable"},
    {EUNCORRECTABLEECC, "EUNCORRECTABLEECC", "Uncorrectable ECC error"},
    {EUECC_BMOK, "EUECC_BMOK", "Uncorrectable ECC error"},
    {EECC_VALIDATION_FAIL, "EECC_VALIDATION_FAIL", "ECC validation failure"},
    {-1, "EUNKNOWN", "Unknown error"},
};

const unsigned qor_strerror_entry_count =
    sizeof qor_strerror_entries / sizeof qor_strerror_entries[0];

// Always answers a row, so both callers can dereference the result unchecked.
static const struct qor_strerror_entry *qor_strerror_lookup(int e) {
  // Negate in 64 bits: -INT_MIN does not fit an int.
  int64_t n = -static_cast<int64_t>(e);
  // Zero and positive inputs both end here, and from this point n is positive.
  if (n <= 0)
    return &qor_strerror_entries[0];
  const struct qor_strerror_entry *row = &qor_strerror_entries[1];
  // A linear search stopped by the terminator. Since n is positive it can never match the -1 row
  // itself.
  for (; row->error != -1; row++) {
    if (row->error == n)
      return row;
  }
  kqor_print(KQOR_ERR_PREFIX "Unable to find translation for errno %lld\n",
             static_cast<long long>(n));
  // The loop ran out, so row is now the terminator.
  return row;
}

// For example, -5 gives "I/O error" and -15 gives "Unknown error" with a log line.
const char *iqor_strerror(int e) { return qor_strerror_lookup(e)->message; }

// Does its own lookup, so asking for both symbol and message of an unknown number logs twice.
const char *iqor_strerror_sym(int e) { return qor_strerror_lookup(e)->symbol; }
