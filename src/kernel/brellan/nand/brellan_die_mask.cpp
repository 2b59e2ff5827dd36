/*
 * Routes NAND failure masks to whatever issued the failing command, and works out register values
 * for plane reads and flushes. The masks share one numbering: bit = (bank * planes + plane) *
 * total_pads + pad. A failure record is decoded to a bank and sequence number, offered to the
 * matching request and, if there is none, to the flush records. The parameter functions are
 * separate from that path, but read the same per-EB record to spread a transfer over planes and
 * pads.
 */
#include "kernel/brellan/nand/brellan_die_mask.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_queue.h"
#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// A plane count of 0 counts as 1, and the cap keeps loops over this count inside the fixed-size
// mask.
uint32_t die_bits(const brellan_nand *ch) {
  uint32_t n = ch->banks * (ch->planes ? ch->planes : 1u) * ch->total_pads;
  return n < BRELLAN_NAND_MASK_BITS ? n : BRELLAN_NAND_MASK_BITS;
}

const uint32_t *lebmap(brellan_nand *ch, uint16_t eb) { return ch->ops.lebmap ? ch->ops.lebmap(ch->ops.ctx, eb) : nullptr; }

uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

}  // namespace

void brellan_nand_emit(brellan_nand *ch, uint32_t bank, uint32_t reg, uint32_t value) {
  if (ch->e) brellan_engine_cmd_write(ch->e, value, ch->ctrl_bar_offset + reg);
  // The bound protects the table index only; the register write above does not depend on it.
  if (bank < BRELLAN_MAX_BANKS) ch->bank[bank].pending++;
}

// Edits the caller's mask in place and returns true when no failure is left. With 25 pads,
// disabled pad 3 clears bits 3, 28, 53 and so on, one per bank and plane.
bool brellan_mask_drop_padmask(brellan_nand *ch, uint8_t *mask) {
  uint8_t off[BRELLAN_NAND_MASK_BYTES];
  brellan_get_pad_disable_mask(ch, off);
  const uint32_t rows = ch->banks * (ch->planes ? ch->planes : 1u);
  for (uint32_t d = 0; d < ch->total_pads; d++) {
    if (!brellan_mask_test(off, d)) continue;
    for (uint32_t r = 0; r < rows; r++) {
      const uint32_t bit = r * ch->total_pads + d;
      if (bit < BRELLAN_NAND_MASK_BITS) brellan_mask_clear(mask, bit);
    }
  }
  return brellan_mask_empty(mask);
}

// Without a record for the EB the mask stays as it was. With 25 pads and 2 planes, bit 80 is row
// 3, pad 5, which is bank 1, plane 1; it survives only if that plane's valid word has bit 5 set.
bool brellan_mask_drop_invalid_pads(brellan_nand *ch, uint16_t eb, uint8_t *mask) {
  const uint32_t *rec = lebmap(ch, eb);
  if (rec && ch->total_pads) {
    const uint32_t planes = ch->planes ? ch->planes : 1u;
    for (uint32_t i = 0; i < die_bits(ch); i++) {
      if (!brellan_mask_test(mask, i)) continue;
      const uint32_t row = i / ch->total_pads, d = i % ch->total_pads;
      const uint32_t b = row / planes, p = row % planes;
      if (b >= BRELLAN_MAX_BANKS || p > 1 || !(rec[BRELLAN_LEBMAP_VALID(b, p)] >> d & 1u)) brellan_mask_clear(mask, i);
    }
  }
  return brellan_mask_empty(mask);
}

bool brellan_header_pad_failures(brellan_nand *ch, const uint8_t *mask, uint8_t *out) {
  std::memset(out, 0, BRELLAN_NAND_MASK_BYTES);
  // Pad 24 is the one after the 24 data pads, so the check applies only to this layout. The output
  // is already zeroed when other layouts leave here.
  if (!ch->fw_kind2 || ch->data_pads != 24 || ch->parity_pads != 1) return false;
  const uint32_t rows = ch->banks * (ch->planes ? ch->planes : 1u);
  bool any = false;
  for (uint32_t r = 0; r < rows; r++) {
    const uint32_t bit = r * ch->total_pads + 24;
    if (bit < BRELLAN_NAND_MASK_BITS && brellan_mask_test(mask, bit)) {
      brellan_mask_set(out, bit);
      any = true;
    }
  }
  return any;
}

// The EB flag is set before the channel flag, so code woken by the channel flag can already find
// which EB failed.
int brellan_eb_mark_failed(brellan_nand *ch, uint16_t eb) {
  uint32_t *f = ch->ops.eb_flags ? ch->ops.eb_flags(ch->ops.ctx, eb) : nullptr;
  if (f) __atomic_fetch_or(f, BRELLAN_EB_FLAG_FAILURES, __ATOMIC_SEQ_CST);
  if (ch->flags) __atomic_fetch_or(ch->flags, BRELLAN_PF_EB_FAILURES, __ATOMIC_SEQ_CST);
  return ch->ops.kick_worker ? ch->ops.kick_worker(ch->ops.ctx) : 0;
}

// Returns 1 on every path, meaning the failure has found its owner. For programs, erases and
// appends that holds even when filtering empties the mask, and the request is then not failed.
int brellan_request_nand_failure(brellan_nand *ch, uint8_t *mask, brellan_request *r) {
  const uint16_t eb = brellan_addr_eb(r->addr);
  if (r->type == BRELLAN_REQ_PAGE_PROGRAM || r->type == BRELLAN_REQ_ERASE || r->type == BRELLAN_REQ_APPEND) {
    if (brellan_mask_drop_padmask(ch, mask)) return 1;
    if (brellan_mask_drop_invalid_pads(ch, eb, mask)) return 1;
  }
  // The flag tells whether fail_mask holds earlier failures to merge with; the first failure
  // overwrites it and sets the status.
  if (r->flags & REQ_FAILED) {
    for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BYTES; i++) r->fail_mask[i] |= mask[i];
  } else {
    r->flags |= REQ_FAILED;
    std::memcpy(r->fail_mask, mask, BRELLAN_NAND_MASK_BYTES);
    r->status = BRELLAN_EIO;
  }
  uint8_t header[BRELLAN_NAND_MASK_BYTES];
  if (!brellan_header_pad_failures(ch, mask, header)) return 1;
  uint8_t *status = ch->ops.eb_die_status ? ch->ops.eb_die_status(ch->ops.ctx, eb) : nullptr;
  uint32_t *failed = ch->ops.eb_failed_dies ? ch->ops.eb_failed_dies(ch->ops.ctx, eb) : nullptr;
  const uint32_t planes = ch->planes ? ch->planes : 1u;
  norwyn_spin_lock_irqsave(&ch->ecc_count_lock);
  for (uint32_t i = 0; i < die_bits(ch); i++) {
    if (!brellan_mask_test(header, i)) continue;
    // The status is only ever raised, and the failed bit is set on that change alone. Bit 40 lands
    // in word 1, bit 8.
    if (status && status[i] < BRELLAN_DIE_FAILED) {
      status[i] = BRELLAN_DIE_FAILED;
      if (failed) failed[i / 32] |= 1u << (i % 32);
    }
    const uint32_t b = i / ch->total_pads / planes, d = i % ch->total_pads;
    // The counter stops at 255 instead of wrapping to 0.
    if (b < BRELLAN_MAX_BANKS && d < BRELLAN_NAND_PROBE_PADS && ch->pad_failures[b][d] != 255) ch->pad_failures[b][d]++;
  }
  norwyn_spin_unlock_irqrestore(&ch->ecc_count_lock);
  brellan_eb_mark_failed(ch, eb);
  return 1;
}

int brellan_request_tag_nand_failure(brellan_nand *ch, uint32_t bank, uint32_t seq, uint8_t *mask) {
  if (!ch->e) return 0;
  brellan_request *r = brellan_find_cmd_request(ch->e, bank, seq & 0xFFFFFFu);
  if (!r) return 0;
  return brellan_request_nand_failure(ch, mask, r);
}

// The low byte selects the bank, starting at 16: record 0x0510 is bank 0, sequence 5. Other kinds
// return 0, as does a failure that nobody claims.
int brellan_nand_command_failure(brellan_nand *ch, uint32_t record, uint32_t first_word, uint8_t *mask) {
  const uint32_t kind = record & 0xFFu;
  if (kind < 16u || kind >= 16u + BRELLAN_MAX_BANKS) return 0;
  const uint32_t bank = kind - 16u, seq = (record >> 8) & 0x3FFFFFu;
  if (brellan_request_tag_nand_failure(ch, bank, seq, mask)) return 1;
  // The mask is still unfiltered here, because the request lookup returns 0 only before touching
  // it.
  return brellan_flush_record_failure(ch, uint16_t(first_word & 0xFFFFu), seq, mask);
}

int brellan_flush_record_failure(brellan_nand *ch, uint16_t eb, uint32_t tag, uint8_t *mask) {
  if (brellan_mask_drop_padmask(ch, mask)) return 1;
  if (!ch->e) return 0;
  brellan_req_engine *e = ch->e;
  int found = 0;
  norwyn_spin_lock_irqsave(&e->flush_lock);
  // Walks the ring from the oldest record through the open one; the exit test follows the
  // comparison so that the open record is checked too.
  for (uint32_t i = e->flush_done;; i = (i + 1) % BRELLAN_FLUSH_RECORDS) {
    brellan_flush_record *rec = &e->flush[i];
    if (rec->eb == eb && ((rec->cmd_seq ^ tag) & 0xFFFFFFu) == 0) {
      found = 1;
      // The record lookup runs with flush_lock held, so the lebmap callback must not take that
      // lock. A match counts as found even if no valid pad remains.
      if (!brellan_mask_drop_invalid_pads(ch, eb, mask)) {
        if (!rec->has_failures) {
          rec->has_failures = 1;
          std::memcpy(rec->fail_mask, mask, BRELLAN_NAND_MASK_BYTES);
        } else {
          for (uint32_t k = 0; k < BRELLAN_NAND_MASK_BYTES; k++) rec->fail_mask[k] |= mask[k];
        }
      }
      break;
    }
    if (i == e->flush_open) break;
  }
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  return found;
}

// Here o is a byte offset across the planes of the page, in plane order. Planes the transfer does
// not reach keep length and offset 0.
int brellan_mp_rw_params(brellan_nand *ch, uint16_t eb, uint32_t page, uint32_t o, uint32_t nand_bytes,
                         uint32_t lengths[2], uint32_t offsets[2], bool report) {
  lengths[0] = lengths[1] = offsets[0] = offsets[1] = 0;
  if (ch->banks == 0 || ch->banks > BRELLAN_MAX_BANKS) return -22;
  const uint32_t b = ch->banks ? page % ch->banks : 0;
  const uint32_t *rec = lebmap(ch, eb);
  const uint32_t m = rec ? rec[BRELLAN_LEBMAP_DATA_PADS(b)] : 0;
  const uint32_t n = uint32_t(__builtin_popcount(m));
  const uint32_t g = ch->iface[2] ? ch->iface[2] : 1u;
  const uint32_t k = ch->layout_width, u = ch->pads_per_module ? ch->pads_per_module : 8u, q = ch->bus_hold;
  // A missing record also gives a pad count of 0, so this check guards both the divisions by n and
  // the later uses of rec.
  if (n == 0) {
    kqor_err("%s: EB %u bank %u has no data pads\n", ch->name, unsigned(eb), unsigned(b));
    return -22;
  }
  const uint32_t planes = ch->planes ? ch->planes : 1u;
  uint32_t remaining = nand_bytes;
  for (uint32_t p = 0; p < planes && p < 2; p++) {
    const uint32_t s = rec[BRELLAN_LEBMAP_PLANE_BYTES(b, p)];
    if (remaining && s > o) {
      const uint32_t x = remaining < s - o ? remaining : s - o;
      const uint32_t qo = o / n, r = o % n;
      // Each pad starts on a multiple of g, and e is the excess to skip. With n = 24, g = 8 and o
      // = 1000: qo = 41, r = 16, a = 40, e = 40; for x = 4096, c is 173, rounded up to 176 per pad
      // below.
      const uint32_t a = qo - qo % g;
      const uint32_t e = (qo % g) * n + r;
      uint32_t c = ceil_div(x + e, n);
      if ((ch->iface[0] == 1 || ch->iface[0] == 2) && q) {
        const uint32_t rem = c % q;
        // With q = 64, c = 133 leaves 5 and grows to 148, which leaves 20.
        if (rem >= 1 && rem <= 19) c += 20 - rem;
      }
      const uint32_t lp = k * g * ceil_div(c, g);
      uint32_t flags = e % 128;
      if (report) {
        // Only the plane that finishes the transfer advances the sequence, so a transfer split
        // over two planes uses one number.
        if (x == remaining) {
          flags |= BRELLAN_MP_REPORT_LAST;
          if (ch->e) ch->e->hw.rber_seq = (ch->e->hw.rber_seq + 1) & 0xFFFFFFu;
        } else {
          flags |= BRELLAN_MP_REPORT;
        }
      }
      brellan_nand_emit(ch, b, BRELLAN_REG_MP_READ_LEN, ((lp / u) << 16) | (x / 8));
      brellan_nand_emit(ch, b, BRELLAN_REG_MP_READ_PADS, m);
      brellan_nand_emit(ch, b, BRELLAN_REG_MP_READ_FLAGS, flags);
      lengths[p] = lp;
      offsets[p] = a * ch->data_pads;
      remaining -= x;
    }
    // A plane that lies wholly before the offset is subtracted; once data has been taken, the next
    // plane starts at 0.
    o = o > s ? o - s : 0;
  }
  return 0;
}

int brellan_mp_flush_params(brellan_nand *ch, uint16_t eb, uint32_t page, uint32_t lengths[2]) {
  lengths[0] = lengths[1] = 0;
  if (ch->banks == 0 || ch->banks > BRELLAN_MAX_BANKS) return -22;
  const uint32_t b = ch->banks ? page % ch->banks : 0;
  const uint32_t *rec = lebmap(ch, eb);
  const uint32_t m = rec ? rec[BRELLAN_LEBMAP_DATA_PADS(b)] : 0;
  const uint32_t n = uint32_t(__builtin_popcount(m));
  if (n == 0) {
    kqor_err("%s: EB %u bank %u has no data pads\n", ch->name, unsigned(eb), unsigned(b));
    return -22;
  }
  const uint32_t g = ch->iface[2] ? ch->iface[2] : 1u;
  const uint32_t u = ch->pads_per_module ? ch->pads_per_module : 8u;
  const uint32_t planes = ch->planes ? ch->planes : 1u;
  for (uint32_t p = 0; p < planes && p < 2; p++) {
    const uint32_t s = rec[BRELLAN_LEBMAP_PLANE_BYTES(b, p)];
    // Flushes cover whole planes. With s = 16384, n = 24 and g = 8, each pad needs 683 bytes,
    // rounded up to 688, then multiplied by layout_width.
    const uint32_t lp = ch->layout_width * g * ceil_div(ceil_div(s, n), g);
    brellan_nand_emit(ch, b, BRELLAN_REG_MP_FLUSH_LEN, ((lp / u) << 16) | (s / 8));
    brellan_nand_emit(ch, b, BRELLAN_REG_MP_FLUSH_PADS, m);
    brellan_nand_emit(ch, b, BRELLAN_REG_MP_FLUSH_HEADER, rec[BRELLAN_LEBMAP_HEADER_PAD(b)]);
    lengths[p] = lp;
  }
  return 0;
}
