// The driver's PCI driver: match table, registration and error handlers.
//
// brellan_pci_driver ("brellan") binds every function listed in brellan_ids:
// the maker's vendor id with the device ids of abi/pci/card_devices.def,
// any subsystem. kqor_pci_register_driver() registers it; the platform probes
// every matching card during the call (brellan_pci_probe, card management)
// and the call answers 1 on success or the platform's negative error.
// kqor_pci_unregister_driver() has the platform call brellan_pci_remove for
// every bound card. The error handlers are the porting layer's
// (kqor_pci_register.h). Shutdown calls norwyn_do_shutdown.
//
// This file sits above every driver layer: it is the one place that ties the
// porting layer's generic registration to card management's probe.
#pragma once

#include "abi/pci/ids.h"
#include "kernel/port/shim/kqor_pci_register.h"

#define BRELLAN_PCI_ID_COUNT (KQOR_PCI_CARD_DEVICE_COUNT + 1)  // the cards and the end entry

extern const kqor_pci_device_id brellan_ids[BRELLAN_PCI_ID_COUNT];
extern const kqor_pci_driver brellan_pci_driver;

int kqor_pci_register_driver(void);
void kqor_pci_unregister_driver(void);

void brellan_pci_on_shutdown(kqor_pci_dev *dev);
