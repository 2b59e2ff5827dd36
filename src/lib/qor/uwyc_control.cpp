// Control-device handle, version handshake, driver presence and reports.
#include "lib/qor/uwyc_control.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <cstdio>
#include <new>

#include "lib/qor/qor_error.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_ioctl.h"

namespace {

// Set while uwyc_ioctl_checked runs its re-check, so the requests of the
// re-check are not re-checked again.
thread_local bool t_in_recheck = false;

// The build number is not compared, so builds of the same release count as matching.
bool release_matches(const norwyn_ioctl_driver_info_t &info) {
  return info.release_major == UWYC_RELEASE_MAJOR && info.release_minor == UWYC_RELEASE_MINOR &&
         info.release_micro == UWYC_RELEASE_MICRO;
}

}  // namespace

extern "C" {

// The cast wraps numbers above 65535: 65537 gives "/dev/wyc1".
void uwyc_device_path(unsigned n, char *buffer, size_t size) {
  snprintf(buffer, size, "%s%d", UWYC_DEVICE_PREFIX, (int)(uint16_t)n);
}

// Call this directly after the request, because it reads the errno that the request left. The
// result is passed through unchanged; only errno can be replaced.
int uwyc_ioctl_checked(int fd, int result) {
  if (result < 0 && errno == ENOTTY && !t_in_recheck) {
    t_in_recheck = true;
    int error = 0;
    // The handshake sends its own requests through this function again. With the flag set, an
    // ENOTTY from them comes straight back instead of recursing without end.
    bool ok = uwyc_check_api_version(fd, &error, nullptr);
    t_in_recheck = false;
    // Only a mismatch changes the request's error; a passing re-check keeps
    // the ENOTTY of the unknown request.
    errno = (!ok && error == QOR_ERRNO_API_MISMATCH) ? QOR_ERRNO_API_MISMATCH : ENOTTY;
  }
  return result;
}

// Asks for the API version first and for the driver record only if that did not settle the matter.
// On an API mismatch it returns before the second request, so *info keeps whatever the caller put
// there. On failure errno and *error hold the same value.
bool uwyc_check_api_version(int fd, int *error, norwyn_ioctl_driver_info_t *info) {
  int dummy = 0;
  if (!error) error = &dummy;
  // Cleared so that a value left by an earlier call is not taken for this request's error.
  errno = 0;
  norwyn_ioctl_api_version_t v;
  memset(&v, 0, sizeof v);
  if (uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, NORWYN_IOCTL_GET_API_VERSION, &v)) != 0) {
    *error = errno;
    // A failure that set no errno is not final here; the driver record request below then decides.
    if (errno != 0) return false;
  } else if (v.major != NORWYN_API_VERSION_MAJOR || v.minor != NORWYN_API_VERSION_MINOR) {
    errno = QOR_ERRNO_API_MISMATCH;
    *error = QOR_ERRNO_API_MISMATCH;
    return false;
  } else {
    *error = 0;
  }
  norwyn_ioctl_driver_info_t local;
  norwyn_ioctl_driver_info_t *rec = info ? info : &local;
  errno = 0;
  int r = uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, NORWYN_IOCTL_GET_DRIVER_INFO, rec));
  *error = errno;
  // The result is tested first because local is uninitialised until the request has succeeded.
  if (r == 0 && release_matches(*rec)) return true;
  // Another release is a mismatch; a failure that left no errno must not
  // read as "no error".
  if (r == 0)
    *error = QOR_ERRNO_API_MISMATCH;
  else if (*error == 0)
    *error = EIO;
  errno = *error;
  return false;
}

// Returns a handle that the caller owns and gives back through uwyc_close_control_device. On
// failure nothing stays open or allocated, and *reason holds the cause; on success it is 0.
uwyc_control_device *uwyc_open_control_device(const char *path, int *reason) {
  int dummy;
  if (!reason) reason = &dummy;
  int fd = qor_dev_open(path, O_RDWR);
  if (fd < 0) {
    *reason = errno;
    return nullptr;
  }
  auto *dev = new (std::nothrow) uwyc_control_device;
  if (!dev) {
    qor_dev_close(fd);
    *reason = ENOMEM;
    return nullptr;
  }
  dev->refcount = 0;
  dev->fd = fd;
  int error = 0;
  // The cause is kept in a local variable, so closing the descriptor cannot change what is
  // reported.
  if (!uwyc_check_api_version(fd, &error, nullptr)) {
    qor_dev_close(fd);
    delete dev;
    *reason = error;
    return nullptr;
  }
  *reason = 0;
  return dev;
}

uwyc_control_device *uwyc_open_control_device_path(const char *path) {
  return uwyc_open_control_device(path, nullptr);
}

uwyc_control_device *uwyc_open_control_device_by_number(unsigned n, int *reason) {
  char path[256];
  uwyc_device_path(n, path, sizeof path);
  return uwyc_open_control_device(path, reason);
}

uwyc_control_device *uwyc_open_control_device_errno(unsigned n) {
  int reason = 0;
  uwyc_control_device *dev = uwyc_open_control_device_by_number(n, &reason);
  // Set from reason because the clean-up inside the failed open may have changed errno since.
  if (!dev) errno = reason;
  return dev;
}

// The handle is freed only when 0 is returned. After -1 it is still allocated and belongs to the
// caller.
int uwyc_close_control_device(uwyc_control_device *dev, int *error) {
  int dummy;
  if (!error) error = &dummy;
  if (!dev) {
    *error = EINVAL;
    return -1;
  }
  // Freeing a handle that channel objects still borrow would leave them with a dangling pointer,
  // so the close is refused until the count is back to 0.
  if (dev->refcount > 0) {
    *error = EBUSY;
    return -1;
  }
  if (qor_dev_close(dev->fd) != 0) {
    *error = errno;
    return -1;
  }
  delete dev;
  *error = 0;
  return 0;
}

// Writes errno in both cases; a successful close sets it to 0.
int uwyc_close_control_device_errno(uwyc_control_device *dev) {
  int error = 0;
  int r = uwyc_close_control_device(dev, &error);
  errno = error;
  return r;
}

// Opens the path directly, without the handshake of uwyc_open_control_device, so an open here does
// not show that the versions match.
int uwyc_check_device_kind(const char *path, uint32_t expected) {
  if (expected != 2 && expected != 3) {
    errno = EINVAL;
    return 2;
  }
  int fd = qor_dev_open(path, O_RDWR);
  if (fd < 0) return 2;
  norwyn_ioctl_device_type_t rec;
  memset(&rec, 0, sizeof rec);
  int r = uwyc_get_device_type(fd, &rec);
  // Kept across the close, which could otherwise replace the error of the device type request.
  int saved = errno;
  qor_dev_close(fd);
  errno = saved;
  if (r != 0) return 2;
  return rec.kind == expected ? 0 : 1;
}

uwyc_probe_result uwyc_driver_probe(void) {
  bool mismatch = false;
  for (unsigned n = 0; n < UWYC_DEVICE_MAX; ++n) {
    int reason = 0;
    uwyc_control_device *dev = uwyc_open_control_device_by_number(n, &reason);
    if (dev) {
      uwyc_close_control_device(dev, nullptr);
      return UWYC_DRIVER_PRESENT;
    }
    // A mismatch is only remembered, since a later number may still pass: if device 0 mismatches
    // and device 4 opens, the answer is UWYC_DRIVER_PRESENT. Other reasons, such as a missing
    // device, leave the result at absent.
    if (reason == QOR_ERRNO_API_MISMATCH) mismatch = true;
  }
  return mismatch ? UWYC_DRIVER_MISMATCH : UWYC_DRIVER_ABSENT;
}

// Unlike uwyc_driver_probe, this does not tell a mismatch from an absent driver. After false,
// errno holds the reason for the last number tried, 254.
bool uwyc_driver_present(void) {
  for (unsigned n = 0; n < UWYC_DEVICE_MAX; ++n) {
    uwyc_control_device *dev = uwyc_open_control_device_errno(n);
    if (dev) {
      uwyc_close_control_device(dev, nullptr);
      return true;
    }
  }
  return false;
}

// Returns 14 when no device passes the handshake or none of those that pass gives its version
// text. A device whose request fails does not end the search.
int uwyc_read_driver_version_string(char *buffer, size_t length) {
  if (!uwyc_driver_present()) return 14;
  for (unsigned n = 0; n < UWYC_DEVICE_MAX; ++n) {
    uwyc_control_device *dev = uwyc_open_control_device_errno(n);
    // The presence check closed the device it found, so each one has to be opened again here.
    if (!dev) continue;
    int r = uwyc_get_version_string(dev->fd, buffer, length);
    uwyc_close_control_device(dev, nullptr);
    if (r == 0) return 0;
  }
  return 14;
}

// The version text of the first control device that answers, opened
// without the handshake: a mismatch report needs the other version's text.
static bool read_version_any(char *buffer, size_t length) {
  for (unsigned n = 0; n < UWYC_DEVICE_MAX; ++n) {
    char path[256];
    uwyc_device_path(n, path, sizeof path);
    int fd = qor_dev_open(path, O_RDWR);
    if (fd < 0) continue;
    int r = uwyc_get_version_string(fd, buffer, length);
    qor_dev_close(fd);
    if (r == 0) return true;
  }
  return false;
}

void uwyc_report_driver_mismatch(const char *program) {
  fprintf(stderr, "Error: This version of %s is not compatible with the running driver.\n", program);
  fprintf(stderr, "Please install a %s that matches the driver's version.\n", program);
  fprintf(stderr, "%s version: %s.%s.%s\n", program, NORWYN_RELEASE_MAJOR_TEXT, NORWYN_RELEASE_MINOR_TEXT,
          NORWYN_RELEASE_MICRO_TEXT);
  char text[255];
  if (read_version_any(text, sizeof text)) {
    char *p = text;
    // Cuts the text at its third dot, so "3.2.11.1581" becomes "3.2.11". Stepping p past each dot
    // keeps strchr from finding the same one again; a text with fewer dots stays whole.
    for (int dots = 0; (p = strchr(p, '.')) != nullptr; ++p)
      if (++dots == 3) {
        *p = '\0';
        break;
      }
  } else {
    snprintf(text, sizeof text, "Version is not available");
  }
  fprintf(stderr, "RUX driver version: %s\n", text);
}

void qor_print_banner(FILE *stream, const char *program) {
  fprintf(stream, "%s %s utility (%s)\n", "Norwyn", program, NORWYN_VERSION_TEXT);
}

void qor_print_legal_notice(void) {
  fputs("Copyright (c) Norwyn. All rights reserved. Use is subject to the license terms.\n", stdout);
  fflush(stdout);
}

// Returns 0 when the versions match, 1 when they differ and the driver's record was read, 3 when
// no usable record was obtained and 5 when the path does not open. For 3 and 5 the summary holds
// only zeros and the placeholder version text.
int uwyc_get_driver_info_by_path(const char *path, uwyc_driver_summary *summary) {
  if (summary) {
    memset(summary, 0, sizeof *summary);
    snprintf(summary->version_text, sizeof summary->version_text, "%s", UWYC_NO_VERSION_INFO);
  }
  int fd = qor_dev_open(path, O_RDWR);
  if (fd < 0) return 5;
  norwyn_ioctl_driver_info_t info;
  // The zeros matter below: they show whether the handshake got as far as filling the record.
  memset(&info, 0, sizeof info);
  int error = 0;
  bool ok = uwyc_check_api_version(fd, &error, &info);
  qor_dev_close(fd);
  if (error != 0 && error != QOR_ERRNO_API_MISMATCH) return 3;
  // A mismatch in the API step returns before the record is requested, leaving both fields 0, and
  // ends as 3. A mismatch in the release step has the record and goes on to return 1.
  if (error == QOR_ERRNO_API_MISMATCH && info.api_major == 0 && info.release_major == 0) return 3;
  if (summary) {
    summary->passed = ok ? 1 : 0;
    summary->compatible = ok ? 1 : 0;
    summary->release_major = info.release_major;
    summary->release_minor = info.release_minor;
    summary->release_micro = info.release_micro;
    summary->build = info.release_build;
    summary->api_major = info.api_major;
    summary->api_minor = info.api_minor;
    summary->extra[0] = info.reserved12[0];
    summary->extra[1] = info.reserved12[1];
    memcpy(summary->version_text, info.version_text, sizeof summary->version_text);
    // Ends the text even if the driver filled the whole field.
    summary->version_text[sizeof summary->version_text - 1] = '\0';
    summary->details = 1;
  }
  return ok ? 0 : 1;
}

int uwyc_get_driver_info_by_number(unsigned n, uwyc_driver_summary *summary) {
  char path[256];
  uwyc_device_path(n, path, sizeof path);
  return uwyc_get_driver_info_by_path(path, summary);
}

// Returns 0 for a match, 5 without a message when the path does not open, and 255 after printing
// an error.
int uwyc_report_api_mismatch(const char *path, const char *program, uwyc_driver_summary *summary) {
  uwyc_driver_summary local;
  // The messages below read the summary, so a null argument is replaced by a local one.
  if (!summary) summary = &local;
  int r = uwyc_get_driver_info_by_path(path, summary);
  if (r == 0) return 0;
  if (r == 5) return 5;
  if (r == 1 || r == 2) {
    fprintf(stderr, "Error: API version mismatch between %s and the Norwyn driver.\n", program);
    fprintf(stderr, "\t%s: expected v%d.%d, found v%d.%d\n", program, (int)NORWYN_API_VERSION_MAJOR,
            (int)NORWYN_API_VERSION_MINOR, (int)summary->api_major, (int)summary->api_minor);
    if (summary->passed)
      fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%d.%d.%d\n", NORWYN_RELEASE_MAJOR_TEXT,
              NORWYN_RELEASE_MINOR_TEXT, NORWYN_RELEASE_MICRO_TEXT, (int)summary->release_major,
              (int)summary->release_minor, (int)summary->release_micro);
    else
      fprintf(stderr, "\t    Driver: expected v%s.%s.%s, found v%s\n", NORWYN_RELEASE_MAJOR_TEXT,
              NORWYN_RELEASE_MINOR_TEXT, NORWYN_RELEASE_MICRO_TEXT, summary->version_text);
  } else if (summary->details) {
    fprintf(stderr, "Unexpected error while attempting to get driver version information (%d).\n", r);
  } else {
    // A result of 3 ends up here, because details is set only after the checks that return 3.
    fprintf(stderr, "Error: Could not retrieve driver version information.\n");
  }
  return 255;
}

int uwyc_report_api_mismatch_by_number(unsigned n, const char *program, uwyc_driver_summary *summary) {
  char path[256];
  uwyc_device_path(n, path, sizeof path);
  return uwyc_report_api_mismatch(path, program, summary);
}

int uwyc_copy_string(char *target, const char *text, size_t size) {
  size_t n = strlen(text);
  // The terminator needs room too: a text of 4 characters fits a size of 5 but gives 7 for a size
  // of 4. Nothing is written in that case.
  if (n + 1 > size) return 7;
  memcpy(target, text, n + 1);
  return 0;
}

}  // extern "C"
