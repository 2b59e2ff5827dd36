// The ioctl lock test of the device operations (see device_lock_check.h).
#include "lib/rux/handles/device_ops/device_lock_check.h"

#include <errno.h>

#include "lib/qor/uwyc_ioctl.h"

namespace rux {

// Opens the card just long enough to ask the driver who holds its ioctl lock; EBUSY alone counts
// as held, and errno is saved before close() can change it.
qor_error_code_t device_lock_refusal(hvl_handle *device, qor_error_t *err) {
  if (device == nullptr || device->open(nullptr) != 0) return 0;
  int fd = -1;
  uint32_t holder = 0;
  int rc = 0, e = 0;
  if (device->get_fd(&fd) == 0) {
    rc = uwyc_ioctl_lock_test(fd, &holder);
    e = errno;
  }
  device->close(nullptr);
  if (rc == 0 || e != EBUSY) return 0;
  return qor_error_format(QOR_ERR_DEVICE_LOCKED_BY_PID, 0, err, (int)holder, (int)device->number());
}

}  // namespace rux
