// Physical media addresses: where on the NAND a read starts.
//
// A physical address names {EB, page, byte offset in the page counting the
// ECC check bytes}: NAND offset in bits 0-31, EB in bits 32-47, page in
// bits 48-63. The read issue path sets a read's `report_addr` in this form;
// the host ECC decoder advances it chunk by chunk to the chunk that failed
// and hands it on as `retry_addr`, whose EB and page (bank = page modulo
// the bank count) select the read-retry entry. Every reader of those
// fields goes through these helpers, so the three agree on one form.
#pragma once

#include <cstdint>

struct brellan_req_engine;

static inline uint64_t brellan_phys_addr(uint16_t eb, uint16_t page, uint32_t nand_offset) {
  return (uint64_t(page) << 48) | (uint64_t(eb) << 32) | nand_offset;
}
static inline uint16_t brellan_phys_eb(uint64_t a) { return uint16_t(a >> 32); }
static inline uint16_t brellan_phys_page(uint64_t a) { return uint16_t(a >> 48); }
static inline uint32_t brellan_phys_offset(uint64_t a) { return uint32_t(a); }

// Advances a physical address by `nand_bytes` NAND bytes, page by page
// through the EB's pages (a page holds its logical length in chunks of
// `chunk_data` bytes, each `chunk_nand` bytes on NAND). 0, or -22 when the
// EB's pages end first (*addr then names the page where the walk stopped
// and the offset reached in it).
int brellan_phys_advance(brellan_req_engine *e, uint64_t *addr, uint64_t nand_bytes, uint32_t chunk_data,
                         uint32_t chunk_nand);
