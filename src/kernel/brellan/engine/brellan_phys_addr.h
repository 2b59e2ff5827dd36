// Physical media addresses: where on the NAND a read starts.
//
// A physical address names {EB, page, byte offset in the page counting the
// ECC check bytes}: NAND offset in bits 0-31, EB in bits 32-47, page in
// bits 48-63. The read issue path sets a read's `report_addr` in this form;
// its readers go through these helpers.
#pragma once

#include <cstdint>

static inline uint64_t brellan_phys_addr(uint16_t eb, uint16_t page, uint32_t nand_offset) {
  return (uint64_t(page) << 48) | (uint64_t(eb) << 32) | nand_offset;
}
static inline uint16_t brellan_phys_eb(uint64_t a) { return uint16_t(a >> 32); }
static inline uint16_t brellan_phys_page(uint64_t a) { return uint16_t(a >> 48); }
static inline uint32_t brellan_phys_offset(uint64_t a) { return uint32_t(a); }

