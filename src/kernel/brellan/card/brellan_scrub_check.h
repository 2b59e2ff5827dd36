// The per-chip media checks of a freshly erased EB, for the low-level
// format's scrub passes: which chips (dies) of the EB fail to read back.
//
// Contract:
// - A chip is (bank x planes + plane) x pads + pad, as in the 60-byte
//   failure masks of erases and programs; the page p of an EB belongs to
//   bank p mod banks. Data bytes are charged to their chip through the
//   die layout of the host ECC decoder (brellan/ecc/brellan_ecc_die.h);
//   the header (parity) pad carries no data byte, so only an erase or a
//   program names it.
// - brellan_scrub_probe: reads the first page of every bank; a bank whose
//   page does not read (uncorrectable, or a read error) puts all its chips
//   into `failed`, and of a page that reads, the chips whose bytes do not
//   read erased (judged as below).
// - brellan_scrub_blank: reads every page of each bank holding a chip of
//   `suspect` and charges every bit that does not read erased (1) to its
//   chip; a chip with more than BRELLAN_SCRUB_CHIP_BIT_LIMIT such bits in
//   one page is failed (every chip of those pages, suspect or not).
// - brellan_scrub_program: programs those pages with a pattern drawn from
//   `seed`, reads them back and charges every bit that differs from the
//   pattern the same way, then erases the EB; the chips a program or the
//   erase names are failed too. The EB is erased on return whenever the
//   erase succeeded.
// - Each answers 0 with `failed` (60 bytes, cleared first), or the error
//   of a media operation that named no chip (-EINVAL for an EB out of
//   range or a page without length, -ENOMEM without a buffer or request).
//   Uncorrectable reads are not errors here: their bytes are what is
//   judged.
// - brellan_scrub_check dispatches on the mode (QOR_SCRUB_PROBE, _BLANK,
//   _PROGRAM of log/object/qor_log_channel.h), the format's `scrub_check`.
#pragma once

#include <cstdint>

struct brellan_pipeline;

#define BRELLAN_SCRUB_MASK_BYTES 60u
#define BRELLAN_SCRUB_CHIP_BIT_LIMIT 8u

int brellan_scrub_probe(brellan_pipeline *pl, uint16_t eb, uint8_t *failed);
int brellan_scrub_blank(brellan_pipeline *pl, uint16_t eb, const uint8_t *suspect, uint8_t *failed);
int brellan_scrub_program(brellan_pipeline *pl, uint16_t eb, const uint8_t *suspect, uint32_t seed,
                          uint8_t *failed);
int brellan_scrub_check(brellan_pipeline *pl, uint16_t eb, int mode, const uint8_t *suspect, uint8_t *failed);
