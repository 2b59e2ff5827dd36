// Log entry formats: the opcodes of the entries that follow the EB opener,
// their lengths, the common packet header, and the two notes the log
// writes itself (EB note and erase note).
//
// Contract:
// - The opcode list is qor_log_opcodes.def; qor_log_entry_length answers
//   the length of an entry from its opcode and the log layout, or -EINVAL
//   for opcodes without one (0x84 included: the opener is only valid at
//   the start of an EB).
// - The records are the on-media layouts byte for byte (little-endian
//   host; offsets checked at compile time).
#pragma once

#include <cstddef>
#include <cstdint>

struct qor_log_layout;

enum qor_log_op {
#define QOR_LOG_OP(first, last, name, kind, bytes) QOR_LOG_OP_##name = first,
#include "kernel/log/entry/qor_log_opcodes.def"
#undef QOR_LOG_OP
};

#define QOR_LOG_ADDR_EB_NOTE 0xfffffffffc0000ull
#define QOR_LOG_ADDR_ERASE_NOTE 0xffffffffff79d0ull
#define QOR_LOG_ADDR_DISCARD 0xffffffffff79f0ull
#define QOR_LOG_ADDR_INDEX_FIRST 0xffffffffff7a00ull
#define QOR_LOG_ADDR_INDEX_LAST 0xffffffffff7dffull
#define QOR_LOG_ADDR_EB_FOOTER 0xfffffffaf60000ull
#define QOR_LOG_CHECKPOINT_END_BYTES 48u

// Length of an entry with this opcode; 0 or -EINVAL.
int qor_log_entry_length(const struct qor_log_layout *layout, uint32_t opcode, uint32_t *length);
// Name of an opcode's row ("DATA_PACKET"), or null without one.
const char *qor_log_op_name(uint32_t opcode);
// The opcode as readers report it: 0x9X as 0x90, 0xAX as 0xA0.
static inline uint32_t qor_log_op_class(uint32_t opcode) {
  return (opcode & 0xF0) == 0x90 || (opcode & 0xF0) == 0xA0 ? (opcode & 0xF0) : opcode;
}

struct qor_packet_header {
  uint8_t opcode;
  uint8_t addr_hi;   // logical address bits 48-55
  uint16_t addr_mid; // bits 32-47
  uint32_t addr_lo;  // bits 0-31
};
static_assert(sizeof(qor_packet_header) == 8);
static_assert(offsetof(qor_packet_header, addr_mid) == 2);
static_assert(offsetof(qor_packet_header, addr_lo) == 4);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-media records are little-endian");

static inline uint64_t qor_packet_addr(const struct qor_packet_header *h) {
  return ((uint64_t)h->addr_hi << 48) | ((uint64_t)h->addr_mid << 32) | h->addr_lo;
}
static inline void qor_packet_header_set(struct qor_packet_header *h, uint8_t opcode, uint64_t addr) {
  h->opcode = opcode;
  h->addr_hi = (uint8_t)(addr >> 48);
  h->addr_mid = (uint16_t)(addr >> 32);
  h->addr_lo = (uint32_t)addr;
}

// EB note: system packet at 0xfffffffffc0000 + EB.
struct qor_eb_note {
  struct qor_packet_header header; // 0xA0
  uint32_t erase_count;            // + 1 when written after an erase
  uint32_t time_stamp;
  uint64_t zero;
  uint32_t pairs[8][2];            // pair i: twice the u32 at 132 + 4i of the LEB-map record
};
static_assert(sizeof(qor_eb_note) == 88);
static_assert(offsetof(qor_eb_note, erase_count) == 8);
static_assert(offsetof(qor_eb_note, time_stamp) == 12);
static_assert(offsetof(qor_eb_note, pairs) == 24);

// Erase note: system packet at 0xffffffffff79d0.
struct qor_erase_note {
  struct qor_packet_header header; // 0xA0
  uint8_t zero_8;
  uint8_t with_map;                // 1 when bank_values holds the LEB-map values
  uint16_t eb;
  uint32_t zero_12;
  uint32_t erase_count;
  uint32_t time_stamp;
  uint8_t bank_values[64];         // bytes 4..67 of the EB's LEB-map record
};
static_assert(sizeof(qor_erase_note) == 88);
static_assert(offsetof(qor_erase_note, with_map) == 9);
static_assert(offsetof(qor_erase_note, eb) == 10);
static_assert(offsetof(qor_erase_note, erase_count) == 16);
static_assert(offsetof(qor_erase_note, time_stamp) == 20);
static_assert(offsetof(qor_erase_note, bank_values) == 24);

// Builds the EB note of an EB: erase count (+ 1 after an erase), time
// stamp, and pair i = twice lebmap_words[i] (the u32 at 132 + 4i of the
// EB's LEB-map record).
void qor_eb_note_build(struct qor_eb_note *note, uint16_t eb, uint32_t erase_count, int after_erase,
                       uint32_t time_stamp, const uint32_t lebmap_words[8]);
// Builds an erase note; bank_values (64 bytes) null means without map.
void qor_erase_note_build(struct qor_erase_note *note, uint16_t eb, uint32_t erase_count, uint32_t time_stamp,
                          const uint8_t *bank_values);

// Media position of a log entry: byte offset within the EB in bits 0-31,
// EB in bits 32-47, page in bits 48-63.
static inline uint64_t qor_log_media_pos(uint16_t eb, uint32_t page, uint32_t offset) {
  return ((uint64_t)page << 48) | ((uint64_t)eb << 32) | offset;
}
static inline uint16_t qor_log_media_pos_eb(uint64_t pos) { return (uint16_t)(pos >> 32); }
static inline uint32_t qor_log_media_pos_offset(uint64_t pos) { return (uint32_t)pos; }
