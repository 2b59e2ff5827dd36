// Control-device handle and the driver version handshake.
//
// Every open of a control device /dev/wyc<N> (resolved under the system
// root) runs the handshake: the driver must answer API version 63.5 and
// release 3.2.11, otherwise the open fails with reason 1029
// (QOR_ERRNO_API_MISMATCH). Every request of the wrappers passes through
// uwyc_ioctl_checked: a request the driver does not know (ENOTTY) re-runs the
// handshake once, so a driver of another version shows up as 1029; when the
// re-check finds no mismatch the request's error stays ENOTTY. The re-check is
// one level deep per thread. Enumerations try device numbers 0 to 254.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "abi/control/control.h"

extern "C" {

#define UWYC_DEVICE_PREFIX "/dev/wyc"
#define UWYC_DEVICE_MAX 255 /* numbers 0..254 */
#define UWYC_RELEASE_MAJOR 3u
#define UWYC_RELEASE_MINOR 2u
#define UWYC_RELEASE_MICRO 11u
#define UWYC_BUILD 1581u
#define UWYC_NO_VERSION_INFO "No version info provided"

typedef struct uwyc_control_device {
  int32_t refcount; /* channel objects that borrow this handle */
  int32_t fd;
} uwyc_control_device;

typedef struct uwyc_driver_summary {
  uint8_t passed;
  uint8_t compatible;
  uint8_t details;
  uint8_t reserved[5];
  uint32_t release_major, release_minor, release_micro, build;
  uint32_t api_major, api_minor;
  uint32_t extra[2];
  char version_text[1024];
} uwyc_driver_summary;

uwyc_control_device *uwyc_open_control_device(const char *path, int *reason);
uwyc_control_device *uwyc_open_control_device_path(const char *path);
uwyc_control_device *uwyc_open_control_device_by_number(unsigned n, int *reason);
uwyc_control_device *uwyc_open_control_device_errno(unsigned n);
int uwyc_close_control_device(uwyc_control_device *dev, int *error);
int uwyc_close_control_device_errno(uwyc_control_device *dev);

// "/dev/wyc<N>" (N taken as a 16-bit number) into a buffer of 256 bytes.
void uwyc_device_path(unsigned n, char *buffer, size_t size);

bool uwyc_check_api_version(int fd, int *error, norwyn_ioctl_driver_info_t *info);
int uwyc_ioctl_checked(int fd, int result);

// 0 same kind, 1 other kind, 2 error (expected kind must be 2 or 3).
int uwyc_check_device_kind(const char *path, uint32_t expected_kind);

typedef enum uwyc_probe_result {
  UWYC_DRIVER_PRESENT = 0,  // a control device opened and passed
  UWYC_DRIVER_MISMATCH = 1, // control devices answer another version
  UWYC_DRIVER_ABSENT = 2,
} uwyc_probe_result;
uwyc_probe_result uwyc_driver_probe(void);
bool uwyc_driver_present(void);

int uwyc_read_driver_version_string(char *buffer, size_t length);
void uwyc_report_driver_mismatch(const char *program);
void qor_print_banner(FILE *stream, const char *program);
void qor_print_legal_notice(void);

int uwyc_get_driver_info_by_path(const char *path, uwyc_driver_summary *summary);
int uwyc_get_driver_info_by_number(unsigned n, uwyc_driver_summary *summary);
int uwyc_report_api_mismatch(const char *path, const char *program, uwyc_driver_summary *summary);
int uwyc_report_api_mismatch_by_number(unsigned n, const char *program, uwyc_driver_summary *summary);

int uwyc_copy_string(char *target, const char *text, size_t size);
}
