// Attribution of corrected bits to dies.
//
// A page row's data bytes are spread over the bank's data pads, one byte per
// pad in the order of the set bits of the bank's data-pad mask, plane 0's
// rows first; the bank's header pad holds the XOR parity of each row. A die
// is (bank, plane, pad), indexed (bank x planes + plane) x pads + pad (at most
// BRELLAN_ECC_DIES). Chunks sit in the page one after the other with their
// check bytes, so the chunk at logical page offset o starts at physical byte
// (o / chunk_data_bytes) x chunk_bytes.
//
// brellan_ecc_place maps a physical byte of a bank's page to its die, row
// and plane; with a substitute pad (not BRELLAN_ECC_NO_PAD) the bytes of that
// pad are carried by the header pad. brellan_ecc_count_plain counts one per
// corrected bit for the die of its byte. brellan_ecc_count_parity is the
// scanner's form for a check read that rebuilt one pad from parity: in rows
// the chunk covers fully, bits of one row and plane are folded into a parity
// byte whose set bits are charged to the header pad's die when the row
// changes (and after the last bit); rows the chunk covers only in part count
// directly; the header pad itself is never charged directly. Positions are
// card bit positions in the chunk (byte = position / 8); the parity form
// sorts them in place. Counts saturate at 255; a byte outside the page is
// skipped and answered as -22 (the caller treats the event as unusable).
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_request.h"

#define BRELLAN_ECC_DIES 480u
#define BRELLAN_ECC_NO_PAD 0xFFFFFFFFu

struct brellan_ecc_layout {
  uint32_t banks, planes, pads;  // pads: every pad of a (bank, plane), data and header
  uint32_t plane_bytes;          // physical bytes of one plane of a page row set
  uint32_t chunk_data_bytes;     // logical bytes of a chunk
  uint32_t chunk_bytes;          // physical bytes of a chunk, check bytes included
  uint32_t data_pads[BRELLAN_MAX_BANKS];  // data-pad mask per bank
  uint32_t header_pad[BRELLAN_MAX_BANKS];
};

struct brellan_ecc_place_of {
  uint32_t die, row, plane, pad;
};

// 0, or -22 for a byte outside the page or a bank without data pads.
int brellan_ecc_place(const brellan_ecc_layout *lay, uint32_t bank, uint32_t byte, uint32_t substitute,
                      brellan_ecc_place_of *out);
// Physical byte of the page where the chunk at logical page offset `in_page` starts.
uint32_t brellan_ecc_chunk_start(const brellan_ecc_layout *lay, uint32_t in_page);

int brellan_ecc_count_plain(const brellan_ecc_layout *lay, uint32_t bank, uint32_t chunk_start,
                            const uint32_t *positions, uint32_t k, uint8_t counts[BRELLAN_ECC_DIES]);
int brellan_ecc_count_parity(const brellan_ecc_layout *lay, uint32_t bank, uint32_t chunk_start, uint32_t substitute,
                             uint32_t *positions, uint32_t k, uint8_t counts[BRELLAN_ECC_DIES]);
