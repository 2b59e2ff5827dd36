// PCI probe, card attach, the start-up reset and remove of the PCI driver
// "brellan".
//
// brellan_pci_probe filters the function by the module parameters
// include_devices and exclude_devices (comma-separated PCI names, exact
// matches; exclude wins), enables it, turns on bus mastering, claims its
// BARs as "brellan", sets an all-ones DMA mask and attaches the card with
// the next card number (numbers are never given back). Card attach makes
// the control object, maps the register BAR (5 when it has an address,
// else 0), chooses MSI or legacy interrupts, detects the indirect register
// window, runs the start-up reset and attaches pipeline 0 and, on a card
// of firmware kind 3, the further pipelines the firmware reports, at most
// as many as the control object holds (brellan_attach.h). A failure undoes
// every earlier step. brellan_pci_remove detaches the card, releases the
// BARs and disables the function.
//
// The start-up reset waits while a user-side tool holds the card (register
// 0x1264 non-zero), but never longer than brellan_tool_wait_ms: then the
// attach fails with -EBUSY and says so.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

struct brellan_pci_control;

#define BRELLAN_REG_INTR_LEGACY 0xFCu
#define BRELLAN_REG_RESET 0x84u
#define BRELLAN_REG_POWERCUT 0xC10u
#define BRELLAN_REG_RESET_FLUSH 0xC84u
#define BRELLAN_REG_RESET_STATUS 0xC88u
#define BRELLAN_REG_CAPABILITY 0x1200u
#define BRELLAN_REG_FW_VERSION 0x1208u
#define BRELLAN_REG_FW_REVISION 0x120Cu
#define BRELLAN_REG_PIPELINES 0x1240u
#define BRELLAN_REG_TOOL_BUSY 0x1264u
#define BRELLAN_FW_KIND_SPLIT 3u
#define BRELLAN_PCIE_CAP_ID 0x10u

// Longest wait for a user-side tool to free the card at start-up.
extern uint32_t brellan_tool_wait_ms;

// 1 when `name` is an element of the comma-separated `list` (exact length).
int brellan_device_in_list(const char *list, const char *name);
// 0 to bind the function, -ENODEV to ignore it.
int kqor_ignore_pci_device(kqor_pci_dev *pdev);

int brellan_pci_probe(kqor_pci_dev *pdev);
void brellan_pci_remove(kqor_pci_dev *pdev);
// 0, -ENOMEM, -EBUSY (a tool held the card too long) or -EINVAL.
int brellan_pci_attach(kqor_pci_dev *pdev, uint32_t card_number);
// 0 or -ENOMEM; maps the whole register BAR uncached.
int brellan_map_bar(brellan_pci_control *card);
// 0, or -EBUSY when a tool kept the card longer than the limit.
int brellan_card_reset(brellan_pci_control *card);

// Walks the capability list from 0x34 for the PCI Express capability:
// 0 and its offset, or -ENOTTY after the walk message.
int brellan_pcie_find_capability(kqor_pci_dev *pdev, uint8_t *cap);
// Clears the error bits of the device status (write-1-to-clear).
int brellan_pcie_clear_errors(kqor_pci_dev *pdev);
// The card, then the bridges above it up to the first foreign vendor.
void brellan_pcie_clear_errors_upstream(kqor_pci_dev *pdev);

// 2 without a control object or pipeline-0 device; 1 when the firmware
// generation (bits 20-29 of 0x1208) is below 6; else 0.
int norwyn_fw_gen_too_old(kqor_pci_dev *pdev);
