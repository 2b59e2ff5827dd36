/*
 * Turns the leading ID bytes of a NAND chip into a filled channel record and a programmed
 * interface clock. brellan_identify_nand_part resets the interface fields, writes the maker's
 * vendor mode and looks the ID up in a constant table. The matching row is copied into the
 * channel, then a function for the maker adjusts planes, cell mode, equalization and timing, and
 * the clock comes last. Later steps read fields that earlier ones settled, so the order matters. A
 * refusal leaves bits in mode_shadow as well as returning the error.
 */
#include "kernel/brellan/nand/brellan_identify.h"

#include <cstring>

#include "kernel/brellan/nand/brellan_direct.h"
#include "kernel/brellan/nand/brellan_timing.h"
#include "kernel/port/shim/kqor_log.h"

// The first turbo part found replaces the unset value with 1 for the whole module, so later
// channels see 1.
uint32_t brellan_turbo_boost = 0xFFFFFFFFu;

namespace {

// The short flag names exist just while the .def rows expand, then are undefined so they cannot
// clash with later code.
const brellan_nand_part parts[] = {
#define BRELLAN_NAND_PART(b0, b1, b2, b3, b4, cell, page, spare, pbits, bbits, blocks, dies, period, phase, drive, \
                          remap, flavour, scanner, lmore, lfewer, fl)                                            \
  {{b0, b1, b2, b3, b4}, cell,  page,    spare,   pbits, bbits, blocks, dies, period, phase, drive,              \
   remap,                flavour, scanner, lmore, lfewer, 0u | fl},
#define NONE BRELLAN_PART_NONE
#define HOOK BRELLAN_PART_HOOK
#define EQC BRELLAN_PART_EQC
#define F92 BRELLAN_PART_F92
#define SLC_CAPABLE BRELLAN_PART_SLC_CAPABLE
#define SYNC_EQ BRELLAN_PART_SYNC_EQ
#define NO_CELL_MODE BRELLAN_PART_NO_CELL_MODE
#define SET0_TWEAK BRELLAN_PART_SET0_TWEAK
#define FROM_ID BRELLAN_PART_FROM_ID
#define TWO_PLANE_ALLOWED BRELLAN_PART_TWO_PLANE_ALLOWED
#define TOSHIBA_EQ BRELLAN_PART_TOSHIBA_EQ
#define TURBO BRELLAN_PART_TURBO
#define SINGLE_PLANE BRELLAN_PART_SINGLE_PLANE
#define REFUSED BRELLAN_PART_REFUSED
#include "kernel/brellan/nand/brellan_nand_parts.def"
#undef NONE
#undef HOOK
#undef EQC
#undef F92
#undef SLC_CAPABLE
#undef SYNC_EQ
#undef NO_CELL_MODE
#undef SET0_TWEAK
#undef FROM_ID
#undef TWO_PLANE_ALLOWED
#undef TOSHIBA_EQ
#undef TURBO
#undef SINGLE_PLANE
#undef REFUSED
#undef BRELLAN_NAND_PART
};
constexpr uint32_t part_count = sizeof parts / sizeof parts[0];

const brellan_eq_config onfi_eq = {0x309EF, {0xA100A0, 0xA300A2}, 0, 4, 0xFF, -50, 50, 1, -24, 12, 2, -8};
const brellan_eq_config toshiba_eq = {0x26555, {0x60005, 0x40007}, 0x5D00C55C, 4, 0x7F, -25, 25, 1, -15, 12, 3, 0};

#define BRELLAN_REG_VENDOR_MODE 0x80u
#define BRELLAN_REG_NAND_CLOCK 0x1234u
#define BRELLAN_REG_SECOND_CLOCK 0x1230u
#define BRELLAN_REG_PART_REVISION 0x1224u

int refuse(brellan_nand *ch, uint32_t bits) {
  ch->mode_shadow |= bits;
  return BRELLAN_ENOPART;
}

// The 64-bit factor comes first so the product cannot wrap. The test reads page_bytes, so a change
// of page size has to come before the call.
bool two_plane_fits(const brellan_nand *ch) {
  return uint64_t(2) * ch->layout_pads * ch->page_bytes <= ch->max_transfer;
}

void layout_part(brellan_nand *ch, const brellan_nand_part *p) {
  ch->cell = p->cell;
  ch->page_data = p->page;
  ch->spare = p->spare;
  ch->page_bytes = p->page + p->spare;
  ch->page_bits = p->page_bits;
  ch->block_bits = p->block_bits;
  ch->blocks = p->blocks;
  ch->dies = p->dies;
  ch->planes = 1;
  ch->two_plane_mode = 0;
  ch->paired_hook = (p->flags & BRELLAN_PART_HOOK) != 0;
  ch->block_remap = p->remap;
  ch->eq_cmd = (p->flags & BRELLAN_PART_EQC) != 0;
  ch->clock_period_ps = p->period_ps;
  ch->clock_phase_ps = p->phase_ps;
  ch->drive = p->drive;
  ch->bank_layout[0] = p->layout_more;
  ch->bank_layout[1] = p->layout_fewer;
  ch->scanner_threshold = p->scanner;
}

void set_eq(brellan_nand *ch, const brellan_eq_config &cfg) {
  ch->eq = cfg;
  ch->dyn_eq = ch->dyn_eq_available;
}

// The mode bits are set before the clock is tried, so a clock failure leaves them set too.
bool clock_ok(brellan_nand *ch, bool onfi) {
  ch->mode_shadow |= ch->manufacturer == 0x98 ? 6u : 2u;
  return onfi ? brellan_onfi_timing_mode(ch) : brellan_apply_clock(ch);
}

// Steps shared by the accepted parts of makers 0x2C and 0x89.
int identify_onfi(brellan_nand *ch, const brellan_nand_part *p) {
  const bool micron = ch->manufacturer == 0x2C;
  brellan_select_part_timing(ch, ch->cell);
  if (two_plane_fits(ch) && ch->prom.two_plane != 0) {
    ch->two_plane_mode = 1;
    ch->planes = 2;
    ch->blocks = p->blocks / 2;
  }
  ch->block_bits = 12;
  // The revision is read for maker 0x2C only, and a failed feature write here or on the next line
  // does not refuse the part.
  if (micron && brellan_nand_read(ch, BRELLAN_REG_PART_REVISION) == 19) (void)brellan_nand_set_feature_verify(ch, 0x10, 1);
  if ((p->flags & BRELLAN_PART_F92) && !ch->ecc_bypass) (void)brellan_nand_set_feature_verify(ch, 0x92, 0);
  if (p->flags & BRELLAN_PART_SET0_TWEAK) {
    ch->timing[0].twrite_lo = 3;
    ch->timing[0].taddr_hi = 5;
  }
  if (ch->prom.cell_mode != BRELLAN_NAND_NO_PROM_CELL_MODE) {
    if (p->flags & BRELLAN_PART_NO_CELL_MODE) return refuse(ch, 2);
    const bool capable = (p->flags & BRELLAN_PART_SLC_CAPABLE) != 0;
    if (ch->prom.cell_mode == 1 && !capable) return refuse(ch, 2);
    if (micron && capable) {
      // Requested mode 0 writes 2 and mode 1 writes 0. A failed write refuses the part, since the
      // geometry set below would not match the chip.
      const uint8_t want = ch->prom.cell_mode == 0 ? 2 : 0;
      if (!brellan_nand_set_feature_verify(ch, 0x91, want)) return refuse(ch, 2);
    }
    // Single-level use: nullptr selects the generic row 0 timing, and one page bit less halves the
    // pages, for example 8 bits (256 pages) to 7 (128). Returning here skips the equalization
    // setup and the fixed clock below.
    if (ch->prom.cell_mode == 1) {
      ch->eq_cmd = false;
      ch->cell = 0;
      ch->part_timing = brellan_part_timing_row(nullptr, 0);
      ch->page_bits -= 1;
      ch->dyn_eq = false;
      ch->timing[2].tmisc_h = 1;
      ch->timing[2].tmisc_l = 0;
      return clock_ok(ch, true) ? 0 : BRELLAN_ENOPART;
    }
  }
  if ((p->flags & BRELLAN_PART_SYNC_EQ) && ch->cell == 1) {
    set_eq(ch, onfi_eq);
    ch->eq.config = ch->two_plane_mode ? 0x301EF : 0x309EF;
    ch->timing[2].tdelay1_ns = 500;
    ch->timing[2].tfeat_ns = 500;
    ch->timing[2].tadl_ns = 70;
  } else {
    ch->dyn_eq = false;
  }
  ch->timing[2].tmisc_h = 1;
  ch->timing[2].tmisc_l = 0;
  // Of the two makers handled here this is 0x89, whose clock replaces the one from the table.
  // 13000 ps leads to ONFI mode byte 0x14 when sync_if[0] is set.
  if (!micron) {
    ch->clock_period_ps = 13000;
    ch->clock_phase_ps = 1750;
    ch->drive = 4;
  }
  return clock_ok(ch, true) ? 0 : BRELLAN_ENOPART;
}

int identify_toshiba(brellan_nand *ch, const brellan_nand_part *p, const uint8_t *id) {
  brellan_select_part_timing(ch, ch->cell);
  bool consider = true;
  // With id[3] = 0x32 the page is 1024 << 2 = 4096 bytes and page_bits is 3 - 2 + 6 = 7, or 128
  // pages. This must precede two_plane_fits, which uses the new page_bytes. The spare size still
  // comes from the table.
  if (p->flags & BRELLAN_PART_FROM_ID) {
    ch->page_data = 1024u << (id[3] & 3);
    ch->page_bytes = ch->page_data + ch->spare;
    ch->cell = (id[2] & 0x0C) ? 1 : 0;
    ch->page_bits = ((id[3] >> 4) & 3) - (id[3] & 3) + 6;
    consider = (id[4] & 0x0C) != 0;
  }
  const bool permitted =
      ch->prom.two_plane == 1 || (ch->prom.two_plane == 2 && (p->flags & BRELLAN_PART_TWO_PLANE_ALLOWED));
  if (consider && two_plane_fits(ch) && permitted) {
    ch->two_plane_mode = 3;
    ch->planes = 2;
  }
  ch->blocks /= ch->planes;
  if (ch->prom.cell_mode == 1) return refuse(ch, 6);
  if (p->flags & BRELLAN_PART_TURBO) {
    if (brellan_turbo_boost == 0xFFFFFFFFu) brellan_turbo_boost = 1;
    // Each period is a multiple of 1000 ps and each phase a multiple of 125 ps, as
    // brellan_program_mmcm demands. An unknown setting is logged and gets the clock of setting 0.
    switch (brellan_turbo_boost) {
      case 1: ch->clock_period_ps = 14000, ch->clock_phase_ps = 1000; break;
      case 2: ch->clock_period_ps = 13000, ch->clock_phase_ps = 1500; break;
      case 0: ch->clock_period_ps = 15000, ch->clock_phase_ps = 0; break;
      default:
        kqor_err("%s: bad brellan_turbo_boost setting %u.\n", ch->name, brellan_turbo_boost);
        ch->clock_period_ps = 15000, ch->clock_phase_ps = 0;
        break;
    }
  }
  if ((p->flags & BRELLAN_PART_TOSHIBA_EQ) && ch->cell == 1) {
    set_eq(ch, toshiba_eq);
    // Set 1 is edited because iface[0] becomes 1 below when sync_if[0] is true. Zero nanoseconds
    // program as zero cycles.
    ch->timing[1].tdelay1_ns = ch->timing[1].tfeat_ns = ch->timing[1].tadl_ns = 0;
    ch->timing[1].twrite0_ns = 156;
    ch->timing[1].twrite1_ns = 120;
    brellan_nand_direct_mode(ch, true);
    for (uint32_t ce = 1; ce <= ch->chip_enables; ce++) {
      brellan_nand_direct_cmd(ch, ce, 0x5C);
      brellan_nand_direct_cmd(ch, ce, 0xC5);
    }
    brellan_nand_direct_mode(ch, false);
  } else {
    ch->dyn_eq = false;
  }
  // Has to happen before clock_ok, because an iface[0] of 1 makes the clock selector 2.
  if (ch->sync_if[0]) ch->iface[0] = 1, ch->iface[1] = ch->iface[2] = 2;
  return clock_ok(ch, false) ? 0 : BRELLAN_ENOPART;
}

int identify_samsung(brellan_nand *ch, const brellan_nand_part *p) {
  brellan_select_part_timing(ch, ch->cell);
  const bool permitted = ch->prom.two_plane == 1 || (ch->prom.two_plane == 2 && ch->cell == 1);
  // flavour does double duty: zero rules out two-plane use, and another value becomes the mode.
  // Permission 2 is enough only for a cell value of 1.
  if (!(p->flags & BRELLAN_PART_SINGLE_PLANE) && p->flavour && two_plane_fits(ch) && permitted) {
    ch->two_plane_mode = p->flavour;
    ch->planes = 2;
  }
  ch->blocks /= ch->planes;
  ch->paired_hook = true;
  if (ch->prom.cell_mode == 1) return refuse(ch, 2);
  ch->dyn_eq = false;
  if (ch->sync_if[0]) ch->iface[0] = 1, ch->iface[1] = ch->iface[2] = 2;
  return clock_ok(ch, false) ? 0 : BRELLAN_ENOPART;
}

// Refusal of an unlisted ID by its maker.
int refuse_unlisted(brellan_nand *ch, const uint8_t *id) {
  // Each branch refuses; the ID decoding below only picks the log message. Maker 0x2C is refused
  // without one.
  switch (id[0]) {
    case 0x2C:
      return refuse(ch, 2);
    case 0x89:
      kqor_err("%s: unsupported%s part. ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", ch->name, "", id[0], id[1],
               id[2], id[3], id[4]);
      return refuse(ch, 2);
    case 0x98:
      kqor_err("%s: unsupported%s part, ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", ch->name, "", id[0], id[1],
               id[2], id[3], id[4]);
      return refuse(ch, 6);
    case 0xEC:
      if ((id[1] == 0xD5 || id[1] == 0xD7 || id[1] == 0xDE) && (id[2] & 0x80)) {
        static const int32_t spare_sizes[8] = {-1, 128, 218, 400, 436, 512, 640, -1};
        // Bit 6 of id[3] becomes bit 2 of the code, and bits 2 and 3 become its low bits, so 0x54
        // gives 4 | 1 = 5, a size of 512. Entries of -1 mark codes without a size.
        const uint32_t code = ((id[3] >> 4) & 4) | ((id[3] >> 2) & 3);
        if (spare_sizes[code] < 0)
          kqor_err("%s: unsupported spare area size encoding (0x%x)\n", ch->name, code);
        else if (spare_sizes[code] > 448)
          kqor_err("%s: spare area size (%d) too large for firmware.  Setting to 448.\n", ch->name,
                   spare_sizes[code]);
      }
      return refuse(ch, 2);
    case 0x45:
      kqor_err("%s: unsupported%s part: ID = 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x.\n", ch->name, "", id[0], id[1],
               id[2], id[3], id[4]);
      return refuse(ch, 2);
    case 0xAD: {
      // Bits 4 and 5 become the low bits and bit 7 becomes bit 2: 0x90 gives 5, which passes the
      // check, and 0xB0 gives 7, which does not. A bad block code hides a bad spare code.
      const uint32_t block_code = ((id[3] >> 4) & 3) | ((id[3] & 0x80) ? 4u : 0u);
      const uint32_t spare_code = (((id[3] >> 6) & 1u) * 4u) | ((id[3] >> 2) & 3u);
      if (!(block_code <= 2 || block_code == 4 || block_code == 5))
        kqor_err("%s: unsupported block size encoding (0x%x)\n", ch->name, block_code);
      else if (spare_code > 2)
        kqor_err("%s: unsupported spare area size encoding (0x%x)\n", ch->name, spare_code);
      return refuse(ch, 2);
    }
    default:
      kqor_err("%s: unknown NAND manufacturer ID 0x%x.\n", ch->name, id[0]);
      return refuse(ch, 2);
  }
}

}  // namespace

const brellan_nand_part *brellan_nand_part_find(const uint8_t *id) {
  for (uint32_t i = 0; i < part_count; i++)
    if (std::memcmp(parts[i].id, id, 5) == 0) return &parts[i];
  return nullptr;
}

uint32_t brellan_nand_part_count(void) { return part_count; }
const brellan_nand_part *brellan_nand_part_at(uint32_t index) { return index < part_count ? &parts[index] : nullptr; }

// With upper 0, pages 0 to 3 map to themselves and later pairs skip ahead: 4 gives 6, 5 gives 7, 6
// gives 10. With upper set, the first pages land in the gaps: 0 gives 4, 1 gives 5, 2 gives 8.
uint32_t brellan_paired_page_map(uint32_t page, uint32_t pages, uint32_t upper) {
  if (upper) return page > pages - 2 ? page + pages / 2 : (page & 1u) + 4u * (page >> 1) + 4u;
  if (page < 4) return page;
  return page + (page & ~1u) - 2u;
}

// Moves the blocks from threshold upward so that they start at 8192: with threshold 2048, block
// 2047 stays and 2048 becomes 8192.
uint32_t brellan_block_remap(uint32_t block, uint32_t threshold) {
  return (threshold == 0 || block < threshold) ? block : block + (8192u - threshold);
}

int brellan_identify_nand_part(brellan_nand *ch, const uint8_t *id) {
  ch->iface[0] = 0;
  ch->iface[1] = ch->iface[2] = 1;
  ch->bank_layout[0] = ch->bank_layout[1] = 0;
  ch->manufacturer = id[0];
  const uint32_t clk = brellan_nand_read(ch, BRELLAN_REG_NAND_CLOCK);
  // A zero reading is replaced because the timing code turns nanoseconds into cycles with this
  // value.
  ch->nand_clock_hz = clk ? clk : 125000000u;
  const uint32_t clk2 = brellan_nand_read(ch, BRELLAN_REG_SECOND_CLOCK);
  ch->second_clock_hz = clk2 ? clk2 : 200000000u;
  switch (id[0]) {
    case 0x2C: brellan_nand_write(ch, BRELLAN_REG_VENDOR_MODE, 1); break;
    case 0x89: brellan_nand_write(ch, BRELLAN_REG_VENDOR_MODE, 3); break;
    case 0x98: case 0xEC: case 0xAD: case 0x45: brellan_nand_write(ch, BRELLAN_REG_VENDOR_MODE, 0); break;
    default: break;
  }
  const brellan_nand_part *p = brellan_nand_part_find(id);
  if (!p) return refuse_unlisted(ch, id);
  // The geometry is filled in even for a row marked refused, so only the return value tells
  // whether the part was accepted.
  layout_part(ch, p);
  if (p->flags & BRELLAN_PART_REFUSED) return refuse(ch, 2);
  switch (id[0]) {
    case 0x2C:
    case 0x89: return identify_onfi(ch, p);
    case 0x98: return identify_toshiba(ch, p, id);
    case 0xEC: return identify_samsung(ch, p);
    // A listed row whose maker has no function above is refused as well.
    default: return refuse(ch, 2);
  }
}
