// Packetizer and depacketizer command words of one pipeline.
//
// The packetizer (word at controller offset 0x300) turns the host write
// stream into the bytes of the page being filled: operation 0 copies host
// data, 1 writes zeros (all fill), 2 writes tagged packets, each packet's
// 8-byte header taken from the tag registers 0x308 / 0x30C, whose address
// the card increments per packet on bits 0-31 only. The depacketizer (word
// at 0x340, expected tags at 0x348 / 0x34C) turns the read stream into the
// host's: 0 deliver, 1 zeros (no media data), 2 check tags (header compared
// and stripped), 3 drop. Both words: bits 0-2 operation, bits 3-17 block
// count x 8, bits 18-27 block size in 8-byte words, bit 28 set, bit 31
// report (packetizer only).
//
// A length goes out in 4096-byte blocks: one word for a multiple of 4096,
// one word of one short block below 4096, else a word of whole blocks and
// one of the remainder; only the last word of a length carries the report
// bit. Every word is charged to the request (packetizer or depacketizer
// command resource) and advances the pipeline's counter (23-bit
// packetizer, 16-bit depacketizer); the request keeps the counter after
// its last word. A use above the request's charge is reported and fails
// the channel quietly. Runs under the pipeline's issue lock.
#pragma once

#include <cstdint>

#include "kernel/brellan/engine/brellan_engine.h"

#define BRELLAN_REG_PKT_CMD 0x300u
#define BRELLAN_REG_PKT_TAG_LO 0x308u
#define BRELLAN_REG_PKT_TAG_HI 0x30Cu
#define BRELLAN_REG_DEPKT_CMD 0x340u
#define BRELLAN_REG_DEPKT_TAG_LO 0x348u
#define BRELLAN_REG_DEPKT_TAG_HI 0x34Cu

#define BRELLAN_PKT_OP_COPY 0u
#define BRELLAN_PKT_OP_ZEROS 1u
#define BRELLAN_PKT_OP_TAGGED 2u
#define BRELLAN_DEPKT_OP_DELIVER 0u
#define BRELLAN_DEPKT_OP_ZEROS 1u
#define BRELLAN_DEPKT_OP_CHECK 2u
#define BRELLAN_DEPKT_OP_DROP 3u
#define BRELLAN_PKT_ALWAYS 0x10000000u
#define BRELLAN_PKT_REPORT 0x80000000u
#define BRELLAN_PKT_BLOCK 4096u

// Caller-side command numbers.
#define BRELLAN_PKT_CMD_COPY 1u
#define BRELLAN_PKT_CMD_FILL 2u
#define BRELLAN_PKT_CMD_TAGGED 3u
#define BRELLAN_DEPKT_CMD_DELIVER 1u
#define BRELLAN_DEPKT_CMD_DROP 2u
#define BRELLAN_DEPKT_CMD_CHECK 3u
#define BRELLAN_DEPKT_CMD_ZEROS 4u

static inline uint32_t brellan_pkt_word(uint32_t op, uint32_t count, uint32_t words) {
  return (op & 7u) | ((count << 3) & 0x3FFF8u) | ((words & 0x3FFu) << 18) | BRELLAN_PKT_ALWAYS;
}
static inline uint32_t brellan_pkt_tag_hi(uint64_t addr, uint8_t opcode) {
  return uint32_t((addr >> 32) & 0xFFFFu) << 16 | uint32_t((addr >> 48) & 0xFFu) << 8 | opcode;
}
// The words of `bytes` in the block form: 0, 1 or 2 written to out[].
uint32_t brellan_pkt_block_words(uint32_t op, uint32_t bytes, uint32_t out[2]);

// One packetizer command (1 copy, 2 fill, 3 tagged packets); `extra` is
// ORed into the last word. Answers the words written (0 for no bytes).
uint32_t brellan_do_issue_packetizer_command(brellan_req_engine *e, brellan_request *request, uint32_t cmd,
                                             uint32_t bytes, uint32_t packet_bytes, uint32_t opcode, uint64_t addr,
                                             uint32_t extra);
// One depacketizer command (1 deliver, 2 drop, 3 check tags, 4 zeros) of
// `bytes` (for check: payload bytes of packets of the request's
// `packet_size`).
void brellan_issue_depacketizer_command_no_req(brellan_req_engine *e, brellan_request *request, uint32_t cmd,
                                               uint64_t addr, uint32_t bytes, uint8_t opcode);
