// Copies of the LEB map on the media; see brellan_lebmap_copy.h.
#include "kernel/brellan/lebmap/brellan_lebmap_copy.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/lebmap/brellan_lebmap.h"
#include "kernel/brellan/lebmap/brellan_lebmap_header.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// Stores v least significant byte first whatever the host byte order, so 0x47215a77 becomes 77 5a
// 21 47; brellan_lebmap_le32 is the inverse.
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

uint32_t brellan_lebmap_le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void brellan_lebmap_build_copy(const brellan_lebmap *m, uint32_t eb, uint32_t day, const uint8_t *image,
                               uint8_t *out) {
  // Only the bytes before the event-log image are cleared, because image may already sit in out at
  // that offset and must survive.
  std::memset(out, 0, BRELLAN_LEBMAP_OFF_MEL);
  put32(out, BRELLAN_LEBMAP_MAGIC_LO);
  put32(out + 4, BRELLAN_LEBMAP_MAGIC_HI);
  put32(out + BRELLAN_LEBMAP_OFF_VERSION, BRELLAN_LEBMAP_VERSION);
  put32(out + BRELLAN_LEBMAP_OFF_PRIMARY, m->copy_eb[0]);
  put32(out + BRELLAN_LEBMAP_OFF_SHADOW, m->copy_eb[1]);
  put32(out + 20, m->chips_per_bank);
  put32(out + 24, m->g.banks);
  put32(out + 28, m->g.planes);
  put32(out + 32, m->g.eb_count);
  put32(out + BRELLAN_LEBMAP_OFF_DAY, day);
  for (uint32_t b = 0; b < BRELLAN_LEBMAP_MAX_BANKS; b++)
    for (uint32_t p = 0; p < 2; p++) {
      // Slots for banks or planes outside the geometry are written as 0, and those indexes never
      // touch the record.
      const uint32_t v = b < m->g.banks && p < m->g.planes ? m->rec[eb][BRELLAN_LEBMAP_W_MASK(b, p)] : 0u;
      put32(out + BRELLAN_LEBMAP_OFF_MASKS + 4 * (2 * b + p), v);
    }
  // image points at the event-log bytes themselves, not at the start of a copy page. memmove keeps
  // the result right when the two ranges overlap.
  if (image != out + BRELLAN_LEBMAP_OFF_MEL)
    std::memmove(out + BRELLAN_LEBMAP_OFF_MEL, image, BRELLAN_LEBMAP_MEL_IMAGE_BYTES);
}

int brellan_lebmap_check_copy(brellan_lebmap *m, uint32_t eb, uint8_t *image) {
  uint8_t *buf = m->page_buf;
  if (buf == nullptr) {
    kqor_err("failed to alloc encoded mac.\n");
    kqor_dump_stack();
    return -ENOMEM;
  }
  // The buffer is marked as lent while the header is read into it. It goes back before rc is
  // tested, so the error return cannot lose it.
  m->page_buf = nullptr;
  int rc = brellan_lebmap_read_eb_header(m, buf, eb);
  m->page_buf = buf;
  if (rc != 0) return rc;
  // Shifting a 32-bit value by 32 is undefined, so 32 pads needs its own case; 4 pads give 0xF.
  const uint32_t all = m->g.pads >= 32 ? 0xFFFFFFFFu : (1u << m->g.pads) - 1u;
  // The base masks start with every pad set because the loop at the end only ANDs bits away.
  for (uint32_t b = 0; b < m->g.banks; b++) m->rec[eb][BRELLAN_LEBMAP_W_BASE(b)] = all;
  if (brellan_lebmap_read_written(m, uint16_t(eb), 0, m->g.chunk_data, image, BRELLAN_LEBMAP_COPY_BYTES) != 0)
    return -EIO;
  if (brellan_lebmap_le32(image) != BRELLAN_LEBMAP_MAGIC_LO || brellan_lebmap_le32(image + 4) != BRELLAN_LEBMAP_MAGIC_HI)
    return -EINVAL;
  struct {
    uint32_t off;
    uint32_t want;
    const char *what;
  } checks[] = {{20, m->chips_per_bank, "chips_per_bank"},
                {24, m->g.banks, "num banks"},
                {28, m->g.planes, "num planes"},
                {32, m->g.eb_count, "num blocks"}};
  for (auto &c : checks) {
    const uint32_t got = brellan_lebmap_le32(image + c.off);
    if (got != c.want) {
      kqor_err("LEB Map has geometry mismatch %s %d != %d\n", c.what, int(got), int(c.want));
      return -EINVAL;
    }
  }
  const uint32_t primary = brellan_lebmap_le32(image + BRELLAN_LEBMAP_OFF_PRIMARY);
  const uint32_t shadow = brellan_lebmap_le32(image + BRELLAN_LEBMAP_OFF_SHADOW);
  // The page must name the EB it was read from, otherwise its masks would be loaded into the wrong
  // record.
  if (eb != primary && eb != shadow) {
    kqor_err("failed to load leb map header in block %u - EB mismatch!\n", eb);
    return -EINVAL;
  }
  // A copy naming an EB outside the map, or both copies on one EB, is not
  // a map this driver wrote.
  if (primary >= m->g.eb_count || shadow >= m->g.eb_count || primary == shadow) {
    kqor_err("failed to load leb map header in block %u - EB mismatch!\n", eb);
    return -EINVAL;
  }
  uint32_t *r = m->rec[eb];
  for (uint32_t b = 0; b < m->g.banks; b++) {
    for (uint32_t p = 0; p < m->g.planes; p++) {
      const uint32_t v = brellan_lebmap_le32(image + BRELLAN_LEBMAP_OFF_MASKS + 4 * (2 * b + p)) & all;
      r[BRELLAN_LEBMAP_W_MASK(b, p)] = v;
      // A pad stays in the base mask only if it is good in every plane: with 4 pads, plane masks
      // 0xF and 0xD leave 0xD. The layout is computed once all of the bank's planes are in.
      r[BRELLAN_LEBMAP_W_BASE(b)] &= v;
    }
    brellan_lebmap_compute_bank_layout(m, b, eb, r);
  }
  return 0;
}

brellan_lebmap_choice brellan_lebmap_choose_copy(const bool in_use[2], const int count[2]) {
  brellan_lebmap_choice c{};
  int eff[2];
  // An unused copy and any negative count both become -1, so different error codes compare alike.
  // A count of 0 stays usable and beats an unreadable copy.
  for (int i = 0; i < 2; i++) eff[i] = in_use[i] && count[i] >= 0 ? count[i] : -1;
  if (eff[0] < 0 && eff[1] < 0) {
    c.error = -EIO;
    return c;
  }
  if (eff[0] == eff[1]) {
    c.selected = 0;
    c.readable[0] = c.readable[1] = true;
    return c;
  }
  // Unequal counts select the longer stream and leave the other copy not readable. Counts {5, 7}
  // select copy 1, and {3, -1} select copy 0, both with differ set.
  c.selected = eff[1] > eff[0] ? 1 : 0;
  c.readable[c.selected] = true;
  c.differ = true;
  return c;
}
