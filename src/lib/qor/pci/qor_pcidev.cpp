/*
 * Queries a card's PCI identity through the port layer, zeroing the caller's record and errno
 * before the request.
 */
#include "lib/qor/pci/qor_pcidev.h"

#include <errno.h>
#include <string.h>

#include "lib/qor/qor_port.h"
#include "lib/qor/uwyc_control.h"

extern "C" int uwyc_get_pci_info(int fd, norwyn_ioctl_pci_info_t *info) {
  memset(info, 0, sizeof *info);
  errno = 0;
  return uwyc_ioctl_checked(fd, qor_dev_ioctl(fd, NORWYN_IOCTL_GET_PCI_INFO, info)) == 0 ? 0 : -1;
}
