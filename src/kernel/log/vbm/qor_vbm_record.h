// The validity-bitmap record of one EB as it is stored in the log, and the
// reserved logical slots that hold these records.
//
// Contract:
// - `qor_vbm_record_header` is the record's first 16 bytes, byte for byte;
//   the rest of the first sector is zero, then follow the EB's bitmap
//   blocks (4096 bytes each, bit u at bit u & 31 of 32-bit word u >> 5).
// - The record of EB e occupies the first slot_sectors - 1 sectors of its
//   slot at QOR_VBM_SLOT_BASE + e x slot_sectors, written as data packets
//   of kind QOR_VBM_PACKET_KIND.
// - `qor_vbm_location` says where a LEB's newest record sits (byte offset
//   of its first packet within the holding EB); EB QOR_LEB_NONE: no record.
// - Positions are (LEB sequence << 24) | unit index and compare by age.
#pragma once

#include <cstddef>
#include <cstdint>

#define QOR_VBM_SLOT_BASE 0xfffffffef70000ull
#define QOR_VBM_SLOT_RANGE 0x1000000ull
#define QOR_VBM_PACKET_KIND 0xA0u
#define QOR_VBM_BLOCK_BYTES 4096u
#define QOR_VBM_BLOCK_BITS 32768u
#define QOR_VBM_NO_EB 0xFFFFu

struct qor_vbm_record_header {
  uint16_t zero0;
  uint16_t eb;
  uint32_t zero4;
  uint64_t position;
};
static_assert(sizeof(qor_vbm_record_header) == 16);
static_assert(offsetof(qor_vbm_record_header, eb) == 2);
static_assert(offsetof(qor_vbm_record_header, zero4) == 4);
static_assert(offsetof(qor_vbm_record_header, position) == 8);

struct qor_vbm_location {
  uint32_t offset;
  uint16_t eb;
  uint16_t zero;
};
static_assert(sizeof(qor_vbm_location) == 8);
static_assert(offsetof(qor_vbm_location, eb) == 4);
static_assert(offsetof(qor_vbm_location, zero) == 6);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "on-media records are little-endian");

static inline uint64_t qor_vbm_position(uint64_t sequence, uint32_t unit) {
  return (sequence << 24) | (unit & 0xffffffu);
}
// Bitmap blocks per EB for the largest data-unit count of an EB.
static inline uint32_t qor_vbm_blocks(uint32_t units) {
  return (units + QOR_VBM_BLOCK_BITS - 1) / QOR_VBM_BLOCK_BITS;
}
// Sectors of one slot: the record's sectors plus one spare.
static inline uint32_t qor_vbm_slot_sectors(uint32_t blocks, uint32_t sector_size) {
  return (blocks * QOR_VBM_BLOCK_BYTES + sector_size - 1) / sector_size + 2;
}
static inline uint64_t qor_vbm_slot_lba(uint32_t slot_sectors, uint32_t eb) {
  return QOR_VBM_SLOT_BASE + (uint64_t)eb * slot_sectors;
}

void qor_vbm_header_fill(struct qor_vbm_record_header *h, uint16_t eb, uint64_t position);
// 0 when the header is the record of `eb`, -EIO otherwise.
int qor_vbm_header_check(const struct qor_vbm_record_header *h, uint16_t eb);
