// A PCI function as the bus checker describes it, and the identity query
// of a card behind a control device.
//
// pcidev_record holds the function's address, its identities, the control
// device through which it is reached and its configuration image (4,096
// bytes as read, updated by whoever writes the function). The register
// access for a PCI function (csr_init_by_pcidev, qor_csr.h) takes it.
#pragma once

#include <stdint.h>

#include "abi/control/control.h"

extern "C" {

#define PCIDEV_NAME_LENGTH 32
#define PCIDEV_CONFIG_BYTES 4096

typedef struct pcidev_record {
  uint32_t flags; /* working flag of a walk over the records */
  uint16_t domain;
  uint8_t bus, device, function;
  uint8_t reserved9;
  uint16_t control_number; /* N of /dev/wyc<N>, used when name is empty */
  uint32_t index;
  uint16_t vendor_id, device_id, subsystem_vendor_id, subsystem_id;
  char name[PCIDEV_NAME_LENGTH]; /* control device path, or a PCI address */
  uint8_t config[PCIDEV_CONFIG_BYTES];
} pcidev_record;

// GET_PCI_INFO of the card behind `fd`: 0, or -1 with errno (one of the
// plain request wrappers generated from uwyc_plain.def).
int uwyc_get_pci_info(int fd, norwyn_ioctl_pci_info_t *info);
}
