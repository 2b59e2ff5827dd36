/*
 * Reads and writes PCI configuration registers through a control device that is opened for one
 * request and closed again. Both port methods pass a lambda to one shared helper, which owns the
 * device for that time and turns the outcome into an error number.
 */
#include "tools/pci-check/pcicheck_port.h"

#include <errno.h>
#include <string.h>

#include "lib/qor/csr/qor_csr.h"
#include "lib/qor/uwyc_control.h"

namespace rux {

namespace {

// Runs one configuration request on the record's control device.
template <class F>
int with_device(const pcidev_record &record, uint32_t width_code, F request) {
  if (width_code > 2) return EINVAL;
  char path[PCIDEV_NAME_LENGTH + 1];
  // The local copy is one byte longer than the name field, so a name that fills the whole field
  // still ends in a NUL.
  memcpy(path, record.name, PCIDEV_NAME_LENGTH);
  path[PCIDEV_NAME_LENGTH] = '\0';
  uwyc_control_device *dev = uwyc_open_control_device(path, nullptr);
  if (dev == nullptr) return ENODEV;
  // errno is taken before the close, which may change it. A failure that left errno at 0 becomes
  // EIO, so it cannot look like success.
  int rc = request(dev->fd) == 0 ? 0 : (errno != 0 ? errno : EIO);
  uwyc_close_control_device(dev, nullptr);
  return rc;
}

uwyc_pci_address address_of(const pcidev_record &record) {
  return uwyc_pci_address{record.domain, record.bus, record.device, record.function};
}

}  // namespace

int pcicheck_device_port::read(const pcidev_record &record, uint32_t offset, uint32_t width_code,
                               uint32_t *value) {
  return with_device(record, width_code,
                     [&](int fd) {
                       uwyc_pci_address at = address_of(record);
                       return uwyc_pci_config_read_at(&at, offset, width_code, fd, value);
                     });
}

int pcicheck_device_port::write(const pcidev_record &record, uint32_t offset, uint32_t width_code,
                                uint32_t value) {
  return with_device(record, width_code,
                     [&](int fd) {
                       uwyc_pci_address at = address_of(record);
                       return uwyc_pci_config_write_at(&at, value, offset, width_code, fd);
                     });
}

}  // namespace rux
