// The driver's PCI driver; see kqor_pci_driver.h.
#include "kernel/port/module/kqor_pci_driver.h"

#include "abi/pci/ids.h"
#include "kernel/brellan/card/brellan_probe.h"
#include "kernel/core/norwyn_control.h"
#include "kernel/port/shim/kqor_log.h"

// Builds the match table from the shared device list and joins it to card management's callbacks
// in one driver table, whose address both registers and unregisters the driver.
const kqor_pci_device_id brellan_ids[BRELLAN_PCI_ID_COUNT] = {
#define KQOR_PCI_CARD(device) {KQOR_PCI_VENDOR_ID, (device), KQOR_PCI_ANY_ID, KQOR_PCI_ANY_ID},
#include "abi/pci/card_devices.def"
    {0, 0, 0, 0},
};

void brellan_pci_on_shutdown(kqor_pci_dev *dev) { norwyn_do_shutdown(); }

// Initialised by position; the error handlers come from the porting layer.
const kqor_pci_driver brellan_pci_driver = {
    "brellan", brellan_ids, brellan_pci_probe, brellan_pci_remove, brellan_pci_on_shutdown,
    &brellan_pci_error_handlers,
};

int kqor_pci_register_driver(void) { return kqor_pci_register(&brellan_pci_driver); }

void kqor_pci_unregister_driver(void) { kqor_pci_unregister(&brellan_pci_driver); }
