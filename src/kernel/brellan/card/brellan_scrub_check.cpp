// The per-chip media checks of the format's scrub; see brellan_scrub_check.h.
#include "kernel/brellan/card/brellan_scrub_check.h"

#include <cerrno>
#include <cstring>

#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/ecc/brellan_ecc_die.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/engine/brellan_request.h"
#include "kernel/brellan/engine/brellan_request_flags.h"
#include "kernel/brellan/engine/brellan_sync_ops.h"
#include "kernel/log/object/qor_log_channel.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Tests an erase block for the format's scrub by reading pages, comparing them with the expected
// bytes and charging wrong bits to chips. brellan_scrub_check picks one of three checks by mode,
// and each clears `failed` before setting one bit per bad chip. Page p belongs to bank p % banks,
// which lets the probe read one page per bank and the other two skip banks without a suspect. Chip
// faults are reported in the mask; a non-zero answer stands for an error that was not charged to
// chips. The program check overwrites the EB and erases it at the end.
constexpr uint32_t kChips = BRELLAN_SCRUB_MASK_BYTES * 8;

void set_bit(uint8_t *m, uint32_t c) {
  if (c < kChips) m[c / 8] = uint8_t(m[c / 8] | (1u << (c % 8)));
}

void or_mask(uint8_t *to, const uint8_t *from) {
  for (uint32_t i = 0; i < BRELLAN_SCRUB_MASK_BYTES; i++) to[i] = uint8_t(to[i] | from[i]);
}

bool mask_empty(const uint8_t *m) {
  for (uint32_t i = 0; i < BRELLAN_SCRUB_MASK_BYTES; i++)
    if (m[i]) return false;
  return true;
}

// At least 1, because the result is used as a divisor for page numbers.
uint32_t banks_of(brellan_pipeline *pl) { return pl->reqs.geo.banks ? pl->reqs.geo.banks : 1; }
uint32_t chips_per_bank(brellan_pipeline *pl) {
  return (pl->nand.planes ? pl->nand.planes : 1) * pl->nand.total_pads;
}

// The die layout the host decoder charges corrections by: one byte per
// data pad in a row, the header pad after the data pads.
void die_layout(brellan_pipeline *pl, brellan_ecc_layout *l) {
  const brellan_nand *ch = &pl->nand;
  std::memset(l, 0, sizeof *l);
  l->banks = ch->banks;
  l->planes = 1;
  l->pads = ch->total_pads;
  l->plane_bytes = ch->row_raw;
  l->chunk_data_bytes = ch->chunk_data;
  l->chunk_bytes = ch->chunk_bytes;
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. With 24 data pads the
  // mask is 0xFFFFFF and the header pad is number 24.
  const uint32_t data = ch->data_pads >= 32 ? 0xFFFFFFFFu : (1u << ch->data_pads) - 1;
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    l->data_pads[b] = data;
    l->header_pad[b] = ch->data_pads;
  }
}

// Banks holding a chip of `suspect`.
uint32_t suspect_banks(brellan_pipeline *pl, const uint8_t *suspect) {
  const uint32_t per = chips_per_bank(pl);
  uint32_t banks = 0;
  if (per == 0) return 0;
  for (uint32_t c = 0; c < kChips; c++)
    if (suspect[c / 8] & (1u << (c % 8))) banks |= 1u << ((c / per) & 31);
  return banks;
}

uint32_t xorshift(uint32_t *s) {
  // Zero is replaced because xorshift would stay at zero for ever.
  uint32_t x = *s ? *s : 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return *s = x;
}

// The bytes depend only on seed and page, so the verify pass can rebuild the pattern instead of
// storing it. Each word is written low byte first, and a length of 6 takes just two bytes of the
// second word.
void fill_pattern(uint8_t *buf, uint32_t len, uint32_t seed, uint32_t page) {
  uint32_t s = seed ^ (page * 0x85EBCA6Bu) ^ 0xC2B2AE35u;
  for (uint32_t i = 0; i < len; i += 4) {
    const uint32_t v = xorshift(&s);
    for (uint32_t k = 0; k < 4 && i + k < len; k++) buf[i + k] = uint8_t(v >> (8 * k));
  }
}

// One page read whatever the decoder made of it: 0, or an error that
// gave no bytes.
int read_page(brellan_pipeline *pl, uint16_t eb, uint16_t page, uint8_t *buf, uint32_t len) {
  // The buffer is reused from page to page; clearing it keeps bytes of an earlier page from being
  // judged as this one's.
  std::memset(buf, 0, len);
  const int rc = brellan_read_sync(&pl->reqs, brellan_addr_make(eb, brellan_media_page_start(&pl->reqs, eb, page)),
                                   buf, len, REQ_NO_RETRY | REQ_NO_RETRY_MSG);
  return rc == BRELLAN_ERETRY || rc == BRELLAN_EECC_HDR_OK ? 0 : rc;
}

// Charges the bits of `got` that differ from `want` (null: erased, all
// ones) to their chips; chips above the limit go into `failed`.
void judge_page(brellan_pipeline *pl, const brellan_ecc_layout *lay, uint16_t page, const uint8_t *got,
                const uint8_t *want, uint32_t len, uint8_t *failed) {
  uint16_t counts[kChips] = {};
  const uint32_t bank = page % banks_of(pl);
  const uint32_t cd = lay->chunk_data_bytes ? lay->chunk_data_bytes : len;
  for (uint32_t i = 0; i < len; i++) {
    const uint8_t diff = uint8_t(got[i] ^ (want ? want[i] : 0xFF));
    if (diff == 0) continue;
    brellan_ecc_place_of at;
    // Turns a data offset into a raw row offset by adding the extra bytes of the chunks before it.
    // With 512 data bytes in a chunk of 528, byte 1000 is byte 488 of chunk 1 and maps to 528 +
    // 488 = 1016. A byte that cannot be placed is charged to no chip.
    if (brellan_ecc_place(lay, bank, (i / cd) * lay->chunk_bytes + i % cd, BRELLAN_ECC_NO_PAD, &at) != 0) continue;
    if (at.die < kChips) counts[at.die] = uint16_t(counts[at.die] + __builtin_popcount(diff));
  }
  for (uint32_t c = 0; c < kChips; c++)
    if (counts[c] > BRELLAN_SCRUB_CHIP_BIT_LIMIT) set_bit(failed, c);
}

// A buffer that only grows and is freed on scope exit. Its contents do not survive growth, since
// the old block is freed before the new one is requested. `n` must stay the allocated size,
// because kqor_free takes it; after a failed allocation it is 0 and `p` is null. Do not copy it,
// or the block would be freed twice.
struct page_buf {
  uint8_t *p = nullptr;
  uint32_t n = 0;
  bool fit(uint32_t len) {
    if (len <= n) return true;
    if (p) kqor_free(p, n);
    p = static_cast<uint8_t *>(kqor_malloc(len));
    n = p ? len : 0;
    return p != nullptr;
  }
  ~page_buf() {
    if (p) kqor_free(p, n);
  }
};

// Also refuses a geometry without pads, so the checks can rely on a non-zero chip count per bank.
bool eb_ok(brellan_pipeline *pl, uint16_t eb) { return eb < pl->reqs.geo.eb_count && chips_per_bank(pl) != 0; }

}  // namespace

int brellan_scrub_probe(brellan_pipeline *pl, uint16_t eb, uint8_t *failed) {
  std::memset(failed, 0, BRELLAN_SCRUB_MASK_BYTES);
  if (!eb_ok(pl, eb)) return -EINVAL;
  const uint32_t per = chips_per_bank(pl);
  brellan_ecc_layout lay;
  die_layout(pl, &lay);
  page_buf buf;
  // `b` serves as page and as bank number, since the first pages of the EB fall into successive
  // banks.
  for (uint32_t b = 0; b < banks_of(pl) && b < pl->reqs.geo.pages_per_eb; b++) {
    const uint32_t len = brellan_media_page_len(&pl->reqs, eb, uint16_t(b));
    if (len == 0) return -EINVAL;
    if (!buf.fit(len)) return -ENOMEM;
    const int rc = brellan_read_sync(&pl->reqs, brellan_addr_make(eb, brellan_media_page_start(&pl->reqs, eb, uint16_t(b))),
                                     buf.p, len, REQ_NO_RETRY | REQ_NO_RETRY_MSG);
    if (rc == 0 || rc == BRELLAN_EECC_HDR_OK) {
      // A page that reads, but not erased on some chip: those chips.
      judge_page(pl, &lay, uint16_t(b), buf.p, nullptr, len, failed);
      continue;
    }
    // These codes say nothing about the media, so they end the probe instead of blaming chips.
    if (rc == -ENOMEM || rc == -EINVAL || rc == -EFAULT) return rc;
    // An unreadable page gives no bytes to judge, so its whole bank is charged: with 20 chips per
    // bank, a failure on page 1 sets chips 20 to 39.
    for (uint32_t c = 0; c < per; c++) set_bit(failed, b * per + c);
  }
  return 0;
}

int brellan_scrub_blank(brellan_pipeline *pl, uint16_t eb, const uint8_t *suspect, uint8_t *failed) {
  std::memset(failed, 0, BRELLAN_SCRUB_MASK_BYTES);
  if (!eb_ok(pl, eb)) return -EINVAL;
  const uint32_t banks = suspect_banks(pl, suspect);
  brellan_ecc_layout lay;
  die_layout(pl, &lay);
  page_buf buf;
  for (uint32_t p = 0; p < pl->reqs.geo.pages_per_eb; p++) {
    // Pages of banks without a suspect are skipped; with an empty suspect mask nothing is read and
    // the answer is 0.
    if (!(banks & (1u << (p % banks_of(pl))))) continue;
    const uint32_t len = brellan_media_page_len(&pl->reqs, eb, uint16_t(p));
    if (len == 0) return -EINVAL;
    if (!buf.fit(len)) return -ENOMEM;
    const int rc = read_page(pl, eb, uint16_t(p), buf.p, len);
    if (rc != 0) return rc;
    judge_page(pl, &lay, uint16_t(p), buf.p, nullptr, len, failed);
  }
  return 0;
}

int brellan_scrub_program(brellan_pipeline *pl, uint16_t eb, const uint8_t *suspect, uint32_t seed,
                          uint8_t *failed) {
  std::memset(failed, 0, BRELLAN_SCRUB_MASK_BYTES);
  if (!eb_ok(pl, eb)) return -EINVAL;
  const uint32_t banks = suspect_banks(pl, suspect);
  brellan_ecc_layout lay;
  die_layout(pl, &lay);
  page_buf buf, want;
  uint8_t mask[BRELLAN_SCRUB_MASK_BYTES];
  int rc = 0;
  // Errors leave this loop and the next through `rc` rather than a return, so that the erase at
  // the end still runs.
  for (uint32_t p = 0; p < pl->reqs.geo.pages_per_eb && rc == 0; p++) {
    if (!(banks & (1u << (p % banks_of(pl))))) continue;
    const uint32_t len = brellan_media_page_len(&pl->reqs, eb, uint16_t(p));
    if (len == 0) {
      rc = -EINVAL;
      break;
    }
    if (!want.fit(len)) {
      rc = -ENOMEM;
      break;
    }
    fill_pattern(want.p, len, seed, p);
    const int w = brellan_sync_page_program(
        &pl->reqs, brellan_addr_make(eb, brellan_media_page_start(&pl->reqs, eb, uint16_t(p))), want.p, len, mask);
    // A failure that names chips is a finding and the loop goes on. One with an empty mask cannot
    // be charged to a chip and becomes the answer.
    if (w != 0 && mask_empty(mask)) rc = w;
    or_mask(failed, mask);
  }
  // Reading starts after the last page has been programmed, so damage done to a page by later
  // programs is seen too.
  for (uint32_t p = 0; p < pl->reqs.geo.pages_per_eb && rc == 0; p++) {
    if (!(banks & (1u << (p % banks_of(pl))))) continue;
    const uint32_t len = brellan_media_page_len(&pl->reqs, eb, uint16_t(p));
    if (!buf.fit(len) || !want.fit(len)) {
      rc = -ENOMEM;
      break;
    }
    fill_pattern(want.p, len, seed, p);
    rc = read_page(pl, eb, uint16_t(p), buf.p, len);
    if (rc == 0) judge_page(pl, &lay, uint16_t(p), buf.p, want.p, len, failed);
  }
  // The EB is erased again whatever the test found: it goes back to the
  // free list or the LEB map retires chips of it, never holding the pattern.
  const int e = brellan_sync_erase_block(&pl->reqs, eb, mask, 0);
  or_mask(failed, mask);
  // An earlier error is kept in preference to the erase's, and an erase failure that names chips
  // is reported through the mask alone.
  if (rc == 0 && e != 0 && mask_empty(mask)) rc = e;
  return rc;
}

int brellan_scrub_check(brellan_pipeline *pl, uint16_t eb, int mode, const uint8_t *suspect, uint8_t *failed) {
  static uint32_t counter;
  switch (mode) {
    case QOR_SCRUB_PROBE:
      return brellan_scrub_probe(pl, eb, failed);
    case QOR_SCRUB_BLANK:
      return brellan_scrub_blank(pl, eb, suspect, failed);
    case QOR_SCRUB_PROGRAM: {
      // The counter, shared by all callers and raised atomically, varies the seed between checks
      // that start within the same second.
      const uint32_t seed = uint32_t(kqor_get_seconds()) * 2654435761u ^
                            __atomic_add_fetch(&counter, 1u, __ATOMIC_RELAXED) * 40503u ^ eb;
      return brellan_scrub_program(pl, eb, suspect, seed, failed);
    }
    default:
      // Cleared for an unknown mode as well, so the caller does not read stale bits.
      std::memset(failed, 0, BRELLAN_SCRUB_MASK_BYTES);
      return -EINVAL;
  }
}
