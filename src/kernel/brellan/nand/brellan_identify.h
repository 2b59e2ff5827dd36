// NAND part identification: from the 5 leading ID bytes of the canonical
// pad to the channel's part geometry, address-remap hooks, clock
// parameters, read-equalization configuration and interface timing mode.
//
// Only the parts of brellan_nand_parts.def are accepted; every other ID is
// refused with -1024 and its maker's message. The answer is 0 when the part
// is accepted and its clock programmed, -1024 otherwise. Called once per
// channel bring-up, in direct NAND mode (features are set on every chip
// enable).
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_PART_NONE 0u
#define BRELLAN_PART_HOOK (1u << 0)          // paired-page hook
#define BRELLAN_PART_EQC (1u << 1)           // reads carry the equalization commands
#define BRELLAN_PART_F92 (1u << 2)           // feature 0x92 set to 0
#define BRELLAN_PART_SLC_CAPABLE (1u << 3)
#define BRELLAN_PART_SYNC_EQ (1u << 4)       // ONFI equalization when MLC
#define BRELLAN_PART_NO_CELL_MODE (1u << 5)  // any requested cell mode refuses the part
#define BRELLAN_PART_SET0_TWEAK (1u << 6)    // timing set 0: twrite low 3, taddr high 5
#define BRELLAN_PART_FROM_ID (1u << 7)       // geometry decoded from ID bytes 2-4
#define BRELLAN_PART_TWO_PLANE_ALLOWED (1u << 8)  // two-plane also with permission 2
#define BRELLAN_PART_TOSHIBA_EQ (1u << 9)
#define BRELLAN_PART_TURBO (1u << 10)        // clock chosen by brellan_turbo_boost
#define BRELLAN_PART_SINGLE_PLANE (1u << 11)
#define BRELLAN_PART_REFUSED (1u << 12)

#define BRELLAN_ENOPART (-1024)

struct brellan_nand_part {
  uint8_t id[5];
  uint32_t cell, page, spare, page_bits, block_bits, blocks, dies;
  uint32_t period_ps, phase_ps, drive, remap, flavour, scanner, layout_more, layout_fewer;
  uint32_t flags;
};

// The accepted part of a 5-byte ID (refused rows included), or null.
const brellan_nand_part *brellan_nand_part_find(const uint8_t *id);
uint32_t brellan_nand_part_count(void);
const brellan_nand_part *brellan_nand_part_at(uint32_t index);

// Internal setting choosing the clock of one part (all ones: unset).
extern uint32_t brellan_turbo_boost;

int brellan_identify_nand_part(brellan_nand *ch, const uint8_t *id);

// Paired-page map (upper 0: the only use of the encoders) and block remap.
uint32_t brellan_paired_page_map(uint32_t page, uint32_t pages, uint32_t upper);
uint32_t brellan_block_remap(uint32_t block, uint32_t threshold);
