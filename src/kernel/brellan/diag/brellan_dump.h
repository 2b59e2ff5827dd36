// Diagnostic state dumps of a pipeline, written to the driver log.
//
// A dump only reads: it changes no state of the card and no software
// state. Every line is "<6>qorinf NAME: ..." (NAME "wyc??" for a pipeline
// without a device name); the optional reason line of the full dump is an
// error-level line when the caller marks it as one.
//
// The full dump prints, when the pipeline's registers are accessible
// (brellan_dump_regs_accessible), the firmware version and every register
// of brellan_dump_regs.def with its fields decoded; then, in every case,
// the software status, the PCIe status counters and the non-zero lines of
// the configuration space 0x000-0x17F.
//
// Controller registers are read with the pipeline's read rule (indirect on
// cards that need it); DMA and PCIe interface registers are read directly.
// brellan_dump_state_locked holds the pipeline's dump lock for the whole
// dump, so two dumps of one pipeline never interleave. The all-card
// variants walk the module's device list under its lock.
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct norwyn_nand_device;
struct brellan_request;
struct brellan_cmd_entry;

// Entries kept by the command ring.
#define BRELLAN_DUMP_HCQ_ENTRIES 131072u
// Bytes of the command and completion rings, as printed.
#define BRELLAN_DUMP_RING_BYTES 0x100000u
// Configuration space printed by the full dump.
#define BRELLAN_DUMP_CONFIG_BYTES 0x180u

// What the dump knows of the pipeline's host rings. The command ring and
// both ring addresses come from the ring the pipeline's engine has
// installed (brellan_ring_install); the completion side (next slot, bank
// and packet completion tags, completed RBER reports) from the completion
// ring service running over that ring (brellan_cring_init links it). A
// brellan_dump_ring_state_fn that is set answers everything instead.
// Values nobody answers print as 0.
struct brellan_dump_rings {
  uint64_t cmd_ring_addr;    // bus address of the command ring
  uint64_t cmpl_ring_addr;   // bus address of the completion ring
  uint32_t cmpl_next;        // next completion-ring record to read
  uint32_t rber_completed;   // completed RBER reports
  uint32_t bank_done[8];     // software completion tag of each bank (24 bits)
  uint32_t packet_done;      // software packet completion tag (23 bits)
  const brellan_cmd_entry *cmd_entries;  // the command ring, or null

};
extern void (*brellan_dump_ring_state_fn)(brellan_pipeline *pl, brellan_dump_rings *out);

// True when the pipeline's register windows are mapped.
bool brellan_dump_regs_accessible(const brellan_pipeline *pl);

void brellan_dump_state(brellan_pipeline *pl, bool error, const char *reason);
void brellan_dump_state_locked(brellan_pipeline *pl);
void brellan_dump_all(void);
void brellan_dump_all_software_state(void);
void brellan_dump_software_state(brellan_pipeline *pl);
// The last min(n, 131072) command-ring entries, newest first.
void brellan_dump_hcq(brellan_pipeline *pl, uint32_t n);
void brellan_dump_pcie_link_counters(brellan_pipeline *pl);
void brellan_dump_pci_status_counters(norwyn_nand_device *dev);
// Counters C+0x1410..C+0x1440 in register order, without C+0x1428.
void brellan_read_pci_status_counters(brellan_pipeline *pl, uint32_t out[12]);
void brellan_dump_firmware_version(brellan_pipeline *pl);

// The card layer's channel dump (brellan_channel_dump): the reason as an
// error line, then the PCIe link counters for the control device's
// link-counter request, else the rest of the full dump under the dump lock.
void brellan_dump_channel(brellan_pipeline *pl, const char *reason);
// Makes brellan_dump_channel the card layer's channel dump (module start).
void brellan_dump_install(void);

// Per-bank register printers (raw value v).
void brellan_dump_bank_status(brellan_pipeline *pl, uint32_t bank, uint32_t v);
void brellan_dump_bank_status_st(brellan_pipeline *pl, uint32_t bank, uint32_t v);
void brellan_dump_bank_status_st2(brellan_pipeline *pl, uint32_t bank, uint32_t v);
void brellan_dump_cmd_fifo_status(brellan_pipeline *pl, uint32_t bank, uint32_t v);
