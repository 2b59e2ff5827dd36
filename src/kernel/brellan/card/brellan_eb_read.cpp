// Byte-range reads of an erase block; see brellan_eb_read.h.
#include "kernel/brellan/card/brellan_eb_read.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/port/shim/kqor_mem.h"

// Walks the block's pages in order, using up the offset on pages that lie before the range, then
// reads whole pages into one scratch buffer and copies out slices until nothing is left to read.
int brellan_eb_read(brellan_pipeline *pl, uint16_t eb, uint32_t off, void *buf, uint32_t len) {
  brellan_req_engine *e = &pl->reqs;
  auto *out = static_cast<uint8_t *>(buf);
  uint8_t *page = nullptr;
  uint32_t page_bytes = 0;
  int rc = 0;
  for (uint32_t p = 0; len > 0 && p < e->geo.pages_per_eb; p++) {
    const uint32_t plen = brellan_media_page_len(e, eb, uint16_t(p));
    if (plen == 0) {
      rc = -EINVAL;
      break;
    }
    if (off >= plen) {
      off -= plen;
      continue;
    }
    // The buffer is replaced only when a longer page comes along.
    if (plen > page_bytes) {
      if (page) kqor_free(page, page_bytes);
      page = static_cast<uint8_t *>(kqor_malloc(plen));
      page_bytes = page ? plen : 0;
      if (!page) return -ENOMEM;
    }
    rc = brellan_read_sync_written(e, brellan_addr_make(eb, brellan_media_page_start(e, eb, uint16_t(p))), page, plen,
                                   0);
    if (rc != 0 && rc != BRELLAN_EECC_HDR_OK) break;
    rc = 0;
    // With 4096-byte pages, offset 5000 and length 4000, page 1 gives 3192 bytes from 904 and page
    // 2 the remaining 808.
    const uint32_t n = plen - off < len ? plen - off : len;
    std::memcpy(out, page + off, n);
    out += n;
    len -= n;
    off = 0;
  }
  if (page) kqor_free(page, page_bytes);
  if (rc == 0 && len != 0) rc = -EINVAL;
  return rc;
}
