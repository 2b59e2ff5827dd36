// The driver's PCI driver; see kqor_pci_driver.h.
#include "kernel/port/kqor_pci_driver.h"

#include "abi/pci/ids.h"
#include "kernel/port/kqor_log.h"

// Describes the driver to the platform's PCI core: the match table is generated by expanding the
// device list once per card, and the driver table joins it to the probe, remove, shutdown and
// error callbacks. Registration hands over the address of that constant table, and unregistration
// names the driver by the same address.
const kqor_pci_device_id brellan_ids[BRELLAN_PCI_ID_COUNT] = {
#define KQOR_PCI_CARD(device) {KQOR_PCI_VENDOR_ID, (device), KQOR_PCI_ANY_ID, KQOR_PCI_ANY_ID},
#include "abi/pci/card_devices.def"
    {0, 0, 0, 0},
};

// The state is only logged; the answer is the same for each value.
int brellan_pci_error_detected(kqor_pci_dev *dev, int state) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCI Error detected: %d\n", kqor_pci_name(dev), state);
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

int brellan_pci_link_reset(kqor_pci_dev *dev) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCIe link reset\n", kqor_pci_name(dev));
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

int brellan_pci_slot_reset(kqor_pci_dev *dev) {
  kqor_print(KQOR_ERR_PREFIX "%s brellan: PCI slot reset\n", kqor_pci_name(dev));
  return KQOR_PCI_ERS_RESULT_DISCONNECT;
}

void brellan_pci_on_shutdown(kqor_pci_dev *dev) { norwyn_do_shutdown(); }

const kqor_pci_error_handlers brellan_pci_error_handlers = {
    brellan_pci_error_detected,
    brellan_pci_link_reset,
    brellan_pci_slot_reset,
};

// Initialised by position, so the entries must keep the field order of kqor_pci_driver.
const kqor_pci_driver brellan_pci_driver = {
    "brellan", brellan_ids, brellan_pci_probe, brellan_pci_remove, brellan_pci_on_shutdown,
    &brellan_pci_error_handlers,
};

int kqor_pci_register_driver(void) { return kqor_pci_register(&brellan_pci_driver); }

void kqor_pci_unregister_driver(void) { kqor_pci_unregister(&brellan_pci_driver); }
