// The bank probe of channel bring-up and the pad-disable register.
//
// brellan_probe_banks resets every bank through the command ring (one bank
// reset command each, completion awaited by polling the completion ring:
// 1 ms, then up to 1,100 polls 10 us apart, then a grace of up to 500 ms
// for a command engine that took the doorbell up late), then reads every
// pad's status and 8 ID bytes in direct NAND mode, and finds each bank's
// canonical pad: the first pad whose 5 leading ID bytes more than 3 later
// pads share. A pad answers when some ID byte lies in 0x01..0xFE; it is
// write-protected when its status byte is 0x60 or 0x40.
//
// The pad-disable register (0x1038) holds one bit per group of G pads (the
// low 8 bits of the layout word: 4, or 10 with a mirror shift of 3 in bits
// 8-11 on the 30-pad layout); a clear bit switches its group off. The
// masks these calls exchange are 480-bit masks of switched-off pads.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_REG_PAD_DISABLE 0x1038u
#define BRELLAN_REG_CMD_TIMEOUT_READ 0xA4u
#define BRELLAN_REG_BANK_CMD 0x190u
#define BRELLAN_REG_CHIP_MASK0 0x18Cu
#define BRELLAN_REG_CHIP_MASK1 0x194u
#define BRELLAN_CMD_BANK_RESET 0x7CFFFF2u
#define BRELLAN_PROBE_POLLS 1100u
// Milliseconds a bank reset is still waited for after its polls (a late
// command engine, not a slow bank: the reset itself takes 2.2 ms).
#define BRELLAN_PROBE_GRACE_MS 500u
#define BRELLAN_PAD_TEXT_BYTES 96u

struct brellan_probe_bank {
  uint32_t enabled, answering, write_protected, canonical_mask;
  int32_t canonical;  // -1 none
  uint8_t id[BRELLAN_NAND_ID_BYTES][BRELLAN_NAND_PROBE_PADS];
  uint8_t status[BRELLAN_NAND_PROBE_PADS];
};

struct brellan_bank_probe {
  uint32_t completed, timed_out, enabled, answering, write_protected, canonical;
  uint32_t banks_to_probe, pads;
  uint32_t banks_found, pads_found;
  brellan_probe_bank bank[BRELLAN_MAX_BANKS];
};

// Probes ch->banks_probed banks of ch->total_pads pads (both at most the
// record's bounds) and clears ch->disabled_chip_mask first.
void brellan_probe_banks(brellan_nand *ch, brellan_bank_probe *probe);
// Canonical pad of one bank of a probe (the search rule above) among the
// pads below `highest_answering`; -1 none.
int32_t brellan_probe_canonical(const brellan_bank_probe *probe, uint32_t bank, uint32_t highest_answering);

// Switched-off pads read from the register.
void brellan_get_pad_disable_mask(brellan_nand *ch, uint8_t mask[BRELLAN_NAND_MASK_BYTES]);
// Switches off the pads set in `mask` (every other pad on), reads the
// register back and formats the switched-off chips as ranges ("0-3,8")
// into `text` (BRELLAN_PAD_TEXT_BYTES, may be null); answers the chip index
// after the last one formatted.
uint32_t brellan_set_pad_disable_mask(brellan_nand *ch, const uint8_t mask[BRELLAN_NAND_MASK_BYTES], char *text);
