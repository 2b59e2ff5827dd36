/* PCI identity of the card maker's boards, shared by the driver's match
 * table, every place that compares vendor ids (the PCIe error clearing walk,
 * the switch port search), the card model's default profile and the tests.
 *
 * The maker's vendor id is a build setting (one value for every row of the
 * match table): define KQOR_PCI_VENDOR_ID to change it. 0x10B5 is the
 * vendor of the PCIe switch on the boards. The cards' device ids are listed
 * once, in card_devices.def. Plain C; includes only the C standard headers. */
#ifndef ABI_PCI_IDS_H
#define ABI_PCI_IDS_H

#include <stdint.h>

#ifndef KQOR_PCI_VENDOR_ID
#define KQOR_PCI_VENDOR_ID 0x7A11
#endif

#define KQOR_PCI_SWITCH_VENDOR_ID 0x10B5

/* The number of card device ids. */
enum {
#define KQOR_PCI_CARD(device) kqor_pci_card_slot_##device,
#include "abi/pci/card_devices.def"
  KQOR_PCI_CARD_DEVICE_COUNT
};

static inline uint16_t kqor_pci_maker_vendor(void) { return (uint16_t)KQOR_PCI_VENDOR_ID; }
/* Nonzero for a vendor whose bridges belong to the board (maker or switch). */
static inline int kqor_pci_is_board_vendor(uint32_t vendor) {
  return vendor == (uint32_t)KQOR_PCI_VENDOR_ID || vendor == (uint32_t)KQOR_PCI_SWITCH_VENDOR_ID;
}

#endif /* ABI_PCI_IDS_H */
