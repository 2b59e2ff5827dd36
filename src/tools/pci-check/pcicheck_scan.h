// The bus checker's device table, scan and report walk.
//
// Record 0 is the root record (address 0000:00:00.0, all-zero image);
// records from 1 on are the functions behind the control devices
// /dev/wyc0 .. /dev/wyc255 that exist, at most 2,048 records in all. A
// record is a card when its image has the maker's vendor id, header type 0
// and a device id of 0x2FFF or lower. The report walk prints the root line
// (when some card was found, or with find-all) and then every record in
// increasing order of its address, a repeated address once; cards get
// their firmware revision and the card checks, other records are reported
// only with find-all.
#pragma once

#include <stdint.h>

#include <vector>

#include "lib/qor/pci/qor_pcidev.h"
#include "tools/pci-check/pcicheck_checker.h"

namespace rux {

constexpr size_t kPcicheckMaxRecords = 2048;

bool pcicheck_is_card(const pcidev_record &record);
// Link bandwidth in MB/s from Link Capabilities (needed) or Link Status.
uint32_t pcicheck_link_bandwidth(const pcidev_record &record, bool needed);

struct pcicheck_table {
  std::vector<pcidev_record> records;  // [0] the root record
  uint32_t needed_bandwidth = 0;
  uint32_t card_count = 0;
};

// Fills one record from a control device: 0 or an error number (19 when
// the device does not open).
int pcicheck_read_function(const char *path, uint32_t index, pcidev_record *record);
// Scans the control devices: 0, or the first error (the table then holds
// the root record only, and "Error (%d) getting pci information" is on
// `out`).
int pcicheck_scan(pcicheck_table *table, FILE *out);
// The records of index >= 1 in address order, each address once.
std::vector<size_t> pcicheck_order(const pcicheck_table &table);
// Card count and needed bandwidth of the root over that order.
void pcicheck_sum(pcicheck_table *table);
void pcicheck_walk(pci_checker &checker, pcicheck_table *table);

}  // namespace rux
