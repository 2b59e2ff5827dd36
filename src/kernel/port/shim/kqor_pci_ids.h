// PCI identity of the card maker's boards, shared by the driver's match
// table, every place that compares vendor ids (the PCIe error clearing walk,
// the switch port search) and the card model's default profile.
//
// The maker's vendor id is a build setting (one value for every row of the
// match table): define KQOR_PCI_VENDOR_ID to change it. 0x10B5 is the
// vendor of the PCIe switch on the boards. Header only, no platform calls.
#pragma once

#include <cstdint>

#ifndef KQOR_PCI_VENDOR_ID
#define KQOR_PCI_VENDOR_ID 0x7A11
#endif

#define KQOR_PCI_SWITCH_VENDOR_ID 0x10B5

// The device ids of the match table, in table order.
#define KQOR_PCI_CARD_DEVICE_COUNT 9
static constexpr uint16_t kqor_pci_card_device_ids[KQOR_PCI_CARD_DEVICE_COUNT] = {
    0x1000, 0x1001, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x2001};

static inline uint16_t kqor_pci_maker_vendor(void) { return (uint16_t)KQOR_PCI_VENDOR_ID; }
// Nonzero for a vendor whose bridges belong to the board (maker or switch).
static inline int kqor_pci_is_board_vendor(uint32_t vendor) {
  return vendor == (uint32_t)KQOR_PCI_VENDOR_ID || vendor == (uint32_t)KQOR_PCI_SWITCH_VENDOR_ID;
}
