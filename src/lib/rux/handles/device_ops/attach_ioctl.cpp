// The attach and detach request wrappers (see attach_ioctl.h).
#include "lib/rux/handles/device_ops/attach_ioctl.h"

#include <errno.h>

#include "abi/control/control.h"
#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"

namespace {

// Shared path of the attach, detach and readiness wrappers. The argument goes by address, so an
// answer the driver writes lands in the caller's word.
int issue_word(int fd, uint32_t code, uint32_t *word) {
  errno = 0;
  return uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, code, word));
}

}  // namespace

extern "C" {

int uwyc_attach(int fd, uint32_t flags) { return issue_word(fd, NORWYN_IOCTL_ATTACH, &flags); }
int uwyc_attach_plain(int fd) { return uwyc_attach(fd, 0); }
int uwyc_attach_flagged(int fd) { return uwyc_attach(fd, UWYC_ATTACH_ONLINE_UNITS); }

int uwyc_detach(int fd) {
  uint32_t word = 0;
  return issue_word(fd, NORWYN_IOCTL_DETACH, &word);
}

int uwyc_detach_ready(int fd, uint8_t *ready) {
  uint32_t word = 0;
  int rc = issue_word(fd, NORWYN_IOCTL_DETACH_READY, &word);
  // Higher bits are dropped: a word of 0x101 gives 1, and 0x100 gives 0.
  if (rc == 0 && ready) *ready = (uint8_t)(word & 0xFFu);
  return rc;
}
}
