// Registration of PCI driver tables with the platform.
//
// A kqor_pci_driver names its match table and the calls the platform makes
// for each bound function: probe, remove, shutdown and the PCI error
// handlers. kqor_pci_register() registers such a table (up to four at a
// time); the platform probes every matching function during the call, which
// answers 1 on success or a negative errno (-EBUSY: this table is registered
// already or no slot is free). kqor_pci_unregister() has the platform call
// remove for every function the table bound, then forgets the table.
//
// The porting layer never names a probe of its own: the module's PCI driver
// (port/module) and tests hand in their tables.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

struct kqor_pci_device_id {
  uint32_t vendor, device, subvendor, subdevice;  // KQOR_PCI_ANY_ID matches all
};

struct kqor_pci_error_handlers {
  int (*error_detected)(kqor_pci_dev *dev, int state);
  int (*link_reset)(kqor_pci_dev *dev);
  int (*slot_reset)(kqor_pci_dev *dev);
};

struct kqor_pci_driver {
  const char *name;
  const kqor_pci_device_id *id_table;  // ends with an all-zero entry
  int (*probe)(kqor_pci_dev *dev);
  void (*remove)(kqor_pci_dev *dev);
  void (*shutdown)(kqor_pci_dev *dev);
  const kqor_pci_error_handlers *err_handler;
};

#define KQOR_PCI_ERS_RESULT_DISCONNECT 4

// The error handlers of the driver's table: each logs the event on the
// device ("<name> brellan: ...") and answers disconnect; the driver never
// tries to recover a card after a PCI error.
extern const kqor_pci_error_handlers brellan_pci_error_handlers;
int brellan_pci_error_detected(kqor_pci_dev *dev, int state);
int brellan_pci_link_reset(kqor_pci_dev *dev);
int brellan_pci_slot_reset(kqor_pci_dev *dev);

int kqor_pci_register(const kqor_pci_driver *drv);
void kqor_pci_unregister(const kqor_pci_driver *drv);
