/*
 * Fetches a card's identity PROM images over the two-wire bus or through the power management
 * processor's hooks, caches them per card, and takes the older image form apart. A lookup searches
 * the cache by key; a miss reads the PROM, converts the image where it can and links it at the
 * tail. The cache functions share the mid_cache of the device brellan_mid_cache_dev names, and it
 * must be initialised before a lookup can succeed. The record parsers keep no state: they go from
 * the header's directory to a CRC-checked record, apart from the kind 7 reader, which uses a fixed
 * offset.
 */
#include "kernel/brellan/board/brellan_mid.h"

#include <cerrno>

#include "kernel/brellan/board/brellan_board_info.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/util/kqor_string.h"
#include "kernel/port/shim/kqor_time.h"

// Both hooks start out null, and brellan_mid_read and brellan_mid_write test theirs before
// calling, so a PMP key fails with -EFAULT until a transport is installed.
brellan_mid_pmp_transport brellan_mid_pmp = {nullptr, nullptr};

// ---- keys ----

namespace {
inline uint32_t get32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
}  // namespace

// Byte 0 has two meanings: the low byte of the bus address in an EEPROM key, the route length in a
// PMP key. Test brellan_mid_key_behind_pmp first to know which accessor applies.
uint32_t brellan_mid_key_address(const brellan_mid_key *key) { return get32(key->bytes); }
uint8_t brellan_mid_key_route_length(const brellan_mid_key *key) { return key->bytes[0]; }
uint8_t brellan_mid_key_index(const brellan_mid_key *key) { return key->bytes[9]; }
uint32_t brellan_mid_key_behind_pmp(const brellan_mid_key *key) { return get32(key->bytes + 12); }

void brellan_mid_key_eeprom(brellan_mid_key *key, uint32_t address) {
  // Clearing the whole key matters: the zero word at byte 12 is what marks it as an EEPROM key,
  // and callers need not set the other bytes.
  kqor_memset(key, 0, sizeof(*key));
  key->bytes[0] = uint8_t(address);
  key->bytes[1] = uint8_t(address >> 8);
  key->bytes[2] = uint8_t(address >> 16);
  key->bytes[3] = uint8_t(address >> 24);
}

// Rely on the result only for equality. Differing routes give -1 whichever way round the keys are
// passed, so it does not define a sort order.
int brellan_mid_key_compare(const brellan_mid_key *a, const brellan_mid_key *b) {
  uint32_t fa = brellan_mid_key_behind_pmp(a), fb = brellan_mid_key_behind_pmp(b);
  if (fa != fb) return int(fa - fb);
  // For EEPROM keys only the address counts; bytes 4 to 11 may differ and the keys still match the
  // same cache entry.
  if (!fa) {
    uint32_t aa = brellan_mid_key_address(a), ab = brellan_mid_key_address(b);
    return aa == ab ? 0 : int(aa - ab);
  }
  // The route sits in bytes 1 to 8 and the index in byte 9, so a length above 8 would compare past
  // the route. Such a key never equals anything, not even itself.
  uint8_t la = a->bytes[0], lb = b->bytes[0];
  if (la != lb || la > 8 || kqor_memcmp(a->bytes + 1, b->bytes + 1, la) != 0) return -1;
  return int(a->bytes[9]) - int(b->bytes[9]);
}

// ---- CRC-8 and the MID image ----

uint8_t brellan_crc8(uint8_t initial, const uint8_t *bytes, uint16_t count) {
  uint8_t crc = initial;
  for (uint32_t i = 0; i < count; i++) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; b++) crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
  }
  return crc;
}

namespace {

const uint8_t *prom(const tlv_image *buffer) { return buffer->area; }

// Bytes past the PROM's end read as 0xFF, for the whole request.
void get_bytes(const tlv_image *buffer, uint32_t offset, uint32_t length, uint8_t *out) {
  // The sum is widened to 64 bits so a large offset cannot wrap past the check. Eight bytes at
  // offset 1020 come back as eight 0xFF, not as four real bytes and four filled ones.
  if (uint64_t(offset) + length > BRELLAN_MID_PROM_BYTES) {
    kqor_memset(out, 0xFF, length);
    return;
  }
  kqor_memcpy(out, prom(buffer) + offset, length);
}

// The header is 16 bytes: version, seven little-endian offsets at bytes 1 to 13, and the CRC at
// 15. *h is filled even when the CRC fails, so the return value decides whether it may be used.
bool header_ok(const tlv_image *buffer, brellan_mid_header *h) {
  uint8_t raw[16];
  get_bytes(buffer, 0, 16, raw);
  if (h) {
    h->version = raw[0];
    for (int i = 0; i < 7; i++) h->directory[i] = get16(raw + 1 + 2 * i);
    h->crc = raw[15];
  }
  return brellan_crc8(0xFF, raw, 16) == 0;
}

uint8_t kind_at(const tlv_image *buffer, uint16_t offset) {
  // 0xFFFF marks an empty directory slot. The 0xFF answer matches no kind the parsers ask for, and
  // an offset past the PROM's end gives the same answer through get_bytes.
  if (offset == 0xFFFF) return 0xFF;
  uint8_t k;
  get_bytes(buffer, offset, 1, &k);
  return k;
}

// A record at `offset`: its n + 2 bytes must lie inside the PROM, n must
// leave room for the CRC byte and fit a byte count, and the payload CRC
// must check. On success *rec points into the image and *total is n + 2.
int record_at(const tlv_image *buffer, uint16_t offset, const uint8_t **rec, uint32_t *total) {
  if (offset == 0xFFFF || uint32_t(offset) + 2 > BRELLAN_MID_PROM_BYTES) return -1;
  const uint8_t *r = prom(buffer) + offset;
  uint32_t n = r[1];
  if (n == 0 || n >= 254) return -1;
  // With n = 22 a record at offset 1000 ends exactly at 1024 and passes; n = 23 is refused. This
  // must come before the CRC, which reads all n bytes.
  if (uint32_t(offset) + n + 2 > BRELLAN_MID_PROM_BYTES) return -1;
  // The CRC covers the n payload bytes, its own byte included, but not the kind and length bytes
  // in front of them.
  if (brellan_crc8(0xFF, r + 2, uint16_t(n)) != 0) return -1;
  *rec = r;
  *total = n + 2;
  return 0;
}

// Reads one length-prefixed text at *pos, ending before `end` (the CRC
// byte): false when the length runs past it.
bool take_text(const uint8_t *r, uint32_t *pos, uint32_t end, uint8_t *len_out, char *text) {
  if (*pos >= end) return false;
  uint32_t len = r[*pos];
  // Records are at most 255 bytes long, so a text that passes here also fits its 256-byte field
  // with the NUL. A length of 0 is valid: it gives an empty text and moves *pos on by one.
  if (*pos + 1 + len > end) return false;
  kqor_memset(text, 0, BRELLAN_MID_TEXT_MAX + 1);
  kqor_memcpy(text, r + *pos + 1, len);
  *len_out = uint8_t(len);
  *pos += 1 + len;
  return true;
}

// Returns the first slot in directory order whose kind lies in lo to hi, so when several records
// qualify the lowest slot wins.
int find_kind(const tlv_image *buffer, const brellan_mid_header *h, uint8_t lo, uint8_t hi, uint16_t *offset) {
  for (int i = 0; i < 7; i++) {
    uint8_t k = kind_at(buffer, h->directory[i]);
    if (k >= lo && k <= hi) {
      *offset = h->directory[i];
      return 0;
    }
  }
  return -1;
}

bool version1_header(const tlv_image *buffer, brellan_mid_header *h) { return header_ok(buffer, h) && h->version == 1; }

}  // namespace

int brellan_mid_check_header(const tlv_image *buffer, brellan_mid_header *out) {
  brellan_mid_header h;
  bool ok = header_ok(buffer, &h);
  if (out) *out = h;
  return ok ? 0 : -1;
}

// Looks only at directory slot 0 and, unlike the label, property and board parsers, accepts any
// header version. -3 means the header is bad or slot 0 holds no kind 2 record; -1 means the record
// is corrupt, in which case *out may be partly filled.
int brellan_mid_parse_identity(const tlv_image *buffer, brellan_mid_identity *out) {
  brellan_mid_header h;
  if (!header_ok(buffer, &h) || h.directory[0] == 0xFFFF || kind_at(buffer, h.directory[0]) != 2) return -3;
  const uint8_t *r;
  uint32_t total;
  if (record_at(buffer, h.directory[0], &r, &total)) return -1;
  uint32_t end = total - 1;  // the CRC byte
  // The fixed part is kind, length, 16 id bytes and 4 extra bytes, 22 in all, and must end before
  // the CRC byte.
  if (end < 22) return -1;
  kqor_memset(out, 0, sizeof(*out));
  out->kind = r[0];
  out->length = r[1];
  kqor_memcpy(out->id, r + 2, 16);
  kqor_memcpy(out->extra, r + 18, 4);
  uint32_t pos = 22;
  for (int i = 0; i < 4; i++)
    if (!take_text(r, &pos, end, &out->text_len[i], out->text[i])) return -1;
  if (pos + 4 > end) return -1;
  kqor_memcpy(out->tail, r + pos, 4);
  out->crc = r[end];
  return 0;
}

int brellan_mid_parse_label(const tlv_image *buffer, brellan_mid_label *out) {
  brellan_mid_header h;
  uint16_t off;
  if (!version1_header(buffer, &h) || find_kind(buffer, &h, 3, 3, &off)) return -1;
  const uint8_t *r;
  uint32_t total;
  if (record_at(buffer, off, &r, &total)) return -1;
  uint32_t end = total - 1;
  kqor_memset(out, 0, sizeof(*out));
  out->kind = r[0];
  out->length = r[1];
  uint32_t pos = 2;
  for (int i = 0; i < 2; i++)
    if (!take_text(r, &pos, end, &out->text_len[i], out->text[i])) return -1;
  out->crc = r[end];
  return 0;
}

// The index is a directory slot, not the count of a property: a slot holding another kind answers
// -1, so a caller listing properties should carry on to slot 6. -2 is a bad index, -3 a bad header
// or version.
int brellan_mid_parse_property(const tlv_image *buffer, uint32_t index, brellan_mid_property *out) {
  if (index > 6) return -2;
  brellan_mid_header h;
  if (!version1_header(buffer, &h)) return -3;
  uint16_t off = h.directory[index];
  if (off == 0xFFFF || kind_at(buffer, off) != 4) return -1;
  const uint8_t *r;
  uint32_t total;
  if (record_at(buffer, off, &r, &total)) return -1;
  uint32_t end = total - 1;
  kqor_memset(out, 0, sizeof(*out));
  out->kind = r[0];
  out->length = r[1];
  uint32_t pos = 2;
  if (!take_text(r, &pos, end, &out->name_len, out->name)) return -1;
  if (!take_text(r, &pos, end, &out->value_len, out->value)) return -1;
  out->crc = r[end];
  return 0;
}

int brellan_mid_parse(const tlv_image *buffer, brellan_mid_board_record *out) {
  brellan_mid_header h;
  uint16_t off;
  if (!version1_header(buffer, &h) || find_kind(buffer, &h, 8, 11, &off)) return -1;
  const uint8_t *r;
  uint32_t total;
  if (record_at(buffer, off, &r, &total)) return -1;
  uint8_t kind = r[0];
  // A kind 10 record of 54 bytes uses the longest layout and is reported as kind 12, while
  // out->length keeps the stored value, 52.
  if (kind == 10 && total == 54) kind = 12;
  // Smallest record of each kind: its fields and the CRC byte.
  static const uint32_t need[13] = {0, 0, 0, 0, 0, 0, 0, 0, 11, 19, 27, 39, 54};
  // find_kind admits kinds 8 to 11 only, so with the change to 12 the index stays inside the
  // table. Kind 9, for example, needs 2 + 8 + 8 + 1 = 19 bytes.
  if (total < need[kind]) return -1;
  uint8_t *o = reinterpret_cast<uint8_t *>(out);
  kqor_memset(o, 0, sizeof(*out));
  kqor_memset(o + 10, 0xFF, 43);  // bytes 10-52: absent fields read as all ones
  out->kind = kind;
  out->length = r[1];
  kqor_memcpy(o + 2, r + 2, 8);  // flags
  if (kind >= 9) kqor_memcpy(o + 10, r + 10, 8);
  if (kind >= 10) kqor_memcpy(o + 18, r + 18, 8);  // A, B
  // Kind 11 has no byte 26, so its C starts one byte earlier in the record than in the struct;
  // byte26 stays 0xFF.
  if (kind == 11) kqor_memcpy(o + 27, r + 26, 12);  // C, D, E
  if (kind == 12) kqor_memcpy(o + 26, r + 26, 27);  // u8, C, D, E, F, G, H1-H4
  out->crc = r[total - 1];
  return 0;
}

// Hands back the whole record, with kind, length and CRC bytes included. The total of 7 means a
// stored length of 5.
int brellan_mid_read_kind5(const tlv_image *buffer, uint8_t out[7]) {
  brellan_mid_header h;
  uint16_t off;
  if (!version1_header(buffer, &h) || find_kind(buffer, &h, 5, 5, &off)) return -1;
  const uint8_t *r;
  uint32_t total;
  if (record_at(buffer, off, &r, &total) || total != 7) return -1;
  kqor_memcpy(out, r, 7);
  return 0;
}

// Does not use the header or directory: the record sits at offset 256. Its CRC starts at byte 1,
// so the kind byte is checked by comparison alone.
int brellan_mid_read_kind7(const tlv_image *buffer, uint8_t out[8]) {
  uint8_t raw[8];
  get_bytes(buffer, 256, 8, raw);
  if (raw[0] != 7 || brellan_crc8(0xFF, raw + 1, 7) != 0) return -1;
  kqor_memcpy(out, raw, 8);
  return 0;
}

// 1 means no free slot, 0 at least one; -1 is a bad header CRC and -2 a version other than 1.
int brellan_mid_directory_full(const tlv_image *buffer) {
  brellan_mid_header h;
  if (!header_ok(buffer, &h)) return -1;
  if (h.version != 1) return -2;
  for (int i = 0; i < 7; i++)
    if (h.directory[i] == 0xFFFF) return 0;
  return 1;
}

uint64_t brellan_mid_serial_number(const brellan_mid_identity *id) {
  uint64_t v = 0;
  // Six bytes make a 48-bit number: 01 02 03 04 05 06 becomes 0x010203040506.
  for (int i = 0; i < 6; i++) v = v << 8 | id->id[i];
  return v;
}

namespace {
uint32_t decimal(const char *s, uint32_t max_chars) {
  uint32_t v = 0;
  // Stops at the first character that is not a digit, so text without leading digits gives 0. The
  // callers pass at most 6 characters, which cannot overflow.
  for (uint32_t i = 0; i < max_chars && s[i] >= '0' && s[i] <= '9'; i++) v = v * 10 + uint32_t(s[i] - '0');
  return v;
}
}  // namespace

uint32_t brellan_mid_part_number(const brellan_mid_identity *id) { return decimal(id->text[2], 6); }

// The revision is the two characters at positions 9 and 10. Text "00119400307" gives part 1194 and
// revision 7.
uint32_t brellan_mid_part_revision(const brellan_mid_identity *id) {
  if (kqor_strlen(id->text[2]) <= 9) return 0;
  return decimal(id->text[2] + 9, 2);
}

uint32_t brellan_mid_board_kind_of_part(uint32_t p) {
  struct range {
    uint32_t lo, hi, kind;
  };
  static const range table[] = {
      {1192, 1192, 1}, {1770, 1770, 2}, {1900, 1900, 2}, {1440, 1440, 3}, {2100, 2100, 4},
      {1194, 1196, 6}, {1800, 1800, 6}, {1916, 1916, 6}, {1925, 1926, 6}, {1932, 1932, 6},
      {1935, 1935, 6}, {1937, 1937, 6}, {2010, 2010, 6}, {2107, 2107, 6}, {2189, 2191, 6},
      {2363, 2363, 6}, {2436, 2436, 6}, {2458, 2458, 6}, {2767, 2775, 6}, {2784, 2787, 6},
      {2792, 2792, 6}, {2884, 2884, 6}, {2990, 2990, 6}, {3099, 3099, 6}, {3117, 3117, 6},
      {3778, 3779, 6}, {4883, 4883, 6}, {1880, 1880, 7}, {2050, 2050, 7}, {2139, 2145, 7},
      {2943, 2943, 7}, {2956, 2956, 7}, {3287, 3287, 7}, {3777, 3777, 7}, {1197, 1198, 9},
      {1788, 1789, 9}, {1850, 1850, 9}, {2424, 2424, 9}, {3098, 3098, 9},
  };
  // Bounds are inclusive and the rows are grouped by kind, not sorted by part number, so the scan
  // must be linear. Part 1195 gives kind 6; 1193 falls between rows and gives 0, unknown.
  for (const range &r : table)
    if (p >= r.lo && p <= r.hi) return r.kind;
  return 0;
}

uint32_t brellan_mid_board_kind(const brellan_mid_identity *id) {
  uint32_t p = brellan_mid_part_number(id);
  uint32_t kind = brellan_mid_board_kind_of_part(p);
  if (!kind) kqor_print(KQOR_ERR_PREFIX "MID1 Unknown Part: %d\n", int(p));
  return kind;
}

// ---- bus and EEPROM access ----

int brellan_mid_bus_lock(norwyn_nand_device *dev) {
  brellan_pipeline *pl = &dev->pipeline;
  brellan_i2s_lock(pl);
  // The switch is selected under the mutex so that it still points at the board when the transfer
  // starts. On failure the mutex is already released, and the caller must not unlock.
  if (brellan_i2s_select(pl, BRELLAN_I2S_SWITCH) != 0) {
    brellan_i2s_unlock(pl);
    return -1;
  }
  return 0;
}

void brellan_mid_bus_unlock(norwyn_nand_device *dev) { brellan_i2s_unlock(&dev->pipeline); }

namespace {
// Offset bits 8 and 9 select one of four 256-byte blocks through bus
// address bits 1 and 2.
inline uint8_t eeprom_device(uint32_t address, uint32_t offset) { return uint8_t((address + 2 * (offset >> 8)) & 0xFF); }

// A transfer stays inside the PROM's 1,024 bytes, so it never reaches the
// bus address of the PROM next to it.
inline bool eeprom_range_ok(uint32_t offset, uint32_t count) {
  // For address 0xA0, offset 1023 maps to device 0xA6, register 0xFF; offset 1024 would map to
  // 0xA8, the first adapter PROM.
  return offset < BRELLAN_MID_PROM_BYTES && uint64_t(offset) + count <= BRELLAN_MID_PROM_BYTES;
}
}  // namespace

int brellan_mid_eeprom_read_raw(norwyn_nand_device *dev, uint32_t address, uint32_t offset, uint8_t *bytes,
                                uint32_t count) {
  // A zero count succeeds before the range and pointer are looked at.
  if (count == 0) return 0;
  if (!eeprom_range_ok(offset, count) || !bytes) return -1;
  brellan_pipeline *pl = &dev->pipeline;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t o = offset + i;
    int rc = brellan_i2s_read_reg(pl, eeprom_device(address, o), uint8_t(o & 0xFF), &bytes[i]);
    // The bytes read before a failure stay in the caller's buffer.
    if (rc) return rc;
  }
  return 0;
}

int brellan_mid_eeprom_read(norwyn_nand_device *dev, uint32_t address, uint32_t offset, uint8_t *bytes,
                            uint32_t count) {
  if (brellan_mid_bus_lock(dev)) return -EFAULT;
  int rc = brellan_mid_eeprom_read_raw(dev, address, offset, bytes, count);
  brellan_mid_bus_unlock(dev);
  return rc;
}

int brellan_mid_eeprom_write(norwyn_nand_device *dev, uint32_t address, const uint8_t *bytes, uint32_t offset,
                             uint32_t count) {
  if (brellan_mid_bus_lock(dev)) return -EFAULT;
  brellan_pipeline *pl = &dev->pipeline;
  int rc;
  // Protection is lifted before the arguments are checked, so from here on each exit has to write
  // 1 back and release the bus.
  brellan_ctrl_write(&pl->csr, BRELLAN_MID_WP_REGISTER, 0);
  if (brellan_ctrl_read(&pl->csr, BRELLAN_MID_WP_REGISTER) & 0x80000000u) {
    // Protection would not lift: nothing is written, and the register is
    // put back to "on" rather than left at 0.
    brellan_ctrl_write(&pl->csr, BRELLAN_MID_WP_REGISTER, 1);
    brellan_mid_bus_unlock(dev);
    return -1;
  }
  bool transferred = false;
  if (count == 0 || !bytes || !eeprom_range_ok(offset, count)) {
    rc = -1;
  } else {
    rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; i++) {
      uint32_t o = offset + i;
      rc = brellan_i2s_write_reg(pl, eeprom_device(address, o), uint8_t(o & 0xFF), bytes[i]);
      // The wait follows each byte, so a full 1,024-byte image takes over five seconds with the
      // adapter mutex held.
      kqor_udelay(BRELLAN_MID_WRITE_CYCLE_US);
    }
    transferred = rc == 0;
  }
  // Runs after a failed transfer too. Neither the value nor the result is used, so it cannot
  // change rc.
  if (offset < BRELLAN_MID_PROM_BYTES) {
    uint8_t ignored;
    brellan_i2s_read_reg(pl, eeprom_device(address, offset), uint8_t(offset & 0xFF), &ignored);
  }
  brellan_ctrl_write(&pl->csr, BRELLAN_MID_WP_REGISTER, 1);
  // Checked only after a complete transfer, so an earlier error is not replaced by -2. With -2 the
  // bytes have already been sent to the PROM.
  if (transferred && !(brellan_ctrl_read(&pl->csr, BRELLAN_MID_WP_REGISTER) & 0x80000000u)) rc = -2;
  brellan_mid_bus_unlock(dev);
  return rc;
}

// ---- PROM read and write ----

namespace {
bool pmp_route_ok(const brellan_mid_key *key) {
  uint8_t n = brellan_mid_key_route_length(key);
  return n >= 1 && n <= 8;
}
}  // namespace

// Fills the image bytes only and leaves buffer->used as it was. An EEPROM address must lie in 1 to
// 0xFF.
int brellan_mid_read(norwyn_nand_device *dev, const brellan_mid_key *key, tlv_image *buffer) {
  if (!brellan_mid_key_behind_pmp(key)) {
    uint32_t address = brellan_mid_key_address(key);
    if (address == 0 || address > 0xFF) return -EFAULT;
    return brellan_mid_eeprom_read(dev, address, 0, buffer->area, BRELLAN_MID_PROM_BYTES);
  }
  if (!pmp_route_ok(key) || !brellan_mid_pmp.read) return -EFAULT;
  // The index becomes the top address byte: index 3 reads from 0x03000000.
  int n = brellan_mid_pmp.read(dev, key, uint32_t(brellan_mid_key_index(key)) << 24, buffer->area,
                               BRELLAN_MID_PROM_BYTES);
  if (n < 0) return n;
  // A short read counts as a failure, so a partly filled image is not taken for a whole one.
  return n < int(BRELLAN_MID_PROM_BYTES) ? -EIO : 0;
}

int brellan_mid_write(norwyn_nand_device *dev, const brellan_mid_key *key, const tlv_image *buffer) {
  uint32_t used = buffer->used;
  if (used > BRELLAN_MID_PROM_BYTES) return -EINVAL;
  if (!brellan_mid_key_behind_pmp(key)) {
    uint32_t address = brellan_mid_key_address(key);
    if (address == 0 || address > 0xFF) return -EFAULT;
    // The EEPROM path uses the device that owns the cache, while the PMP path below passes dev on
    // unchanged. A used length of 0 fails here with -1.
    return brellan_mid_eeprom_write(brellan_mid_cache_dev(dev), address, buffer->area, 0, used);
  }
  if (!pmp_route_ok(key) || !brellan_mid_pmp.write) return -EFAULT;
  int n = brellan_mid_pmp.write(dev, key, uint32_t(brellan_mid_key_index(key)) << 24, buffer->area, used);
  if (n < 0) return n;
  return uint32_t(n) < used ? -EIO : 0;
}

// ---- the cache ----

void brellan_mid_cache_init(norwyn_nand_device *dev) {
  // Does nothing for a device whose cache lives on another one; flush and destroy make the same
  // test, so they can be called for each device.
  if (brellan_mid_cache_dev(dev) != dev) return;
  brellan_mid_cache *c = &dev->mid_cache;
  norwyn_rwsem_init(&c->lock, "MID Cache List Lock");
  c->head = c->tail = nullptr;
  c->count = 0;
  c->ready = true;
}

void brellan_mid_cache_flush(norwyn_nand_device *dev) {
  if (brellan_mid_cache_dev(dev) != dev) return;
  brellan_mid_cache *c = &dev->mid_cache;
  if (!c->ready) return;
  norwyn_rwsem_down_write(&c->lock);
  // The list is detached under the semaphore and freed after it is released, because no new lookup
  // can reach the entries by then.
  brellan_mid_cache_entry *e = c->head;
  c->head = c->tail = nullptr;
  c->count = 0;
  norwyn_rwsem_up_write(&c->lock);
  while (e) {
    brellan_mid_cache_entry *next = e->next;
    kqor_free(e, sizeof(*e));
    e = next;
  }
}

void brellan_mid_cache_destroy(norwyn_nand_device *dev) {
  if (brellan_mid_cache_dev(dev) != dev) return;
  brellan_mid_cache_flush(dev);
  // Clearing ready makes a second destroy skip the deleted lock and makes later lookups answer 1.
  if (dev->mid_cache.ready) norwyn_rwsem_delete(&dev->mid_cache.lock);
  dev->mid_cache.ready = false;
}

namespace {
// The lookup; with `copy` the entry's buffer is copied out before the
// semaphore is released, so a concurrent flush cannot free it under us.
int lookup(norwyn_nand_device *dev, const brellan_mid_key *key, brellan_mid_cache_entry **entry, tlv_image *copy) {
  *entry = nullptr;
  norwyn_nand_device *owner = brellan_mid_cache_dev(dev);
  brellan_mid_cache *c = &owner->mid_cache;
  if (!c->ready) return 1;
  // Taken for writing because a miss appends to the list. Holding it through the PROM read keeps
  // two callers from loading the same key twice.
  norwyn_rwsem_down_write(&c->lock);
  for (brellan_mid_cache_entry *e = c->head; e; e = e->next) {
    if (brellan_mid_key_compare(&e->key, key) == 0) {
      *entry = e;
      if (copy) *copy = e->image;
      norwyn_rwsem_up_write(&c->lock);
      return 0;
    }
  }
  // Tested after the search, so cached images are still served in lock mode and only misses are
  // refused.
  if (brellan_device_locked(dev) || brellan_device_locked(owner)) {
    kqor_print(KQOR_INFO_PREFIX "Cannot read non-cached MID in lock mode.\n");
    norwyn_rwsem_up_write(&c->lock);
    return -EINVAL;
  }
  auto *e = static_cast<brellan_mid_cache_entry *>(kqor_malloc(sizeof(brellan_mid_cache_entry)));
  if (!e) {
    norwyn_rwsem_up_write(&c->lock);
    return 1;
  }
  kqor_memset(e, 0, sizeof(*e));
  e->key = *key;
  // A failed read leaves nothing in the cache, so the next lookup of this key tries the PROM
  // again.
  if (brellan_mid_read(owner, key, &e->image) != 0) {
    kqor_free(e, sizeof(*e));
    norwyn_rwsem_up_write(&c->lock);
    return 1;
  }
  e->converted = 0;
  // A failed conversion is not an error: the entry is still cached, with converted left at 0.
  if (e->image.area[0] == 0 || e->image.area[0] == 1) {
    if (brellan_mid_to_board_info(&e->image, key) == 0) e->converted = 1;
  }
  e->prev = c->tail;
  if (c->tail)
    c->tail->next = e;
  else
    c->head = e;
  c->tail = e;
  c->count++;
  if (copy) *copy = e->image;
  norwyn_rwsem_up_write(&c->lock);
  *entry = e;
  return 0;
}
}  // namespace

// The entry is returned after the semaphore is released and belongs to the cache: a flush frees
// it, so the caller must keep flushes out while using it.
int brellan_mid_lookup(norwyn_nand_device *dev, const brellan_mid_key *key, brellan_mid_cache_entry **entry) {
  return lookup(dev, key, entry, nullptr);
}

int brellan_mid_read_cached(norwyn_nand_device *dev, const uint8_t key[16], uint8_t *buffer) {
  if (!dev || !key || !buffer) return -EFAULT;
  brellan_mid_key k;
  kqor_memcpy(k.bytes, key, 16);
  brellan_mid_cache_entry *e;
  tlv_image copy;
  // Works from the private copy, since the entry itself may be freed once lookup returns. Lookup's
  // answer 1 becomes -EFAULT, and -EINVAL is passed on so the caller can recognise lock mode.
  int rc = lookup(dev, &k, &e, &copy);
  if (rc == -EINVAL) return -EINVAL;
  if (rc != 0 || !e) return -EFAULT;
  kqor_memcpy(buffer, &copy, sizeof(copy));
  return 0;
}
