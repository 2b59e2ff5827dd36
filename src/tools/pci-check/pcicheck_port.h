// Configuration access of the bus checker to the function of one record.
//
// pcicheck_config_port is the seam the checks use: the control-device port
// below for the real tool, an in-memory configuration space for tests.
// Width codes: 0 byte, 1 half word, 2 word. Both calls answer 0 or a
// positive error number.
#pragma once

#include <stdint.h>

#include "lib/qor/pci/qor_pcidev.h"

namespace rux {

class pcicheck_config_port {
 public:
  virtual ~pcicheck_config_port() = default;
  virtual int read(const pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t *value) = 0;
  virtual int write(const pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t value) = 0;
};

// Through the record's control device: every access opens the device by
// path (with the version handshake), issues one configuration request and
// closes it again. A width code other than 0, 1 or 2 answers EINVAL with no
// request, a device that does not open ENODEV, a failed request its errno.
// The requests carry the record's PCI address, although the driver always
// serves the card behind the device.
class pcicheck_device_port : public pcicheck_config_port {
 public:
  int read(const pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t *value) override;
  int write(const pcidev_record &record, uint32_t offset, uint32_t width_code, uint32_t value) override;
};

}  // namespace rux
