// NAND channel bring-up: from a freshly mapped controller to a channel
// whose geometry is known, whose bus is timed and whose ECC is laid out.
//
// brellan_reset_and_configure_channel checks power good and the DCM lock,
// resets and probes every bank, decides which pads and banks are usable,
// identifies the part, programs bus timing and clock, derives the ECC chunk
// and page geometry, checks module count, two-plane mode and block range,
// and builds the table of mapped-out pages. It answers 0 or the result of
// the first failure of brellan_bringup_errors.def (printed with its
// message); card management fails the channel on any non-zero answer.
//
// Nothing the card or the board reports is trusted: zero pads or banks,
// more banks than BRELLAN_MAX_BANKS, no data pad, an ECC chunk of no bytes
// or larger than a page row, a firmware configuration of 0 and a block
// range under 10 blocks are refused with their error, never divided by.
// Part identification (-1024) and two-plane mismatches (-4) are the
// answers device initialisation turns into its "unsupported NAND" and
// "dual plane mode failed" reasons. Fault points "nand.ecc_table",
// "nand.probe_record" and "nand.skip_table" fail the three allocations.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

enum brellan_bringup_error {
#define BRELLAN_BRINGUP_ERROR(name, result, format) BRELLAN_BRINGUP_##name,
#include "kernel/brellan/nand/brellan_bringup_errors.def"
#undef BRELLAN_BRINGUP_ERROR
  BRELLAN_BRINGUP_ERROR_COUNT
};

struct brellan_bringup_error_info {
  const char *name;
  int result;
  const char *format;
};
const brellan_bringup_error_info *brellan_bringup_error_of(brellan_bringup_error error);

#define BRELLAN_PF_CHANNEL_RESETTING 23u

int brellan_reset_and_configure_channel(brellan_nand *ch);
// Hardware ECC enable and interrupt masks from the module parameters.
void brellan_program_ecc_mode(brellan_nand *ch);
void brellan_set_default_read_opcode(brellan_nand *ch, uint8_t opcode);
// Last failure of bring-up (BRELLAN_BRINGUP_ERROR_COUNT after a success).
brellan_bringup_error brellan_bringup_last_error(const brellan_nand *ch);
