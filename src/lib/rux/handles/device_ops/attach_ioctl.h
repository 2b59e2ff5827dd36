// Wrappers of the attach, detach and detach-readiness control requests.
//
// Each clears errno, issues one request with a 4-byte argument word on the
// control device and passes the result through uwyc_ioctl_checked (so a
// driver of another interface version is reported): 0 on success, else
// non-zero with errno set.
#pragma once

#include <stdint.h>

extern "C" {

// Bit values of the attach flags word.
#define UWYC_ATTACH_ONLINE_UNITS 0x01u
#define UWYC_ATTACH_FORCE_RESCAN 0x04u
#define UWYC_ATTACH_CLEAN_ONLY 0x08u
#define UWYC_ATTACH_INTERNAL_5 0x20u
#define UWYC_ATTACH_INTERNAL_6 0x40u

int uwyc_attach(int fd, uint32_t flags);
int uwyc_attach_plain(int fd);    // flags 0
int uwyc_attach_flagged(int fd);  // flags 1
int uwyc_detach(int fd);
// On success the low byte of the word the driver wrote back goes to
// *ready; on failure *ready is left alone.
int uwyc_detach_ready(int fd, uint8_t *ready);
}
