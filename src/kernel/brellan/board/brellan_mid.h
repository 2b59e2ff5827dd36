// Board identity PROMs (MIDs): keys, the per-card image cache, PROM reads
// and writes, and the records of the older MID image form.
//
// A PROM is named by a 16-byte key: an EEPROM on the card's two-wire bus
// (bus address 0xA0 main board, 0xA8 / 0xB0 adapter boards) or a PROM
// behind the power management processor (a route of 1 to 8 bytes and an
// index). Images travel in the 1,032-byte identity buffer, the frame of the
// TLV image (lib/tlv/tlv.h): u16 used length, six bytes, 1,024 image bytes.
//
// The cache belongs to the card's master device; every lookup holds its
// semaphore "MID Cache List Lock" for writing, PROM read included, and a
// bus access inside takes the adapter mutex after it (order: cache
// semaphore, then "qor_i2s_adapter"). A miss while a tool holds the device
// lock is refused, so lock mode causes no bus traffic. An image of the MID
// form (byte 0 is 0 or 1) from an EEPROM at 0xA0, 0xA8 or 0xB0 is converted
// to board information when it enters the cache.
//
// Images read from a PROM are untrusted: every directory offset, record
// length and text length is checked against the 1,024 image bytes and the
// record's own payload before anything is copied; a record that does not
// fit is corrupt. EEPROM transfers are limited to offset + count <= 1,024,
// so they never spill into the neighbouring PROM's bus address, and a write
// always puts the write protection back on and gives the bus back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"
#include "lib/tlv/tlv.h"

struct brellan_pipeline;
struct norwyn_nand_device;

#define BRELLAN_MID_PROM_BYTES 1024u
#define BRELLAN_MID_BUFFER_BYTES TLV_IMAGE_SIZE
#define BRELLAN_MID_EEPROM_MAIN 0xA0u
#define BRELLAN_MID_EEPROM_ADAPTER_A 0xA8u
#define BRELLAN_MID_EEPROM_ADAPTER_B 0xB0u
#define BRELLAN_MID_WP_REGISTER 0x100Cu  // write protection: 1 on, 0 off; bit 31 reads the state
#define BRELLAN_MID_WRITE_CYCLE_US 5000u

struct brellan_mid_key {
  uint8_t bytes[16];
};
static_assert(sizeof(brellan_mid_key) == 16, "MID key is 16 bytes");

// Key fields.
uint32_t brellan_mid_key_address(const brellan_mid_key *key);  // EEPROM bus address (u32 at 0)
uint8_t brellan_mid_key_route_length(const brellan_mid_key *key);
uint8_t brellan_mid_key_index(const brellan_mid_key *key);  // byte 9
uint32_t brellan_mid_key_behind_pmp(const brellan_mid_key *key);  // u32 at 12
void brellan_mid_key_eeprom(brellan_mid_key *key, uint32_t address);
// 0 when equal; else the difference of the first differing field, or -1
// for different routes.
int brellan_mid_key_compare(const brellan_mid_key *a, const brellan_mid_key *b);

struct brellan_mid_cache_entry {
  brellan_mid_cache_entry *next;
  brellan_mid_cache_entry *prev;
  brellan_mid_key key;
  uint8_t converted;  // 1: board information converted from a MID image
  uint8_t pad[7];
  tlv_image image;    // the identity buffer
};

struct brellan_mid_cache {
  norwyn_rwsem lock;  // "MID Cache List Lock"
  brellan_mid_cache_entry *head;
  brellan_mid_cache_entry *tail;
  uint32_t count;
  bool ready;
};

// ---- the cache (on the card's master device) ----
void brellan_mid_cache_init(norwyn_nand_device *dev);
void brellan_mid_cache_flush(norwyn_nand_device *dev);
void brellan_mid_cache_destroy(norwyn_nand_device *dev);
// 0 with *entry, 1 when the image cannot be read or memory is short,
// -EINVAL for a miss in lock mode.
int brellan_mid_lookup(norwyn_nand_device *dev, const brellan_mid_key *key, brellan_mid_cache_entry **entry);
// Copies the cached 1,032-byte identity buffer: 0 or -EFAULT (-EINVAL for
// a miss in lock mode). The key and buffer are the raw bytes of the
// control request (a brellan_mid_key and a tlv_image).
int brellan_mid_read_cached(norwyn_nand_device *dev, const uint8_t key[16], uint8_t *buffer);

// ---- PROM access ----
// Reads the 1,024 image bytes of the PROM into the buffer.
int brellan_mid_read(norwyn_nand_device *dev, const brellan_mid_key *key, tlv_image *buffer);
// Writes `used` bytes of the buffer's image from PROM offset 0; a used
// length above 1,024 is refused (-EINVAL). The cache is not updated.
int brellan_mid_write(norwyn_nand_device *dev, const brellan_mid_key *key, const tlv_image *buffer);
// Takes the adapter mutex and selects the board switch: 0 or -1.
int brellan_mid_bus_lock(norwyn_nand_device *dev);
void brellan_mid_bus_unlock(norwyn_nand_device *dev);
// Caller holds the bus. 0 or negative; offset + count must not pass 1,024.
int brellan_mid_eeprom_read_raw(norwyn_nand_device *dev, uint32_t address, uint32_t offset, uint8_t *bytes,
                                uint32_t count);
// Takes the bus itself.
int brellan_mid_eeprom_read(norwyn_nand_device *dev, uint32_t address, uint32_t offset, uint8_t *bytes,
                            uint32_t count);
// Takes the bus itself: 0, -1 (write protection would not lift, or bad
// range), -2 (protection not restored), -EFAULT (bus), or the transfer's
// failure.
int brellan_mid_eeprom_write(norwyn_nand_device *dev, uint32_t address, const uint8_t *bytes, uint32_t offset,
                             uint32_t count);

// Behind-PMP PROM transport: the power management processor link fills
// these when it starts (space 7 at address index << 24). Answers the bytes
// moved, or a negative errno. Without a transport PMP keys read -EFAULT.
struct brellan_mid_pmp_transport {
  int (*read)(norwyn_nand_device *dev, const brellan_mid_key *key, uint32_t address, uint8_t *bytes,
              uint32_t count);
  int (*write)(norwyn_nand_device *dev, const brellan_mid_key *key, uint32_t address, const uint8_t *bytes,
               uint32_t count);
};
extern brellan_mid_pmp_transport brellan_mid_pmp;

// ---- the older MID image form ----
uint8_t brellan_crc8(uint8_t initial, const uint8_t *bytes, uint16_t count);

struct brellan_mid_header {
  uint8_t version;
  uint16_t directory[7];
  uint8_t crc;
};

#define BRELLAN_MID_TEXT_MAX 255

struct brellan_mid_identity {
  uint8_t kind;
  uint8_t length;
  uint8_t id[16];  // bytes 2-7 of the record: the serial number, big-endian
  uint8_t extra[4];
  uint8_t text_len[4];
  char text[4][BRELLAN_MID_TEXT_MAX + 1];  // NUL-terminated
  uint8_t tail[4];
  uint8_t crc;
};

struct brellan_mid_label {
  uint8_t kind;
  uint8_t length;
  uint8_t text_len[2];
  char text[2][BRELLAN_MID_TEXT_MAX + 1];
  uint8_t crc;
};

struct brellan_mid_property {
  uint8_t kind;
  uint8_t length;
  uint8_t name_len;
  uint8_t value_len;
  char name[BRELLAN_MID_TEXT_MAX + 1];
  char value[BRELLAN_MID_TEXT_MAX + 1];
  uint8_t crc;
};

// Parsed board record, 54 bytes at the offsets of the largest kind (12).
// Fields the stored kind lacks read as all ones.
struct __attribute__((packed)) brellan_mid_board_record {
  uint8_t kind;
  uint8_t length;
  uint64_t flags;
  uint16_t values[4];  // the fourth is used
  uint32_t a;
  uint32_t b;
  uint8_t byte26;
  uint32_t c;
  uint32_t d;
  uint32_t e;
  uint16_t f;
  uint32_t g;
  uint16_t h[4];
  uint8_t crc;
};
static_assert(sizeof(brellan_mid_board_record) == 54, "board record is 54 bytes");
static_assert(offsetof(brellan_mid_board_record, a) == 18, "value A at 18");
static_assert(offsetof(brellan_mid_board_record, c) == 27, "value C at 27");
static_assert(offsetof(brellan_mid_board_record, f) == 39, "value F at 39");
static_assert(offsetof(brellan_mid_board_record, h) == 45, "values H at 45");

#define BRELLAN_MID_ALL_ONES16 0xFFFFu
#define BRELLAN_MID_ALL_ONES32 0xFFFFFFFFu

// Each takes an identity buffer holding a MID image.
int brellan_mid_check_header(const tlv_image *buffer, brellan_mid_header *out);
int brellan_mid_parse_identity(const tlv_image *buffer, brellan_mid_identity *out);
int brellan_mid_parse_label(const tlv_image *buffer, brellan_mid_label *out);
int brellan_mid_parse(const tlv_image *buffer, brellan_mid_board_record *out);
int brellan_mid_parse_property(const tlv_image *buffer, uint32_t index, brellan_mid_property *out);
int brellan_mid_read_kind5(const tlv_image *buffer, uint8_t out[7]);
int brellan_mid_read_kind7(const tlv_image *buffer, uint8_t out[8]);
int brellan_mid_directory_full(const tlv_image *buffer);
uint64_t brellan_mid_serial_number(const brellan_mid_identity *id);
uint32_t brellan_mid_part_number(const brellan_mid_identity *id);
uint32_t brellan_mid_part_revision(const brellan_mid_identity *id);
uint32_t brellan_mid_board_kind(const brellan_mid_identity *id);
uint32_t brellan_mid_board_kind_of_part(uint32_t part_number);
