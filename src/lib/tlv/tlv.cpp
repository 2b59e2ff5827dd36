/*
 * Reads and writes a fixed-size area of CRC-protected blocks that hold tag-length-value records. A
 * reader positions a cursor on a block, then walks that block's records; both offsets live in the
 * cursor. Block steps verify the CRC, while record steps check bounds only and rely on the block
 * having been validated. A writer initialises the image, then opens a block, adds its records and
 * seals it before opening the next. The image's used length is the state the writers share: it
 * says where the next byte goes.
 */
#include "lib/tlv/tlv.h"

#include <cstring>

namespace {

inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Header and content of a block at `offset` lie inside the area: the same
// bounds the block check demands, without the CRC.
bool block_in_bounds(const uint8_t *area, uint32_t offset, uint16_t *length) {
  if (offset + 4 > TLV_AREA_SIZE) return false;
  const uint8_t *b = area + offset;
  uint16_t len = get16(b + 2);
  // Content starts at offset + 4, so this keeps the block's end at 1023 or lower: at offset 0 a
  // length of 1019 passes and 1020 does not.
  if (b[0] != TLV_BLOCK_MARKER || len < 2 || offset + len >= TLV_AREA_SIZE - 4) return false;
  *length = len;
  return true;
}

// The writers' view of the open block: it must be the image's last block,
// ending exactly at the used length. Answers the image's area or null.
uint8_t *writer_area(uint16_t *used, uint8_t *block, uint16_t *length) {
  if (!used || !block) return nullptr;
  // The used length is the first field of the image.
  uint8_t *area = reinterpret_cast<tlv_image *>(used)->area;
  uint32_t u = *used;
  if (u > TLV_AREA_SIZE || block < area || block + 4 > area + u) return nullptr;
  uint16_t len = get16(block + 2);
  // Records go in at the used length, so growing an earlier block would make its length cover
  // bytes that belong to another block.
  if (block + 4 + len != area + u) return nullptr;
  *length = len;
  return area;
}

}  // namespace

// Works from the top bit down with no final XOR. The ASCII digits 123456789 give 0x29B1, and a
// count of zero gives 0xFFFF.
uint16_t crc16_ccitt_false(const uint8_t *bytes, uint16_t count) {
  uint16_t crc = 0xFFFF;
  for (uint32_t i = 0; i < count; i++) {
    crc ^= uint16_t(bytes[i] << 8);
    for (int b = 0; b < 8; b++) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// ---- reading ----

void tlv_cursor_init(const tlv_image *image, tlv_cursor *cursor) {
  cursor->block = 0;
  cursor->record = 0;
  cursor->image = image;
}

bool tlv_block_valid(const uint8_t *block, uint16_t offset) {
  if (!block) return false;
  // The block's own offset bounds what may be read behind the pointer.
  if (uint32_t(offset) + 4 > TLV_AREA_SIZE) return false;
  uint16_t len = get16(block + 2);
  // The minimum of 2 is the CRC itself and keeps len - 2 from going negative. A block just opened
  // has length 0 and fails here.
  if (block[0] != TLV_BLOCK_MARKER || len < 2 || uint32_t(offset) + len >= TLV_AREA_SIZE - 4) return false;
  uint16_t stored = get16(block + 4 + len - 2);
  return crc16_ccitt_false(block + 4, uint16_t(len - 2)) == stored;
}

uint8_t tlv_block_type(const uint8_t *block) { return block[1]; }
uint16_t tlv_block_length(const uint8_t *block) { return get16(block + 2); }

const uint8_t *tlv_cursor_block(const tlv_cursor *cursor) { return cursor->image->area + cursor->block; }

const uint8_t *tlv_current_block(const tlv_cursor *cursor) {
  if (!cursor || !cursor->image || cursor->block >= TLV_AREA_SIZE) return nullptr;
  const uint8_t *b = cursor->image->area + cursor->block;
  return tlv_block_valid(b, cursor->block) ? b : nullptr;
}

const uint8_t *tlv_first_block(const tlv_image *image, tlv_cursor *cursor) {
  tlv_cursor_init(image, cursor);
  return tlv_current_block(cursor);
}

const uint8_t *tlv_next_block(tlv_cursor *cursor) {
  // Only a valid block's length may be trusted to find the next one.
  const uint8_t *cur = tlv_current_block(cursor);
  if (!cur) return nullptr;
  uint32_t next = uint32_t(cursor->block) + 4 + get16(cur + 2);
  if (next >= TLV_AREA_SIZE) return nullptr;
  // Saved so that a failed step leaves the cursor on the last valid block, with its record
  // position intact.
  uint16_t old_block = cursor->block, old_record = cursor->record;
  cursor->block = uint16_t(next);
  cursor->record = 0;
  const uint8_t *b = tlv_current_block(cursor);
  if (!b) {
    cursor->block = old_block;
    cursor->record = old_record;
  }
  return b;
}

// Restarts at the first block on each call, so further blocks of the same type are reached with
// tlv_next_block. After a miss the cursor rests on the last valid block, or at offset 0 if there
// is none.
const uint8_t *tlv_find_block(const tlv_image *image, uint8_t type, tlv_cursor *cursor) {
  for (const uint8_t *b = tlv_first_block(image, cursor); b; b = tlv_next_block(cursor))
    if (b[1] == type) return b;
  return nullptr;
}

const uint8_t *tlv_current_record(const tlv_cursor *cursor) {
  if (!cursor || !cursor->image) return nullptr;
  const uint8_t *area = cursor->image->area;
  uint16_t len;
  if (!block_in_bounds(area, cursor->block, &len)) return nullptr;
  uint32_t r = cursor->record;
  const uint8_t *records = area + cursor->block + 4;
  if (r >= uint32_t(len - 2)) return nullptr;  // a record starts before the CRC
  uint32_t n = records[r + 1];
  if (r + 2 + n >= len) return nullptr;
  return records + r;
}

const uint8_t *tlv_first_record(tlv_cursor *cursor) {
  cursor->record = 0;
  return tlv_current_record(cursor);
}

const uint8_t *tlv_next_record(tlv_cursor *cursor) {
  const uint8_t *area = cursor->image->area;
  uint16_t len;
  if (!block_in_bounds(area, cursor->block, &len)) return nullptr;
  uint32_t r = cursor->record;
  if (r >= uint32_t(len - 2)) return nullptr;
  uint32_t next = r + 2 + area[cursor->block + 4 + r + 1];
  if (next >= len) return nullptr;
  // The offset moves even if the check that follows answers null, unlike a failed block step.
  cursor->record = uint16_t(next);
  return tlv_current_record(cursor);
}

const uint8_t *tlv_find_record(tlv_cursor *cursor, uint8_t tag) {
  for (const uint8_t *r = tlv_first_record(cursor); r; r = tlv_next_record(cursor))
    if (r[0] == tag) return r;
  return nullptr;
}

uint8_t tlv_record_tag(const uint8_t *record) { return record[0]; }
uint8_t tlv_record_length(const uint8_t *record) { return record[1]; }
const uint8_t *tlv_record_value(const uint8_t *record) { return record + 2; }

bool tlv_record_flag(const uint8_t *record) { return record[1] >= 1 && record[2] != 0; }
uint8_t tlv_record_u8(const uint8_t *record) { return record[1] >= 1 ? record[2] : 0; }

uint16_t tlv_record_u16(const uint8_t *record) {
  uint8_t n = record[1];
  if (n == 0) return 0;
  if (n == 1) return record[2];
  return get16(record + 2);
}

uint32_t tlv_record_u32(const uint8_t *record) {
  uint8_t n = record[1];
  if (n == 0) return 0;
  if (n == 1) return record[2];
  if (n < 4) return get16(record + 2);
  return uint32_t(record[2]) | uint32_t(record[3]) << 8 | uint32_t(record[4]) << 16 | uint32_t(record[5]) << 24;
}

// An empty value also answers 0, so compare the record's length with the capacity to tell the two
// cases apart.
uint32_t tlv_record_copy(const uint8_t *record, void *buffer, uint32_t capacity) {
  uint32_t n = record[1];
  if (n > capacity) return 0;
  memcpy(buffer, record + 2, n);
  return n;
}

char *tlv_record_string(const uint8_t *record, char *buffer, uint32_t size) {
  if (!buffer || size == 0) return buffer;
  uint32_t n = record[1];
  if (n > size - 1) n = size - 1;
  memcpy(buffer, record + 2, n);
  buffer[n] = '\0';
  return buffer;
}

// ---- writing ----

void tlv_image_init(tlv_image *image) {
  image->used = 0;
  // 0xFF is not the block marker, so a fresh image reads as having no blocks.
  memset(image->area, 0xFF, sizeof(image->area));
}

uint8_t *tlv_block_open(tlv_image *image, uint8_t type) {
  uint32_t u = image->used;
  // At the highest accepted position, 1017, the header takes 1017 to 1020, the CRC 1021 and 1022,
  // and byte 1023 stays free.
  if (u > TLV_AREA_SIZE - 7) return nullptr;  // header, CRC and end mark must fit
  uint8_t *b = image->area + u;
  b[0] = TLV_BLOCK_MARKER;
  b[1] = type;
  put16(b + 2, 0);
  image->used = uint16_t(u + 4);
  image->area[u + 4] = TLV_OPEN_MARK;
  return b;
}

int tlv_add_bytes(uint16_t *used, uint8_t *block, uint8_t tag, const void *bytes, uint32_t n) {
  uint16_t len;
  uint8_t *area = writer_area(used, block, &len);
  if (!area || n > 255) return -1;
  uint32_t u = *used;
  // No room is kept for the CRC here: records may fill the area to its end, and tlv_block_seal
  // then refuses the block.
  if (u + 2 + n > TLV_AREA_SIZE) return -1;
  uint8_t *r = area + u;
  r[0] = tag;
  r[1] = uint8_t(n);
  // The source may lie in the same image, as when tlv_add_copy repeats a record. With n at 0 the
  // pointer is not used.
  if (n) memmove(r + 2, bytes, n);
  put16(block + 2, uint16_t(len + 2 + n));
  *used = uint16_t(u + 2 + n);
  return 0;
}

int tlv_add_u8(uint16_t *used, uint8_t *block, uint8_t tag, uint8_t value) {
  return tlv_add_bytes(used, block, tag, &value, 1);
}

int tlv_add_flag(uint16_t *used, uint8_t *block, uint8_t tag, uint8_t value) {
  return tlv_add_u8(used, block, tag, value);
}

int tlv_add_u16(uint16_t *used, uint8_t *block, uint8_t tag, uint16_t value) {
  uint8_t v[2];
  put16(v, value);
  return tlv_add_bytes(used, block, tag, v, 2);
}

int tlv_add_u32(uint16_t *used, uint8_t *block, uint8_t tag, uint32_t value) {
  uint8_t v[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
  return tlv_add_bytes(used, block, tag, v, 4);
}

int tlv_add_string(uint16_t *used, uint8_t *block, uint8_t tag, const char *text) {
  if (!text) return -1;
  // Scanning stops at 256, which is enough for tlv_add_bytes to refuse an overlong text instead of
  // cutting it.
  size_t n = strnlen(text, 256);
  return tlv_add_bytes(used, block, tag, text, uint32_t(n));
}

int tlv_add_copy(uint16_t *used, uint8_t *block, const uint8_t *record) {
  if (!record) return -1;
  return tlv_add_bytes(used, block, record[0], record + 2, record[1]);
}

int tlv_block_seal(uint16_t *used, uint8_t *block) {
  uint16_t len;
  uint8_t *area = writer_area(used, block, &len);
  if (!area) return -1;
  uint32_t u = *used;
  // A block is read back only when at least one byte of the area follows
  // it (the end mark's place): refuse a seal that would end at the area's
  // last byte, or the block would be written and then never found.
  if (u + 2 >= TLV_AREA_SIZE) return -1;
  // Here len counts record bytes only, so the CRC lands right behind them. The stored length then
  // grows by 2, which tlv_block_valid takes off again.
  put16(block + 4 + len, crc16_ccitt_false(block + 4, len));
  put16(block + 2, uint16_t(len + 2));
  *used = uint16_t(u + 2);
  return 0;
}

int tlv_image_append_zero(tlv_image *image) {
  if (image->used >= TLV_AREA_SIZE) return -1;
  // Zero is not the block marker, so the walk ends here. The used length moves past it, so a block
  // opened afterwards would not be reached.
  image->area[image->used] = 0;
  image->used++;
  return 0;
}
