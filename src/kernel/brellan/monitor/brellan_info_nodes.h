// The card's information nodes under "brellan/<device name>" and the PCIe
// status-counter snapshots of the master pipeline.
//
// Nodes (all mode 0444) print live counters on every read: DMA, programs,
// firmware version, bus id, board information, ECC totals and their
// interval, bus enumeration, FPGA upsets, completions for offline CPUs,
// free requests, the memory counters (mem_stats/) and, on a card with a
// power monitor chip, its figures (power_monitor/). Counters the request
// pipeline advances live in `brellan_card_counters`.
#pragma once

#include <cstdint>

struct norwyn_nand_device;
struct kqor_info_data;

#define BRELLAN_PCIE_COUNTERS 13u
#define BRELLAN_PCIE_COUNTER_BASE 0x1410u
#define BRELLAN_PCIE_COUNTER_CONTROL 0x140Cu
#define BRELLAN_PCIE_SAMPLE_US 120000000ull

struct brellan_pcie_snapshot {
  uint64_t time;  // us
  uint32_t counters[BRELLAN_PCIE_COUNTERS];
};

struct brellan_card_counters {
  uint64_t dma[2][2];  // write and read engine: requests, bytes
  uint64_t programs, page_pads, page_pad_bytes;
  uint64_t ecc[6];  // errors, bits corrected, equalization retries and attempts, parity substitutions and attempts
  uint64_t ecc_printed[6];  // the totals the interval node printed last
  uint32_t offline_cpu_completions;
  uint32_t free_requests_min;
  brellan_pcie_snapshot pcie_baseline;
  brellan_pcie_snapshot pcie_slots[3];
  uint32_t pcie_index;
  // Activity (advanced by the request pipeline's issue path) and the
  // values at the last indicator update.
  uint64_t bytes_written, bytes_read, erases;
  uint64_t last_written, last_read, last_erases;
  uint64_t last_activity_time;  // us
  // The soft-ECC correction histogram the ECC decoder keeps: 33 rows of
  // `correction_levels` counters (rows 0-31 by pad, row 32 by event total);
  // null until the decoder runs.
  const uint32_t *correction_histogram;
  uint32_t correction_levels;
};

int brellan_info_nodes_create(norwyn_nand_device *dev);
void brellan_info_nodes_remove(norwyn_nand_device *dev);

void brellan_pcie_counters_init(norwyn_nand_device *dev);
void brellan_pcie_counters_sample(norwyn_nand_device *dev, uint64_t now);
const char *const *brellan_pcie_counter_names(norwyn_nand_device *dev);

// The board_info text (for tests and the dumps).
int brellan_board_info_show(void *dev, uint32_t limit, kqor_info_data *h);
