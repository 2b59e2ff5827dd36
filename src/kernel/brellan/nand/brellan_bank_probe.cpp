/*
 * Finds out which NAND banks and pads respond, and converts between pad masks and the pad-disable
 * register. The probe makes three passes over the banks: the first resets each bank through the
 * engine's command ring and collects raw status and ID bytes in direct mode, the second turns
 * those bytes into per-bank and channel-wide masks, and the third picks canonical pads. The third
 * pass cannot be folded into the second, because its search bound is the highest answering pad
 * across all completed banks. Results go into the caller's probe record, while the channel's
 * disabled-chip mask is shared with the reset step.
 */
#include "kernel/brellan/nand/brellan_bank_probe.h"

#include "kernel/port/util/kqor_string.h"
#include <cstring>

#include "kernel/brellan/nand/brellan_direct.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

void service(brellan_nand *ch) {
  if (ch->ops.service) ch->ops.service(ch->ops.ctx);
}

uint32_t completed(brellan_nand *ch, uint32_t bank) {
  return ch->ops.bank_completed ? ch->ops.bank_completed(ch->ops.ctx, bank) : 0u;
}

// Queues a bank reset and waits for its completion; true when it came.
bool reset_bank(brellan_nand *ch, uint32_t b) {
  if (!ch->e) return false;
  brellan_req_engine *e = ch->e;
  // The issue lock keeps the chip mask, the reset command, the sequence step and the doorbell
  // together. Another command slipping in between would make `issued` name the wrong ring entry.
  norwyn_spin_lock(&e->issue_lock);
  brellan_engine_cmd_write(e, 0xFFFFFFFFu, ch->ctrl_bar_offset + BRELLAN_REG_CHIP_MASK1);
  brellan_engine_cmd_write(e, (b << 28) | BRELLAN_CMD_BANK_RESET, ch->ctrl_bar_offset + BRELLAN_REG_BANK_CMD);
  // Sequence numbers are 24 bits wide, so 0xFFFFFF is followed by 0; compare them with
  // brellan_seq_reached rather than with a plain `>=`.
  e->hw.cmd_seq[b] = (e->hw.cmd_seq[b] + 1u) & 0xFFFFFFu;
  const uint32_t issued = e->hw.cmd_seq[b];
  ch->bank[b].last_reported = issued;
  brellan_engine_doorbell(e);
  norwyn_spin_unlock(&e->issue_lock);
  ch->bank[b].last_kind = BRELLAN_NAND_LAST_NONE;
  kqor_msleep(1);
  service(ch);
  for (uint32_t i = 0; i <= BRELLAN_PROBE_POLLS; i++) {
    if (brellan_seq_reached(completed(ch, b), issued)) return true;
    // The last pass checks for completion but does not wait again, so 1,100 delays go with 1,101
    // checks.
    if (i == BRELLAN_PROBE_POLLS) break;
    kqor_udelay(10);
    // The busy wait may not take time where the card runs beside the
    // driver: every 100 polls sleep the 1 ms they stand for, so the reset
    // gets its 11 ms however fast the polls are.
    if (i % 100 == 99) kqor_msleep(1);
    service(ch);
  }
  // The card's command engine may take the doorbell up late when it shares
  // the host's processors with the driver. A bank that answers within the
  // grace is found; one that never answers costs the grace once.
  for (uint32_t ms = 0; ms < BRELLAN_PROBE_GRACE_MS; ms++) {
    kqor_msleep(1);
    service(ch);
    if (brellan_seq_reached(completed(ch, b), issued)) return true;
  }
  return false;
}

// Bytes 0x00 and 0xFF do not count as an answer; one other value among the ID bytes is enough.
bool answers(const brellan_probe_bank &bk, uint32_t pad) {
  for (uint32_t r = 0; r < BRELLAN_NAND_ID_BYTES; r++)
    if (bk.id[r][pad] != 0x00 && bk.id[r][pad] != 0xFF) return true;
  return false;
}

bool same5(const brellan_probe_bank &bk, uint32_t a, uint32_t b) {
  for (uint32_t r = 0; r < 5; r++)
    if (bk.id[r][a] != bk.id[r][b]) return false;
  return true;
}

// A position rather than a count: 0b0101 gives 3 although two bits are set. Zero is handled apart
// because __builtin_clz is undefined for it.
uint32_t highest_bit_plus_one(uint32_t v) { return v ? 32u - uint32_t(__builtin_clz(v)) : 0u; }

// A zero group size falls back to 4, which also keeps the division by this value in
// brellan_set_pad_disable_mask defined.
uint32_t pads_per_bit(const brellan_nand *ch) {
  uint32_t n = ch->pad_disable_layout & 0xFFu;
  return n ? n : 4u;
}

}  // namespace

int32_t brellan_probe_canonical(const brellan_bank_probe *probe, uint32_t b, uint32_t h) {
  const brellan_probe_bank &bk = probe->bank[b];
  if (h < 5) return -1;
  uint32_t matches = 0;
  for (uint32_t c = 0; c + 5 <= h; c++) {
    if (!((bk.enabled & bk.answering) >> c & 1u)) continue;
    for (uint32_t d = c + 1; d < h; d++)
      if (((bk.enabled & bk.answering) >> d & 1u) && same5(bk, c, d)) matches++;
    if (matches > 3) return int32_t(c);
  }
  return -1;
}

void brellan_probe_banks(brellan_nand *ch, brellan_bank_probe *probe) {
  std::memset(probe, 0, sizeof *probe);
  std::memset(ch->disabled_chip_mask, 0, sizeof ch->disabled_chip_mask);
  uint32_t banks = ch->banks_probed < BRELLAN_MAX_BANKS ? ch->banks_probed : BRELLAN_MAX_BANKS;
  uint32_t pads = ch->total_pads < BRELLAN_NAND_PROBE_PADS ? ch->total_pads : BRELLAN_NAND_PROBE_PADS;
  probe->banks_to_probe = banks;
  probe->pads = pads;
  const uint32_t planes = ch->planes ? ch->planes : 1u;

  for (uint32_t b = 0; b < banks; b++) {
    brellan_probe_bank &bk = probe->bank[b];
    bk.canonical = -1;
    // The reset may take 2.2 ms in bus clock cycles.
    const uint32_t saved = brellan_nand_read(ch, BRELLAN_REG_CMD_TIMEOUT_READ);
    // Rounds up so the timeout is not shorter than 2.2 ms: 33,333,333 Hz gives 73,333.3 cycles,
    // stored as 73,334. The product needs 64 bits.
    const uint64_t cycles = (uint64_t(ch->nand_clock_hz) * 2200000ull + 999999999ull) / 1000000000ull;
    brellan_nand_write(ch, BRELLAN_REG_CMD_TIMEOUT_READ, uint32_t(cycles));
    const bool done = reset_bank(ch, b);
    // Restored before the outcome is examined, so a bank that timed out does not leave the long
    // timeout in place.
    brellan_nand_write(ch, BRELLAN_REG_CMD_TIMEOUT_READ, saved);
    if (!done) {
      probe->timed_out |= 1u << b;
      continue;
    }
    // The mask was cleared on entry, so a bit found set here was set while resets were being run;
    // such a pad counts as not enabled.
    for (uint32_t p = 0; p < pads; p++)
      if (!brellan_mask_test(ch->disabled_chip_mask, (planes * b) * ch->total_pads + p)) bk.enabled |= 1u << p;
    // A bank with no enabled pad is left out of `completed`, which keeps the later passes from
    // using its empty ID bytes.
    if (!bk.enabled) continue;
    probe->completed |= 1u << b;
    brellan_nand_direct_mode(ch, true);
    // Direct-mode calls take the bank as b + 1, unlike the ring command, which takes b.
    brellan_nand_direct_cmd(ch, b + 1, BRELLAN_NAND_CMD_STATUS);
    kqor_msleep(10);
    brellan_nand_direct_read(ch, b + 1);
    for (uint32_t p = 0; p < pads; p++) bk.status[p] = brellan_nand_direct_byte(ch, p);
    brellan_nand_direct_mode(ch, false);
    brellan_nand_direct_mode(ch, true);
    brellan_nand_direct_cmd(ch, b + 1, BRELLAN_NAND_CMD_READ_ID);
    brellan_nand_direct_addr(ch, b + 1, 0x00);
    kqor_msleep(10);
    for (uint32_t r = 0; r < BRELLAN_NAND_ID_BYTES; r++) {
      // One read strobes the whole bank and yields the same ID byte position for every pad, hence
      // bytes outside and pads inside.
      brellan_nand_direct_read(ch, b + 1);
      for (uint32_t p = 0; p < pads; p++) bk.id[r][p] = brellan_nand_direct_byte(ch, p);
    }
    brellan_nand_direct_mode(ch, false);
  }

  for (uint32_t b = 0; b < banks; b++) {
    brellan_probe_bank &bk = probe->bank[b];
    if (!(probe->completed >> b & 1u)) continue;
    for (uint32_t p = 0; p < pads; p++) {
      if (answers(bk, p)) bk.answering |= 1u << p;
      if (bk.status[p] == 0x60 || bk.status[p] == 0x40) bk.write_protected |= 1u << p;
    }
    probe->enabled |= bk.enabled;
    probe->answering |= bk.answering;
    probe->write_protected |= bk.write_protected;
  }
  // Both results include gaps: banks 0 and 2 completing gives banks_found = 3. Bring-up compares
  // this with the number of set bits to detect a hole.
  probe->banks_found = highest_bit_plus_one(probe->completed);
  probe->pads_found = highest_bit_plus_one(probe->enabled);

  const uint32_t h = highest_bit_plus_one(probe->answering);
  for (uint32_t b = 0; b < banks; b++) {
    brellan_probe_bank &bk = probe->bank[b];
    if (!(probe->completed >> b & 1u)) continue;
    bk.canonical = brellan_probe_canonical(probe, b, h);
    if (bk.canonical < 0) continue;
    for (uint32_t p = 0; p < h; p++)
      if (same5(bk, uint32_t(bk.canonical), p)) bk.canonical_mask |= 1u << p;
    probe->canonical |= bk.canonical_mask;
  }
  for (uint32_t b = 0; b < banks; b++)
    if (!(probe->timed_out >> b & 1u) && !probe->bank[b].enabled)
      kqor_info("%s: Physical bank %u absent: reset failed.\n", ch->name, b);
}

void brellan_get_pad_disable_mask(brellan_nand *ch, uint8_t mask[BRELLAN_NAND_MASK_BYTES]) {
  std::memset(mask, 0, BRELLAN_NAND_MASK_BYTES);
  const uint32_t v = brellan_nand_read(ch, BRELLAN_REG_PAD_DISABLE);
  if (v == 0xFFFFFFFFu) return;
  const uint32_t n = pads_per_bit(ch);
  // With 4 pads per bit, a clear bit 2 marks pads 8 to 11, cut off at the channel's pad count.
  for (uint32_t k = 0; k < 32; k++) {
    if (v >> k & 1u) continue;
    for (uint32_t p = k * n; p < k * n + n && p < ch->total_pads && p < BRELLAN_NAND_MASK_BITS; p++)
      brellan_mask_set(mask, p);
  }
}

uint32_t brellan_set_pad_disable_mask(brellan_nand *ch, const uint8_t mask[BRELLAN_NAND_MASK_BYTES], char *text) {
  const uint32_t n = pads_per_bit(ch);
  const uint32_t shift = (ch->pad_disable_layout >> 8) & 0xFu;
  uint32_t v = 0xFFFFFFFFu;
  for (uint32_t p = 0; p < ch->total_pads && p < BRELLAN_NAND_MASK_BITS; p++)
    if (brellan_mask_test(mask, p)) v &= ~(1u << (p / n));
  v |= v << shift;
  brellan_nand_write(ch, BRELLAN_REG_PAD_DISABLE, v);

  // The text and the answer come from the register, not from the request, because one pad switches
  // off its whole group. With 4 pads per bit and no mirror shift, asking for pad 5 alone reports
  // "4-7" and answers 8.
  uint8_t now[BRELLAN_NAND_MASK_BYTES];
  brellan_get_pad_disable_mask(ch, now);
  size_t used = 0;
  if (text) text[0] = 0;
  uint32_t next = 0;
  for (uint32_t i = 0; i < BRELLAN_NAND_MASK_BITS;) {
    if (!brellan_mask_test(now, i)) {
      i++;
      continue;
    }
    uint32_t j = i;
    while (j + 1 < BRELLAN_NAND_MASK_BITS && brellan_mask_test(now, j + 1)) j++;
    if (text && used < BRELLAN_PAD_TEXT_BYTES) {
      int w = j > i ? kqor_snprintf(text + used, BRELLAN_PAD_TEXT_BYTES - used, "%s%u-%u", used ? "," : "", i, j)
                    : kqor_snprintf(text + used, BRELLAN_PAD_TEXT_BYTES - used, "%s%u", used ? "," : "", i);
      // `next` then still points past the last range that fitted. With a null `text` this limit
      // does not apply.
      if (w < 0 || size_t(w) >= BRELLAN_PAD_TEXT_BYTES - used) break;  // the text is full
      used += size_t(w);
    }
    next = j + 1;
    i = j + 1;
  }
  return next;
}
