// The driver's PCI driver: match table, registration and error handlers.
//
// brellan_pci_driver ("brellan") binds every function listed in brellan_ids:
// the maker's vendor id with the device ids of abi/pci/card_devices.def, any
// subsystem. kqor_pci_register_driver() registers it; the platform probes
// every matching card during the call (brellan_pci_probe, card management)
// and the call answers 1 on success or the platform's negative error.
// kqor_pci_unregister_driver() has the platform call brellan_pci_remove for
// every bound card. The error handlers log and answer 4 (disconnect): the
// driver never tries to recover a card after a PCI error. Shutdown calls
// norwyn_do_shutdown.
//
// kqor_pci_register() registers any driver table of this form (up to four
// at a time): tests and tools use it with their own probe and remove.
#pragma once

#include <cstdint>

#include "abi/pci/ids.h"
#include "kernel/port/kqor_pci.h"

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
#define BRELLAN_PCI_ID_COUNT (KQOR_PCI_CARD_DEVICE_COUNT + 1)  // the cards and the end entry

extern const kqor_pci_device_id brellan_ids[BRELLAN_PCI_ID_COUNT];
extern const kqor_pci_error_handlers brellan_pci_error_handlers;
extern const kqor_pci_driver brellan_pci_driver;

int kqor_pci_register_driver(void);
void kqor_pci_unregister_driver(void);

// 1, or a negative errno (-EBUSY: registered already or no free slot).
int kqor_pci_register(const kqor_pci_driver *drv);
void kqor_pci_unregister(const kqor_pci_driver *drv);

int brellan_pci_error_detected(kqor_pci_dev *dev, int state);
int brellan_pci_link_reset(kqor_pci_dev *dev);
int brellan_pci_slot_reset(kqor_pci_dev *dev);
void brellan_pci_on_shutdown(kqor_pci_dev *dev);

// Provided by card management and the control device layer.
int brellan_pci_probe(kqor_pci_dev *dev);
void brellan_pci_remove(kqor_pci_dev *dev);
int norwyn_do_shutdown(void);
