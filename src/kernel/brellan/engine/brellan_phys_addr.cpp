// Physical media addresses; see brellan_phys_addr.h.
#include "kernel/brellan/engine/brellan_phys_addr.h"

#include "kernel/brellan/engine/brellan_engine.h"

// Moves an address forward inside one EB, using each page's own NAND size, and writes the position
// reached back to `addr` on failure too.
int brellan_phys_advance(brellan_req_engine *e, uint64_t *addr, uint64_t nand_bytes, uint32_t chunk_data,
                         uint32_t chunk_nand) {
  const uint16_t eb = brellan_phys_eb(*addr);
  uint32_t page = brellan_phys_page(*addr);
  uint64_t in_page = brellan_phys_offset(*addr);
  const uint32_t capacity = brellan_media_eb_capacity(e, eb);
  int rc = 0;
  for (;;) {
    const uint32_t len = brellan_media_page_len(e, eb, uint16_t(page));
    if (len == 0 || chunk_data == 0 || brellan_media_page_start(e, eb, uint16_t(page)) >= capacity) {
      rc = -22;
      break;
    }
    // With `len` 16384 and chunks of 4096 data and 4200 NAND bytes, size is 16800. Reaching
    // exactly 16800 moves on to offset 0 of the next page.
    const uint64_t size = uint64_t(len / chunk_data) * chunk_nand;
    if (in_page + nand_bytes < size) {
      in_page += nand_bytes;
      break;
    }
    nand_bytes -= size > in_page ? size - in_page : 0;
    in_page = 0;
    if (page == 0xFFFF) {
      rc = -22;
      break;
    }
    page++;
  }
  *addr = brellan_phys_addr(eb, uint16_t(page), uint32_t(in_page));
  return rc;
}
