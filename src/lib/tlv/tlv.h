// TLV record container: the identity image shared by the driver and the
// device library.
//
// An image is a fixed 1,032-byte buffer: a u16 used length (kept by the
// writers), six bytes the container never touches, and a 1,024-byte block
// area (0xFF when fresh). The area holds blocks {2, type, u16 L, L - 2 bytes
// of records, u16 CRC-16/CCITT-FALSE of those record bytes}; a record is
// {tag, n, n value bytes}. All numbers are little-endian. The walk ends at
// the first position where no valid block stands.
//
// Readers return pointers into the caller's image, or null. They never
// read outside the block area, whatever lengths the image claims: images
// come from identity PROMs and tools, so every length is checked before
// use. Writers append at the used length and refuse (null or -1, nothing
// written) anything that would end past the area, the block seal included.
// The module has no state and allocates nothing; it depends on nothing but
// the C library headers.
#pragma once

#include <cstddef>
#include <cstdint>

#define TLV_IMAGE_SIZE 1032u
#define TLV_HEADER_SIZE 8u
#define TLV_AREA_SIZE 1024u
#define TLV_BLOCK_MARKER 2u
#define TLV_OPEN_MARK 0x55u

struct tlv_image {
  uint16_t used;        // bytes of the block area in use (writers only)
  uint8_t reserved[6];  // not interpreted by the container
  uint8_t area[TLV_AREA_SIZE];
};
static_assert(sizeof(tlv_image) == TLV_IMAGE_SIZE, "TLV image is 1,032 bytes");
static_assert(offsetof(tlv_image, area) == TLV_HEADER_SIZE, "block area at byte 8");

// Read cursor. The record offset is 16 bits wide so that a walk reaches
// every record of a block, also those past byte 255 of its record area.
struct tlv_cursor {
  uint16_t block;   // block offset in the area
  uint16_t record;  // offset from the first record byte of the block
  const tlv_image *image;
};

uint16_t crc16_ccitt_false(const uint8_t *bytes, uint16_t count);

// ---- reading ----
void tlv_cursor_init(const tlv_image *image, tlv_cursor *cursor);
const uint8_t *tlv_first_block(const tlv_image *image, tlv_cursor *cursor);
const uint8_t *tlv_next_block(tlv_cursor *cursor);
const uint8_t *tlv_current_block(const tlv_cursor *cursor);
const uint8_t *tlv_cursor_block(const tlv_cursor *cursor);  // no check
const uint8_t *tlv_find_block(const tlv_image *image, uint8_t type, tlv_cursor *cursor);
// `block` must point at area offset `offset` of an image.
bool tlv_block_valid(const uint8_t *block, uint16_t offset);
uint8_t tlv_block_type(const uint8_t *block);
uint16_t tlv_block_length(const uint8_t *block);  // L

const uint8_t *tlv_first_record(tlv_cursor *cursor);
const uint8_t *tlv_next_record(tlv_cursor *cursor);
const uint8_t *tlv_current_record(const tlv_cursor *cursor);
const uint8_t *tlv_find_record(tlv_cursor *cursor, uint8_t tag);

uint8_t tlv_record_tag(const uint8_t *record);
uint8_t tlv_record_length(const uint8_t *record);
const uint8_t *tlv_record_value(const uint8_t *record);
// Numeric readers; a record without value bytes reads as 0.
bool tlv_record_flag(const uint8_t *record);
uint8_t tlv_record_u8(const uint8_t *record);
uint16_t tlv_record_u16(const uint8_t *record);
uint32_t tlv_record_u32(const uint8_t *record);
// Bytes copied; 0 (buffer untouched) when the value does not fit.
uint32_t tlv_record_copy(const uint8_t *record, void *buffer, uint32_t capacity);
// NUL-terminated copy of at most size - 1 value bytes; returns the buffer.
char *tlv_record_string(const uint8_t *record, char *buffer, uint32_t size);

// ---- writing ----
void tlv_image_init(tlv_image *image);
// The new block, or null when the used length is above 1,017.
uint8_t *tlv_block_open(tlv_image *image, uint8_t type);
// `used` is the image's used-length field and `block` the image's last
// block (the one tlv_block_open returned); 0, or -1 when refused.
int tlv_add_u8(uint16_t *used, uint8_t *block, uint8_t tag, uint8_t value);
int tlv_add_flag(uint16_t *used, uint8_t *block, uint8_t tag, uint8_t value);
int tlv_add_u16(uint16_t *used, uint8_t *block, uint8_t tag, uint16_t value);
int tlv_add_u32(uint16_t *used, uint8_t *block, uint8_t tag, uint32_t value);
// Values longer than 255 bytes are refused.
int tlv_add_bytes(uint16_t *used, uint8_t *block, uint8_t tag, const void *bytes, uint32_t n);
int tlv_add_string(uint16_t *used, uint8_t *block, uint8_t tag, const char *text);
int tlv_add_copy(uint16_t *used, uint8_t *block, const uint8_t *record);
// Stores the CRC after the records: 0, or -1 (nothing written) when the two
// CRC bytes would not end before the area's last byte (a block that fills
// the area to its end is not read back: the walk needs the byte after it).
int tlv_block_seal(uint16_t *used, uint8_t *block);
// Writes the end byte 0 at the used length: 0, or -1 when the area is full.
int tlv_image_append_zero(tlv_image *image);
