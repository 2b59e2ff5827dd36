// Channel command encoders: one NAND operation as command-ring entries.
//
// Each encoder writes the address cycles of the page or block, the chip
// masks from the EB's LEB map record, the transfer lengths, the read's
// equalization values, and last the bank command word (0x190, or 0xD00 for
// programs), through the request engine's ring writer. It charges the bank
// resources of the request or flush record (one bank command per word, the
// parameter entries queued since the bank's last word, R equalization
// registers per equalization set), advances the bank's issued command
// sequence, and records the request's `cmd_last` for the bank. Encoders
// never wait and never fail: a use above the maximum is reported ("used
// too many resources") and fails the channel quietly.
//
// Read words ask for a completion report when they put the bank's issued
// sequence more than 50 ahead of the last reported one; erase, program,
// sync and reset words always do. With bank read caching on, a second read
// of the bank's last-read page skips the array read (opcode 8).
//
// Runs under the pipeline's issue lock; EB read counts are updated with
// atomic increments and the equalization cache under the equalization lock.
#pragma once

#include <cstdint>

#include "kernel/brellan/nand/brellan_nand.h"

#define BRELLAN_REG_ROW_PROGRAM 0xDC0u
#define BRELLAN_REG_PROGRAM_CMD 0xD00u
#define BRELLAN_REG_PROGRAM_LEN0 0xD04u
#define BRELLAN_REG_PROGRAM_LEN1 0xD08u
#define BRELLAN_REG_PROGRAM_MASK1 0xDB8u
#define BRELLAN_REG_PROGRAM_MASK0 0xDBCu
#define BRELLAN_REG_READ_LEN0 0x180u
#define BRELLAN_REG_READ_LEN1 0x184u
#define BRELLAN_REG_EQ_TRIGGER 0x1820u
#define BRELLAN_REG_EQ_VALUES 0x1824u
#define BRELLAN_REG_BANK_ADDR(b) (0x91Cu + 0x20u * (b))

#define BRELLAN_CMD_ERASE1 0x7EFFFF3u
#define BRELLAN_CMD_ERASE2 0x7EFFFF7u
#define BRELLAN_CMD_SYNC 0x7EFFFFBu
#define BRELLAN_CMD_PROGRAM1 0x7EFFFF1u
#define BRELLAN_CMD_PROGRAM_MARK 0x7EFFFFEu
#define BRELLAN_CMD_PROGRAM2 0x7EFFFF6u
#define BRELLAN_CMD_READ 0x7E07C00u
#define BRELLAN_READ_ARRAY 0x0u
#define BRELLAN_READ_TWO_PLANE 0x5u
#define BRELLAN_READ_TRANSFER 0x8u
#define BRELLAN_READ_PLANE_TRANSFER 0x9u
#define BRELLAN_READ_EQ_SET 0xDu
#define BRELLAN_CMD_REPORT 0x10u

// The read command word of a bank: retry step S (31 none), report bit, opcode.
static inline uint32_t brellan_read_word(uint32_t bank, uint32_t step, uint32_t report, uint32_t opcode) {
  return (bank << 28) | BRELLAN_CMD_READ | ((step & 31u) << 15) | ((step & 31u) << 5) | report | opcode;
}

void brellan_encode_erase(brellan_nand *ch, brellan_request *request, uint16_t eb);
// The NAND reads of one page transfer at media address `addr` (EB and
// logical byte offset in the EB's data space) moving `nand_bytes`. The
// offset inside the page is logical: it becomes a NAND offset by whole
// chunks (chunk_data logical bytes are chunk_bytes NAND bytes).
void brellan_encode_rw_command(brellan_nand *ch, brellan_request *request, uint64_t addr, uint32_t nand_bytes);
// The same read, addressed as page `page` of the EB's page space (before
// the physical page map) and NAND offset `nand_offset` inside it: the form
// of a read's physical start, used as is.
void brellan_encode_page_read(brellan_nand *ch, brellan_request *request, uint16_t eb, uint16_t page,
                              uint32_t nand_offset, uint32_t nand_bytes);
// NAND offset inside a page of a logical offset inside it.
uint32_t brellan_nand_offset_of(const brellan_nand *ch, uint32_t logical);
// The program command of a written page; `eb_page` = EB | page << 16.
void brellan_encode_flush_program(brellan_nand *ch, brellan_flush_record *record, uint32_t eb_page);
void brellan_encode_bank_sync(brellan_nand *ch, brellan_request *request, uint32_t bank);
// Hands an over-read EB to the client; without a client callback the EB's
// state word gets bit 3 and the answer is -25.
int brellan_read_disturb_notify(brellan_nand *ch, uint16_t eb, int level);

// Address cycles (exposed for the two-plane addressing and the tests).
void brellan_emit_column(brellan_nand *ch, uint32_t bank, uint32_t byte_offset);
void brellan_emit_row(brellan_nand *ch, uint16_t eb, uint32_t bank, uint32_t page, uint32_t plane, uint32_t target,
                      uint32_t mask, uint32_t extra);
void brellan_emit_plane_addr(brellan_nand *ch, uint32_t col0, uint32_t col1, uint16_t eb, uint32_t page,
                             uint32_t bank, bool with_column, bool first, bool second, uint32_t target);
void brellan_emit_plane_pair_addr(brellan_nand *ch, uint32_t col0, uint32_t col1, uint16_t eb, uint32_t page,
                                  uint32_t bank, bool first, bool second);
