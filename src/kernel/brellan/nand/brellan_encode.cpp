/*
 * Turns an erase, page read, page program or bank sync into command-ring entries. Parameters are
 * queued first and counted as pending on the bank; a command word then closes the group, and the
 * charge taken just before it moves the pending count to the request or flush record. A read goes
 * from media address to physical page and bank, then through equalization, transfer lengths and
 * the address cycles of the channel's two-plane mode to its command word. The bank's last read,
 * last plane and last reported sequence carry over between calls and decide how much the next read
 * can leave out and whether it reports.
 */
#include "kernel/brellan/nand/brellan_encode.h"

#include <cstring>

#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/brellan/nand/brellan_bank_probe.h"
#include "kernel/brellan/nand/brellan_die_mask.h"
#include "kernel/brellan/nand/brellan_identify.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

// Repeats one byte on all four byte lanes, so that each pad sees the same address cycle: 0x12
// becomes 0x12121212.
constexpr uint32_t lanes(uint32_t byte) { return (byte & 0xFFu) * 0x01010101u; }
constexpr uint32_t all_ones = 0xFFFFFFFFu;
constexpr uint32_t eq_stride = BRELLAN_NAND_EQ_REGS * BRELLAN_NAND_PROBE_PADS;  // bytes per bank

// The encoders return no status, so this hook is how they signal failure; without an engine or a
// hook it does nothing.
void fail_channel(brellan_nand *ch) {
  if (ch->e && ch->e->hooks.fail_channel) ch->e->hooks.fail_channel(ch->e->hooks.ctx, 1);
}

void charge_request(brellan_nand *ch, brellan_request *r, uint32_t res, uint32_t n) {
  if (!r || n == 0) return;
  // The check comes before the addition, yet the excess is still added: with a need of 3, 2 used
  // and 2 more, the overrun is reported and used becomes 4.
  if (r->used[res] + n > r->need[res]) {
    kqor_print(KQOR_ERR_PREFIX "%s: Request %p used too many resources %u+%u of type %s used, %u max\n", ch->name,
               static_cast<void *>(r), r->used[res], n, brellan_res_name(res), r->need[res]);
    fail_channel(ch);
  }
  r->used[res] += n;
}

void charge_record(brellan_nand *ch, brellan_flush_record *rec, uint32_t res, uint32_t n) {
  if (n == 0) return;
  // Here the amount is added first and compared afterwards; the limit is what the record was
  // charged for, and reaching it exactly is allowed.
  rec->used[res] += n;
  if (rec->used[res] > rec->charged[res]) {
    kqor_print(KQOR_ERR_PREFIX "%s: Flush record used too many resources %d of type %s used, %d max\n", ch->name,
               int(rec->used[res]), brellan_res_name(res), int(rec->charged[res]));
    fail_channel(ch);
  }
}

// The bank's command and pending parameters, charged to a request.
void charge_word(brellan_nand *ch, brellan_request *r, uint32_t bank) {
  charge_request(ch, r, BRELLAN_RES_BANK_CMD + bank, 1);
  charge_request(ch, r, BRELLAN_RES_BANK_PARAM + bank, ch->bank[bank].pending);
  // Cleared even without a request, so the next word is charged only for entries queued after this
  // one.
  ch->bank[bank].pending = 0;
}

uint32_t *issued(brellan_nand *ch, uint32_t bank) {
  // Without an engine the sequences live in one static table, shared by all channels in that
  // state.
  static uint32_t none[BRELLAN_MAX_BANKS];
  return ch->e ? &ch->e->hw.cmd_seq[bank] : &none[bank];
}

// Advances the bank's issued sequence for a word that always reports.
uint32_t advance_reported(brellan_nand *ch, uint32_t bank) {
  uint32_t *s = issued(ch, bank);
  *s = (*s + 1u) & 0xFFFFFFu;
  // Storing the new sequence here restarts the gap that later read words measure.
  ch->bank[bank].last_reported = *s;
  return *s;
}

// The report bit of the next read word of a bank, and the advance.
uint32_t advance_read(brellan_nand *ch, uint32_t bank, uint32_t *report) {
  uint32_t *s = issued(ch, bank);
  *s = (*s + 1u) & 0xFFFFFFu;
  *report = 0;
  // The distance is taken modulo 2^24 so it survives the wrap: with a gap of 50, last reported
  // 0xFFFFF0 and new sequence 0x000023 are 51 apart, and the word reports.
  if (((*s - ch->bank[bank].last_reported) & 0xFFFFFFu) > BRELLAN_NAND_REPORT_GAP) {
    *report = BRELLAN_CMD_REPORT;
    ch->bank[bank].last_reported = *s;
  }
  return *s;
}

void word(brellan_nand *ch, uint32_t reg, uint32_t value) {
  if (ch->e) brellan_engine_cmd_write(ch->e, value, ch->ctrl_bar_offset + reg);
}

uint32_t plane_mask(const uint32_t *rec, uint32_t bank, uint32_t plane) {
  // A missing map record yields an empty mask, which selects no pad.
  return rec ? rec[BRELLAN_LEBMAP_VALID(bank, plane)] : 0u;
}

const uint32_t *lebmap(brellan_nand *ch, uint16_t eb) { return ch->ops.lebmap ? ch->ops.lebmap(ch->ops.ctx, eb) : nullptr; }

// As a row mask this keeps just the highest block bit: with 8 page bits and 12 block bits it is 1
// << 19.
uint32_t top_bit(const brellan_nand *ch) { return 1u << (ch->page_bits + ch->block_bits - 1u); }
// The lowest block bit. With two planes and no block remap it is the plane number, since blocks
// are numbered EB x planes + plane.
uint32_t page_bit(const brellan_nand *ch) { return 1u << ch->page_bits; }

// Stands in for a column address of 0, which is also two address cycles.
void zero_cycles(brellan_nand *ch, uint32_t bank) {
  brellan_nand_emit(ch, bank, BRELLAN_REG_BANK_ADDR(bank), 0);
  brellan_nand_emit(ch, bank, BRELLAN_REG_BANK_ADDR(bank), 0);
}

// A read command word: charge, advance, cmd_last.
void read_word(brellan_nand *ch, brellan_request *r, uint32_t bank, uint32_t opcode) {
  // Step 31 means no retry step; a preset step is taken per bank and cut to the word's five bits.
  const uint32_t step = (r && (r->flags & REQ_RETRY_PRESET)) ? (r->retry_step[bank] & 31u) : 31u;
  charge_word(ch, r, bank);
  uint32_t report = 0;
  const uint32_t seq = advance_read(ch, bank, &report);
  if (r) r->cmd_last[bank] = seq;
  word(ch, BRELLAN_REG_BANK_CMD, brellan_read_word(bank, step, report, opcode));
}

// Equalization values of the read: true when entries were queued.
bool equalize(brellan_nand *ch, brellan_request *r, uint16_t eb, uint32_t bank, uint32_t page) {
  uint8_t values[eq_stride];
  // A request's own values apply only to banks marked in eq_banks; for the others the client
  // callback is asked.
  const bool own = r && (r->flags & REQ_OWN_EQ) && (r->eq_banks >> bank & 1u);
  bool have = false;
  if (own) {
    std::memcpy(values, r->eq_values + bank * eq_stride, eq_stride);
    have = true;
  } else if (ch->ops.eq_values) {
    norwyn_spin_lock_irqsave(&ch->eq_lock);
    have = ch->ops.eq_values(ch->ops.ctx, eb, bank, values);
    norwyn_spin_unlock_irqrestore(&ch->eq_lock);
  }
  if (!have) return false;
  // A register count of zero or above the array's size falls back to the maximum, which keeps the
  // reads inside values.
  const uint32_t regs = ch->eq.regs && ch->eq.regs <= BRELLAN_NAND_EQ_REGS ? ch->eq.regs : BRELLAN_NAND_EQ_REGS;
  const brellan_nand_ops &o = ch->ops;
  // The bank already holds these values, so nothing is queued or charged.
  if (o.eq_cache_hit && o.eq_cache_hit(o.ctx, bank, values)) return false;
  // This counts registers only; the ring entries that carry them are counted as bank parameters
  // when they are emitted.
  charge_request(ch, r, BRELLAN_RES_BANK_EQ + bank, regs);
  const uint32_t width = ch->layout_width < BRELLAN_NAND_PROBE_PADS ? ch->layout_width : BRELLAN_NAND_PROBE_PADS;
  const uint32_t vmask = ch->eq.value_mask ? ch->eq.value_mask : 0xFFu;
  for (uint32_t reg = 0; reg < regs; reg++) {
    for (uint32_t k = 0; k < width; k += 4) {
      uint32_t v = 0;
      // Four pads share one register, the lowest pad in the lowest byte: pads 4 to 7 go to 0x1824
      // + 4 = 0x1828.
      for (uint32_t j = 0; j < 4 && k + j < BRELLAN_NAND_PROBE_PADS; j++)
        v |= (uint32_t(values[reg * BRELLAN_NAND_PROBE_PADS + k + j]) & vmask) << (8 * j);
      brellan_nand_emit(ch, bank, BRELLAN_REG_EQ_VALUES + k, v);
    }
    // The trigger follows the values of all pads for this register, because the next pass reuses
    // the same value registers.
    brellan_nand_emit(ch, bank, BRELLAN_REG_EQ_TRIGGER, bank);
  }
  if (o.eq_cache_store) o.eq_cache_store(o.ctx, bank, values);
  // Without per-bank equalization commands the bank sharing the chip
  // enable took the values too: its cache holds them only if they agree.
  if (!(ch->eq.config >> 29 & 1u) && ch->banks > ch->chip_enables && ch->banks && o.eq_cache_hit && o.eq_cache_drop) {
    // With 4 chip enables and 8 banks, bank 1 pairs with 5, and bank 5 with (4 + 5) % 8 = 1.
    const uint32_t partner = (ch->chip_enables + bank) % ch->banks;
    if (!o.eq_cache_hit(o.ctx, partner, values)) o.eq_cache_drop(o.ctx, partner);
  }
  // Config bit 29 selects per-bank equalization, where the command carries a row address and with
  // it the die select bit; bit 30 puts a column address in front.
  if (ch->eq.config >> 29 & 1u) {
    if (ch->eq.config >> 30 & 1u) brellan_emit_column(ch, bank, 0);
    brellan_emit_row(ch, eb, bank, page, 0, 0, all_ones, 0);
  }
  // The set ends in its own command word, which takes all pending parameters. It therefore has to
  // be complete before the caller queues the first parameter of the page read.
  read_word(ch, r, bank, BRELLAN_READ_EQ_SET);
  return true;
}

}  // namespace

void brellan_emit_column(brellan_nand *ch, uint32_t bank, uint32_t byte_offset) {
  // A page's bytes are spread over the data pads, so the column is the offset per pad: 4096 over 8
  // pads is 0x200, sent as 0x00 and then 0x02.
  const uint32_t c = ch->data_pads ? byte_offset / ch->data_pads : 0;
  brellan_nand_emit(ch, bank, BRELLAN_REG_BANK_ADDR(bank), lanes(c));
  brellan_nand_emit(ch, bank, BRELLAN_REG_BANK_ADDR(bank), lanes(c >> 8));
}

void brellan_emit_row(brellan_nand *ch, uint16_t eb, uint32_t bank, uint32_t page, uint32_t plane, uint32_t target,
                      uint32_t mask, uint32_t extra) {
  // Consecutive pages rotate through the banks, so the low bits choose the bank and the rest is
  // the page in the block: page 13 on 4 banks is page 3 of bank 1.
  uint32_t p = page >> ch->bank_log2;
  if (ch->prom.paired_page) p = brellan_paired_page_map(p, ch->pages_per_leb, 0);
  // EB 5, plane 1 of 2, base 0 gives block 11; with 8 page bits and page 3 the row is 0xB03, sent
  // as 0x03, 0x0B, 0x00.
  uint32_t b = (uint32_t(eb) + ch->block_base) * (ch->planes ? ch->planes : 1u) + plane;
  if (ch->block_remap) b = brellan_block_remap(b, ch->block_remap);
  uint32_t row = (((b << ch->page_bits) | p) & mask) | extra;
  // Banks from chip_enables upward are the second die on a shared chip enable. The bit is added
  // after the mask so that a row reduced to its top bit still reaches the right die.
  if (bank >= ch->chip_enables) row |= ch->die_select_bit;
  for (uint32_t i = 0; i < 3; i++) {
    // Program rows have a register per plane and cycle, so plane 1 starts at 0xDC0 + 12 = 0xDCC;
    // other rows send their three cycles in order to one bank register.
    const uint32_t reg = target ? BRELLAN_REG_ROW_PROGRAM + 4u * (3u * plane + i) : BRELLAN_REG_BANK_ADDR(bank);
    brellan_nand_emit(ch, bank, reg, lanes(row >> (8 * i)));
  }
}

void brellan_emit_plane_addr(brellan_nand *ch, uint32_t col0, uint32_t col1, uint16_t eb, uint32_t page,
                             uint32_t bank, bool with_column, bool first, bool second, uint32_t target) {
  if (first) {
    if (with_column) brellan_emit_column(ch, bank, col0);
    brellan_emit_row(ch, eb, bank, page, 0, target, all_ones, 0);
  }
  if (second) {
    if (with_column) brellan_emit_column(ch, bank, col1);
    brellan_emit_row(ch, eb, bank, page, 1, target, all_ones, 0);
  }
  // With neither plane chosen, only the first column is sent and the row is left as it was.
  if (!first && !second && with_column) brellan_emit_column(ch, bank, col0);
}

// Each chosen plane gets its column both before and after the row, the sequence that two-plane
// mode 3 uses for reads.
void brellan_emit_plane_pair_addr(brellan_nand *ch, uint32_t col0, uint32_t col1, uint16_t eb, uint32_t page,
                                  uint32_t bank, bool first, bool second) {
  if (first) {
    brellan_emit_column(ch, bank, col0);
    brellan_emit_row(ch, eb, bank, page, 0, 0, all_ones, 0);
    brellan_emit_column(ch, bank, col0);
  }
  if (second) {
    brellan_emit_column(ch, bank, col1);
    brellan_emit_row(ch, eb, bank, page, 1, 0, all_ones, 0);
    brellan_emit_column(ch, bank, col1);
  }
}

void brellan_encode_erase(brellan_nand *ch, brellan_request *r, uint16_t eb) {
  const uint32_t *rec = lebmap(ch, eb);
  const bool all = r && (r->flags & REQ_CHECK_HEADER);  // flag 9: every pad
  // Shifting a 32-bit value by 32 is undefined, so 32 or more pads take the constant; 20 pads give
  // 0xFFFFF.
  const uint32_t every = ch->total_pads >= 32 ? all_ones : (1u << ch->total_pads) - 1u;
  for (uint32_t b = 0; b < ch->banks && b < BRELLAN_MAX_BANKS; b++) {
    // Ends the bank's last-read state, so the next read cannot take the shortcut to data sensed
    // before the erase.
    ch->bank[b].last_kind = BRELLAN_NAND_LAST_ERASE;
    const uint32_t m0 = all ? every : plane_mask(rec, b, 0);
    const uint32_t m1 = all ? every : plane_mask(rec, b, 1);
    uint32_t cmd;
    if (ch->two_plane_mode == 0) {
      brellan_emit_row(ch, eb, b, 0, 0, 0, all_ones, 0);
      // One-plane commands put plane 0's mask in CHIP_MASK1, the register that carries plane 1's
      // mask in the two-plane modes.
      brellan_nand_emit(ch, b, BRELLAN_REG_CHIP_MASK1, m0);
      cmd = BRELLAN_CMD_ERASE1;
    } else {
      if (ch->two_plane_mode == 2) {
        // Mode 2 sends the full block address only with plane 1; plane 0's row keeps just its top
        // block bit and any die select.
        brellan_emit_row(ch, eb, b, 0, 0, 0, top_bit(ch), 0);
        brellan_emit_row(ch, eb, b, 0, 1, 0, all_ones, page_bit(ch));
      } else {
        brellan_emit_row(ch, eb, b, 0, 0, 0, all_ones, 0);
        brellan_emit_row(ch, eb, b, 0, 1, 0, all_ones, 0);
      }
      brellan_nand_emit(ch, b, BRELLAN_REG_CHIP_MASK0, m0);
      brellan_nand_emit(ch, b, BRELLAN_REG_CHIP_MASK1, m1);
      cmd = BRELLAN_CMD_ERASE2;
    }
    charge_word(ch, r, b);
    const uint32_t seq = advance_reported(ch, b);
    if (r) r->cmd_last[b] = seq;
    word(ch, BRELLAN_REG_BANK_CMD, (b << 28) | cmd);
  }
}

uint32_t brellan_nand_offset_of(const brellan_nand *ch, uint32_t logical) {
  // Without spare bytes per chunk, logical and NAND offsets are equal. Otherwise, with 1024 data
  // bytes in 1100, offset 2500 is two chunks plus 452, or 2652.
  if (ch->chunk_data == 0 || ch->chunk_bytes <= ch->chunk_data) return logical;
  return uint32_t(uint64_t(logical / ch->chunk_data) * ch->chunk_bytes) + logical % ch->chunk_data;
}

void brellan_encode_rw_command(brellan_nand *ch, brellan_request *r, uint64_t addr, uint32_t nand_bytes) {
  const uint16_t eb = brellan_addr_eb(addr);
  uint16_t page = 0;
  uint32_t in_page = 0;
  if (ch->e) brellan_media_pos_to_page(ch->e, eb, brellan_addr_offset(addr), &page, &in_page);
  brellan_encode_page_read(ch, r, eb, page, brellan_nand_offset_of(ch, in_page), nand_bytes);
}

void brellan_encode_page_read(brellan_nand *ch, brellan_request *r, uint16_t eb, uint16_t logical, uint32_t nand_offset,
                              uint32_t nand_bytes) {
  const uint32_t page = ch->e ? brellan_media_phys_page(ch->e, eb, logical) : 0u;
  // Checked before the modulo and the table access below, which need between 1 and
  // BRELLAN_MAX_BANKS banks.
  if (ch->banks == 0 || ch->banks > BRELLAN_MAX_BANKS) return fail_channel(ch);
  const uint32_t bank = page % ch->banks;
  if (r) r->read_banks |= 1u << bank;
  brellan_nand_bank &bk = ch->bank[bank];

  // 1. The last-read shortcut.
  const bool special = r && (r->flags & (REQ_RETRY_PRESET | REQ_SCAN | REQ_OWN_EQ));
  // Retry steps, scans and own equalization values need the array sensed again, so such requests
  // never take the shortcut.
  const bool shortcut = ch->bank_read_caching && !special && bk.last_kind == BRELLAN_NAND_LAST_READ &&
                        bk.last_eb == eb && bk.last_page == page;

  // 2. ECC chunk and bit-flip report windows.
  if (ch->e) {
    // Counts the ECC chunks this read will deliver, modulo 2^24; 4400 bytes in chunks of 1100
    // advance it by 4.
    if (ch->chunk_bytes) ch->e->hw.chunk_seq = (ch->e->hw.chunk_seq + nand_bytes / ch->chunk_bytes) & 0xFFFFFFu;
    if (r) {
      r->chunk_last = ch->e->hw.chunk_seq;
      r->rber_last = ch->e->hw.rber_seq;
    }
  }

  // 3. Equalization.
  equalize(ch, r, eb, bank, page);

  // The page's triple, right before the read it describes (the page's seed
  // commands come before everything, from the caller).
  uint32_t len[2], off[2];
  const bool report = r && (r->flags & REQ_SCAN) && ch->rber_available;
  // On refusal the function returns before the page's read word, and the bank's last-read state
  // stays unchanged.
  if (brellan_mp_rw_params(ch, eb, page, nand_offset, nand_bytes, len, off, report) != 0) {
    fail_channel(ch);
    return;
  }

  // Lengths are divided by the layout width before they go to the card; a width of 0 counts as 1
  // to avoid a division by zero.
  const uint32_t lw = ch->layout_width ? ch->layout_width : 1u;
  const bool transfer_only = shortcut || (r && (r->flags & REQ_FLUSH_MARK));
  const uint32_t *rec = lebmap(ch, eb);
  const uint32_t m0 = plane_mask(rec, bank, 0), m1 = plane_mask(rec, bank, 1);
  if (ch->two_plane_mode == 0) {
    // 4. One plane.
    brellan_nand_emit(ch, bank, BRELLAN_REG_READ_LEN0, len[0] / lw);
    brellan_emit_column(ch, bank, off[0]);
    // The row is left out only when the read is transfer-only and fw_kind2_indirect is set; then
    // the column alone is enough.
    if (!transfer_only || !ch->fw_kind2_indirect) brellan_emit_row(ch, eb, bank, page, 0, 0, all_ones, 0);
    brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK1, m0);
    read_word(ch, r, bank, transfer_only ? BRELLAN_READ_TRANSFER : BRELLAN_READ_ARRAY);
  } else if (!transfer_only) {
    // 5. Two planes, array read.
    brellan_nand_emit(ch, bank, BRELLAN_REG_READ_LEN0, len[0] / lw);
    brellan_nand_emit(ch, bank, BRELLAN_REG_READ_LEN1, len[1] / lw);
    switch (ch->two_plane_mode) {
      case 1:
        // Rows of both planes, then each plane's column and row again.
        brellan_emit_plane_addr(ch, off[0], off[1], eb, page, bank, false, true, true, 0);
        brellan_emit_plane_addr(ch, off[0], off[1], eb, page, bank, true, true, true, 0);
        break;
      case 3:
        // Mode 3 also opens with both rows, but then sends column, row, column for each plane.
        brellan_emit_row(ch, eb, bank, page, 0, 0, all_ones, 0);
        brellan_emit_row(ch, eb, bank, page, 1, 0, all_ones, 0);
        brellan_emit_plane_pair_addr(ch, off[0], off[1], eb, page, bank, true, true);
        break;
      default:  // 2
        // The first two rows carry the block address for the array read. The later ones keep only
        // the top bit, plus the page bit for plane 1, and serve to pick the plane whose column
        // follows.
        brellan_emit_row(ch, eb, bank, page, 0, 0, top_bit(ch), 0);
        brellan_emit_row(ch, eb, bank, page, 1, 0, all_ones, page_bit(ch));
        zero_cycles(ch, bank);
        brellan_emit_row(ch, eb, bank, page, 0, 0, top_bit(ch), 0);
        brellan_emit_column(ch, bank, off[0]);
        zero_cycles(ch, bank);
        brellan_emit_row(ch, eb, bank, page, 1, 0, top_bit(ch), page_bit(ch));
        brellan_emit_column(ch, bank, off[1]);
        break;
    }
    brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK0, m0);
    brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK1, m1);
    read_word(ch, r, bank, BRELLAN_READ_TWO_PLANE);
    // Plane 1 was addressed last, which a later transfer in mode 1 relies on.
    bk.last_plane = 1;
  } else {
    // 6. Two planes, transfers only.
    for (uint32_t i = 0; i < 2; i++) {
      // A plane without bytes gets no command word; a page that spans both planes costs two words,
      // each with its length in READ_LEN0.
      if (len[i] == 0) continue;
      brellan_nand_emit(ch, bank, BRELLAN_REG_READ_LEN0, len[i] / lw);
      uint32_t opcode = BRELLAN_READ_PLANE_TRANSFER;
      switch (ch->two_plane_mode) {
        case 2:
          zero_cycles(ch, bank);
          brellan_emit_row(ch, eb, bank, page, i, 0, top_bit(ch), i ? page_bit(ch) : 0);
          brellan_emit_column(ch, bank, off[i]);
          break;
        case 3:
          brellan_emit_plane_pair_addr(ch, off[0], off[1], eb, page, bank, i == 0, i == 1);
          break;
        default:  // 1
          // A column alone works only while the bank still points at this plane. After an array
          // read that is plane 1, so a transfer from plane 0 sends the full address and opcode 9,
          // and plane 1 after it does too.
          if (bk.last_plane != i || !ch->fw_kind2_indirect) {
            brellan_emit_plane_addr(ch, off[0], off[1], eb, page, bank, true, i == 0, i == 1, 0);
          } else {
            brellan_emit_column(ch, bank, off[i]);
            opcode = BRELLAN_READ_TRANSFER;
          }
          break;
      }
      brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK0, m0);
      brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK1, m1);
      read_word(ch, r, bank, opcode);
      bk.last_plane = i;
    }
  }

  // 8. Read counts and the bank's last read.
  if (!shortcut) {
    uint32_t *count = ch->ops.eb_read_count ? ch->ops.eb_read_count(ch->ops.ctx, eb, bank) : nullptr;
    if (count) {
      const uint32_t n = __atomic_add_fetch(count, 1u, __ATOMIC_SEQ_CST);
      const uint32_t limit = ch->read_disturb_limit;
      // Testing for equality on the atomic result notifies once as the count passes each level: a
      // limit of 1000 gives level 0 at 1000 and level 1 at 1100.
      if (limit && n == limit) brellan_read_disturb_notify(ch, eb, 0);
      if (limit && n == uint32_t(uint64_t(limit) * 11u / 10u)) brellan_read_disturb_notify(ch, eb, 1);
    }
  }
  // Recorded after the commands are queued, as the code above still compares against the previous
  // read.
  bk.last_kind = BRELLAN_NAND_LAST_READ;
  bk.last_eb = eb;
  bk.last_page = uint16_t(page);
}

void brellan_encode_flush_program(brellan_nand *ch, brellan_flush_record *rec, uint32_t eb_page) {
  const uint16_t eb = uint16_t(eb_page & 0xFFFFu);
  // 0x00130005 means EB 5, page 19, which is bank 3 of 4. The page is used directly, without the
  // physical page mapping that reads apply.
  const uint32_t page = eb_page >> 16;
  if (ch->banks == 0 || ch->banks > BRELLAN_MAX_BANKS) return fail_channel(ch);
  const uint32_t bank = page % ch->banks;
  uint32_t len[2];
  if (brellan_mp_flush_params(ch, eb, page, len) != 0) {
    fail_channel(ch);
    return;
  }
  const uint32_t lw = ch->layout_width ? ch->layout_width : 1u;
  const uint32_t *lm = lebmap(ch, eb);
  uint32_t cmd;
  if (ch->two_plane_mode == 0) {
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_LEN0, len[0] / lw);
    brellan_emit_row(ch, eb, bank, page, 0, 1, all_ones, 0);
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_MASK1, plane_mask(lm, bank, 0));
    // The record's mark changes the opcode in one-plane mode only.
    cmd = rec->mark ? BRELLAN_CMD_PROGRAM_MARK : BRELLAN_CMD_PROGRAM1;
  } else {
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_LEN0, len[0] / lw);
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_LEN1, len[1] / lw);
    if (ch->two_plane_mode == 2) {
      brellan_emit_row(ch, eb, bank, page, 0, 1, top_bit(ch), 0);
      brellan_emit_row(ch, eb, bank, page, 1, 1, all_ones, page_bit(ch));
    } else {
      brellan_emit_row(ch, eb, bank, page, 0, 1, all_ones, 0);
      brellan_emit_row(ch, eb, bank, page, 1, 1, all_ones, 0);
    }
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_MASK0, plane_mask(lm, bank, 0));
    brellan_nand_emit(ch, bank, BRELLAN_REG_PROGRAM_MASK1, plane_mask(lm, bank, 1));
    cmd = BRELLAN_CMD_PROGRAM2;
  }
  // Programs are charged to the flush record instead of a request, and the pending count is
  // cleared in the same way.
  charge_record(ch, rec, BRELLAN_RES_BANK_CMD + bank, 1);
  charge_record(ch, rec, BRELLAN_RES_BANK_PARAM + bank, ch->bank[bank].pending);
  ch->bank[bank].pending = 0;
  word(ch, BRELLAN_REG_PROGRAM_CMD, (bank << 28) | cmd);
}

void brellan_encode_bank_sync(brellan_nand *ch, brellan_request *r, uint32_t bank) {
  if (bank >= BRELLAN_MAX_BANKS) return;
  // The sync addresses no page or EB, so all chips are selected instead of a mask from a map
  // record.
  brellan_nand_emit(ch, bank, BRELLAN_REG_CHIP_MASK1, all_ones);
  charge_word(ch, r, bank);
  const uint32_t seq = advance_reported(ch, bank);
  if (r) r->cmd_last[bank] = seq;
  word(ch, BRELLAN_REG_BANK_CMD, (bank << 28) | BRELLAN_CMD_SYNC);
}

int brellan_read_disturb_notify(brellan_nand *ch, uint16_t eb, int level) {
  if (ch->ops.read_disturb) return ch->ops.read_disturb(ch->ops.ctx, eb, level);
  uint32_t *state = ch->ops.eb_state ? ch->ops.eb_state(ch->ops.ctx, eb) : nullptr;
  // An atomic OR keeps the other state bits intact if they change at the same moment.
  if (state) __atomic_fetch_or(state, BRELLAN_EB_STATE_READ_DISTURB, __ATOMIC_SEQ_CST);
  return -25;
}
