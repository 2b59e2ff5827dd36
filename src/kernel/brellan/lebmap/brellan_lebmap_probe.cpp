// The media probe; see brellan_lebmap_probe.h.
#include "kernel/brellan/lebmap/brellan_lebmap_probe.h"

#include <cerrno>

#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/media/brellan_mac_hdr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Takes a run of ones up to `to` and clears everything below `from`: bits(2, 4) is 0x1F & ~0x3 =
// 0x1C. A `to` of 31 has its own case because shifting a 32-bit value by 32 is undefined.
uint32_t bits(uint32_t from, uint32_t to) {  // bits from..to inclusive, to < 32
  if (from > to) return 0;
  const uint32_t hi = to >= 31 ? 0xFFFFFFFFu : (1u << (to + 1)) - 1u;
  return hi & ~((1u << from) - 1u);
}

}  // namespace

int brellan_lebmap_check_split(const brellan_lebmap *m, uint32_t first, uint32_t second) {
  const uint32_t p = m->g.pads;
  switch (m->g.split_mode) {
    case 1:
      // With 24 pads the mask covers bits 12..23 (0xFFF000), and one set bit there is enough.
      // Testing p > 0 first keeps p - 1 from wrapping.
      if (p > 0 && (second & bits(p / 2, p - 1))) return 1;
      kqor_info("Detected virtual controller merge in progress, please format channel.\n");
      return 0;
    case 2:
      // With 24 pads, bits 24..29 (0x3F000000) must all be clear. From 30 pads on the range is
      // empty and the check passes.
      if (p <= 29 && (first & bits(p, 29))) {
        kqor_info("Detected virtual controller split in progress, please format channel.\n");
        return 0;
      }
      return 1;
    default:
      return 0;
  }
}

int brellan_probe_media_headers(brellan_lebmap *m) {
  const uint32_t len = m->g.chunk_data;
  auto *buf = static_cast<uint8_t *>(kqor_malloc(len));
  if (buf == nullptr) return -ENOMEM;
  const uint32_t copies = m->g.pads - (m->g.header_pads ? 1u : 0u);
  brellan_mac_geom geom{copies ? copies : 1u, copies ? copies : 1u};
  int good = 0, rc = 0;
  for (uint32_t eb = 0; eb < m->g.eb_count && good < 3; eb++) {
    rc = m->media.read(m->media.ctx, uint16_t(eb), 0, 0, buf, len);
    if (rc == -1024 || rc == -ENOENT) {
      // Clearing rc matters when the loop ends on a skipped EB: media without a single header
      // answers 0, not the last skip's code.
      rc = 0;
      continue;
    }
    if (rc != 0 && rc != -1025) break;
    uint32_t or_mask = 0, and_mask = 0;
    rc = brellan_mac_hdr_read(m->codec, buf, len, &geom, 0, &or_mask, &and_mask);
    if (rc == -ENOENT || rc == -22) {
      // Erased, or no pad gave a header: nothing written by a controller.
      rc = 0;
      continue;
    }
    // The OR mask goes in as `first`, which split mode 2 tests, and the AND mask as `second`,
    // which mode 1 tests.
    if (!brellan_lebmap_check_split(m, or_mask, and_mask)) {
      rc = BRELLAN_PROBE_SPLIT_MISMATCH;
      break;
    }
    good++;
    rc = 0;
  }
  kqor_free(buf, len);
  return rc;
}
