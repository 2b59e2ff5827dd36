// Die failure masks and the multi-plane parameter triples.
//
// A die is (bank b, plane p, pad d) with index (b x planes + p) x total
// pads + d; a die mask is 480 bits (60 bytes). When a NAND command completes
// with bad status on some dies, the completion service hands the mask here:
// dies of switched-off pads (the pad-disable register) and of pads the EB
// no longer uses do not count; what remains fails the request (status -5)
// or marks its flush record, and failing header-pad dies are marked failed
// in the EB's statistics.
//
// The triples tell the card, before each read or program command, how many
// bytes each plane's pads move and which pads take part: reads write
// 0x1558 (length per module and bytes), 0x1588 (data-pad mask) and 0x158C
// (granule offset and bit-flip report flags); programs 0x1548, 0x1580 and
// 0x1584 (the header pad). A LEB map record whose data-pad mask is empty is
// refused (-22) before anything is queued, never divided by.
//
// Failure handling runs in the completion service: die marks and pad
// counters under "ecc-count-lock", flush records under the flush lock; the
// triples are written under the issue lock with their command.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_REG_MP_READ_LEN 0x1558u
#define BRELLAN_REG_MP_READ_PADS 0x1588u
#define BRELLAN_REG_MP_READ_FLAGS 0x158Cu
#define BRELLAN_REG_MP_FLUSH_LEN 0x1548u
#define BRELLAN_REG_MP_FLUSH_PADS 0x1580u
#define BRELLAN_REG_MP_FLUSH_HEADER 0x1584u
#define BRELLAN_MP_REPORT 0x40000000u
#define BRELLAN_MP_REPORT_LAST 0xC0000000u

bool brellan_mask_drop_padmask(brellan_nand *ch, uint8_t *mask);
bool brellan_mask_drop_invalid_pads(brellan_nand *ch, uint16_t eb, uint8_t *mask);
bool brellan_header_pad_failures(brellan_nand *ch, const uint8_t *mask, uint8_t *out);
int brellan_eb_mark_failed(brellan_nand *ch, uint16_t eb);
int brellan_flush_record_failure(brellan_nand *ch, uint16_t eb, uint32_t tag, uint8_t *mask);
// Applies a die failure to a request: 1 (the failure was handled).
int brellan_request_nand_failure(brellan_nand *ch, uint8_t *mask, brellan_request *request);
// The issued request whose command window on `bank` holds command count
// `seq` takes the failure: 1 when one was found, else 0.
int brellan_request_tag_nand_failure(brellan_nand *ch, uint32_t bank, uint32_t seq, uint8_t *mask);
// A command-failure record of the completion ring (kind 16 + bank, the
// command's count in bits 8-29; the block's first word holds the EB in
// bits 0-15): offered to the request that owns the command, then to the
// flush record of the page (a program trigger). 1 when either took it.
int brellan_nand_command_failure(brellan_nand *ch, uint32_t record, uint32_t first_word, uint8_t *mask);

// The read triple of one page transfer: {EB, page, byte offset}, NAND
// bytes; out: per-plane lengths and byte offsets. 0, or -22 for an EB
// without a usable LEB map record.
int brellan_mp_rw_params(brellan_nand *ch, uint16_t eb, uint32_t page, uint32_t offset, uint32_t nand_bytes,
                         uint32_t lengths[2], uint32_t offsets[2], bool report);
int brellan_mp_flush_params(brellan_nand *ch, uint16_t eb, uint32_t page, uint32_t lengths[2]);

// One ring entry aimed at controller register `reg`, counted as a pending
// parameter of the bank.
void brellan_nand_emit(brellan_nand *ch, uint32_t bank, uint32_t reg, uint32_t value);
