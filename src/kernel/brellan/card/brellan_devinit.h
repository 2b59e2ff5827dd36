// Device initialisation of one pipeline, minimal mode and the firmware
// window this driver supports.
//
// brellan_nand_device_init turns a zeroed device whose windows, PCI device
// and names the pipeline attach has set into a device: list entry, master
// chain, locks, firmware revision, limits, peripheral keys, the board
// identity, the power situation, the firmware check, and last the pipeline
// init. Nothing here fails the device: each problem ORs its reason word
// into the device's minimal-mode flags with its message (reasons below),
// and a device in minimal mode still gets its control device. The answer
// is 0 or the non-negative result of the pipeline init, never negative.
//
// Firmware window: revision (CSR 0xD0 rules) at least 109322 with bits
// 30-31 clear, version (CSR 0x1208, 10-bit major.minor.micro) from 7.1.13
// up to 7.1.1023.
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct brellan_csr_windows;
struct norwyn_nand_device;

#define BRELLAN_REG_CONTROLLER_REVISION 0xD0u
#define BRELLAN_REG_FEATURES 0x1204u
#define BRELLAN_REVISION_OFFSET_MARK 105900u
#define BRELLAN_MIN_REVISION 109322u
#define BRELLAN_MIN_FW_VERSION 0x70040Du
#define BRELLAN_MAX_FW_VERSION 0x7007FFu
#define BRELLAN_DEFAULT_SLOT_POWER_MW 24750

// Reason words (flags | bit 0) with their messages.
#define BRELLAN_REASON_SMP 0x101u
#define BRELLAN_REASON_MID 0x201u
#define BRELLAN_REASON_POWER 0x9u
#define BRELLAN_REASON_FIRMWARE 0x3u
#define BRELLAN_REASON_FORCED 0x11u
#define BRELLAN_REASON_DUAL_PLANE 0x5u
#define BRELLAN_REASON_NAND 0x401u
#define BRELLAN_REASON_HW_FAILURE 0x1001u
#define BRELLAN_REASON_CHANNEL 0x2001u

int brellan_nand_device_init(norwyn_nand_device *dev, uint32_t card_number, uint32_t pipeline_index,
                             norwyn_nand_device *master);
// The firmware revision: CSR 0xD0 105900 means CSR 0x120C + 100000,
// 0xCAFECAFE means CSR 0x120C, anything else is the revision itself.
uint32_t brellan_firmware_revision(const brellan_csr_windows *win);
// 0 accepted, -1 refused (with the reason's message).
int brellan_check_firmware_version(brellan_pipeline *pl);
void brellan_print_smp_versions(brellan_pipeline *pl);

// Scans an external_power_override list ("serial" or "serial:watts",
// comma-separated) for `serial` (exact length): 1 when an element names
// it, with *limit_mw = watts x 1000 - 250 when it gives non-zero watts
// (else untouched); 0 when none does.
int brellan_external_power_match(const char *list, const char *serial, uint32_t *limit_mw);

// Loads the board identity from every identity PROM location (the
// identity layer's loader; tests may put another in place).
extern int (*brellan_identity_load)(brellan_pipeline *pl, norwyn_nand_device *dev);
// Board microcontroller waits in its boot loader (0x88 silent, 0x8A answers).
extern bool (*brellan_smp_boot_mode)(norwyn_nand_device *dev);
// Board peripherals: power-monitor presence and external power of kinds 2
// and 3 (PCIe switch register 0x63C bit 2); tests may put others in place.
extern bool (*brellan_power_monitor_present)(norwyn_nand_device *dev);
extern bool (*brellan_switch_external_power)(norwyn_nand_device *dev);
