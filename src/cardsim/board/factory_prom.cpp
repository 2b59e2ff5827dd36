/*
 * Two separate paths each end in a PROM image. In one, a profile becomes a FactoryIdentity, whose
 * fields are written out as sealed tag-length-value blocks. In the other, MidImageBuilder gathers
 * records in a buffer: an add function forms the payload, with_crc() frames it (add_raw() skips
 * this), and place() stores it and notes its offset. The MID header is written only by image(),
 * into a copy, so records can still be added afterwards.
 */
#include "cardsim/board/factory_prom.h"

#include <algorithm>
#include <cstring>

#include "abi/identity/board_info_tags.h"
#include "cardsim/core/profile.h"
#include "lib/tlv/tlv.h"

namespace cardsim {

// Capacities are first derived from the geometry; each key read after that falls back to the
// field's current value, so a missing key changes nothing.
FactoryIdentity FactoryIdentity::from_profile(const Profile &p) {
  FactoryIdentity id;
  id.serial = std::to_string(p.serial);
  // The leading cast makes the whole product 64-bit. A raw size of 8,000,000,000 bytes gives a
  // default capacity of 4000 and a maximum of 6000.
  uint64_t raw = uint64_t(p.banks) * p.pads_per_bank * p.eb_count * p.pages_per_eb * p.page_bytes;
  id.default_capacity_mb = uint32_t(raw / 2 / 1000000);
  id.max_capacity_mb = uint32_t(raw / 4 * 3 / 1000000);
  id.product = p.get_string("identity.product", id.product);
  id.min_driver = p.get_string("identity.min_driver", id.min_driver);
  id.part_number = p.get_string("identity.part_number", id.part_number);
  id.board_kind = uint16_t(p.get_u64("identity.board_kind", id.board_kind));
  id.default_capacity_mb = uint32_t(p.get_u64("identity.default_capacity_mb", id.default_capacity_mb));
  id.max_capacity_mb = uint32_t(p.get_u64("identity.max_capacity_mb", id.max_capacity_mb));
  id.nand_module_mask = uint8_t(p.get_u64("identity.nand_module_mask", id.nand_module_mask));
  id.aging_factor_x100 = uint16_t(p.get_u64("identity.aging_factor_x100", id.aging_factor_x100));
  id.fw_config = uint8_t(p.get_u64("identity.fw_config", id.fw_config));
  // An absent key leaves the field at -1. The mask keeps a present value within 0 to 65535, so it
  // can't turn negative and be taken for absent.
  auto optional = [&](const char *key, int32_t *out) {
    if (p.extra.count(key)) *out = int32_t(p.get_u64(key, 0) & 0xFFFF);
  };
  optional("identity.two_plane", &id.two_plane);
  optional("identity.virtual_controllers", &id.virtual_controllers);
  optional("identity.block_base", &id.block_base);
  optional("identity.block_count", &id.block_count);
  optional("identity.clock_period_ps", &id.clock_period_ps);
  optional("identity.clock_phase_ps", &id.clock_phase_ps);
  optional("identity.clock_drive", &id.clock_drive);
  return id;
}

// Blocks share the image's used count, so each is filled and sealed before the next is opened. The
// whole area is returned, not just the used part.
std::vector<uint8_t> factory_identity_image(const FactoryIdentity &id) {
  tlv_image img;
  tlv_image_init(&img);
  uint16_t *u = &img.used;
  uint8_t *b = tlv_block_open(&img, BRELLAN_BI_PRODUCT);
  tlv_add_string(u, b, BRELLAN_BI_PRODUCT_NAME, id.product.c_str());
  tlv_add_string(u, b, BRELLAN_BI_PRODUCT_SERIAL, id.product_text2.c_str());
  tlv_add_string(u, b, BRELLAN_BI_PRODUCT_MIN_DRIVER, id.min_driver.c_str());
  tlv_block_seal(u, b);
  b = tlv_block_open(&img, BRELLAN_BI_BOARD);
  tlv_add_string(u, b, BRELLAN_BI_BOARD_SERIAL, id.serial.c_str());
  tlv_add_u16(u, b, BRELLAN_BI_BOARD_KIND, id.board_kind);
  if (!id.part_number.empty()) tlv_add_string(u, b, BRELLAN_BI_BOARD_PART_LEGACY, id.part_number.c_str());
  tlv_add_u32(u, b, BRELLAN_BI_BOARD_PCIE_BANDWIDTH, id.pcie_bandwidth_mbs);
  tlv_add_u8(u, b, BRELLAN_BI_BOARD_HOLDUP_TYPE, id.holdup_type);
  tlv_block_seal(u, b);
  b = tlv_block_open(&img, BRELLAN_BI_CONFIG);
  tlv_add_u32(u, b, BRELLAN_BI_CONFIG_DEFAULT_CAPACITY_MB, id.default_capacity_mb);
  tlv_add_u32(u, b, BRELLAN_BI_CONFIG_SECTOR_SIZE, id.sector_size);
  tlv_add_u32(u, b, BRELLAN_BI_CONFIG_ENDURANCE_TB, id.endurance_tb);
  // Writes a zero byte for each tag in the range, both ends included, which relies on consecutive
  // tag numbers.
  for (uint8_t t = BRELLAN_BI_CONFIG_LIFETIME_CAPABLE; t <= BRELLAN_BI_CONFIG_LIFETIME_ALLOW_CONFIG; t++)
    tlv_add_u8(u, b, t, 0);
  tlv_add_u16(u, b, BRELLAN_BI_CONFIG_LIFESPAN_DAYS, id.lifespan_days);
  tlv_add_u16(u, b, BRELLAN_BI_CONFIG_TEMP_RANGE_C, id.temp_range_c);
  tlv_add_u8(u, b, BRELLAN_BI_CONFIG_NAND_MODULE_MASK, id.nand_module_mask);
  tlv_add_u32(u, b, BRELLAN_BI_CONFIG_MAX_CAPACITY_MB, id.max_capacity_mb);
  tlv_add_u8(u, b, BRELLAN_BI_CONFIG_NAND_TUNABLE19, id.fw_config);
  if (id.two_plane >= 0) tlv_add_u8(u, b, BRELLAN_BI_CONFIG_DUAL_PLANE, uint8_t(id.two_plane));
  if (id.virtual_controllers >= 0)
    tlv_add_u8(u, b, BRELLAN_BI_CONFIG_VIRTUAL_CONTROLLERS, uint8_t(id.virtual_controllers));
  if (id.block_base >= 0) tlv_add_u16(u, b, BRELLAN_BI_CONFIG_RESTRICTED_BASE, uint16_t(id.block_base));
  if (id.block_count >= 0) tlv_add_u16(u, b, BRELLAN_BI_CONFIG_RESTRICTED_EXTENT, uint16_t(id.block_count));
  tlv_block_seal(u, b);
  b = tlv_block_open(&img, BRELLAN_BI_EXTENDED);
  tlv_add_u32(u, b, BRELLAN_BI_EXTENDED_WORD12, 1);
  tlv_add_u32(u, b, BRELLAN_BI_EXTENDED_NAND_FEATURE_WORD, id.nand_feature_word);
  tlv_add_u16(u, b, BRELLAN_BI_EXTENDED_AGING_FACTOR_X100, id.aging_factor_x100);
  // One override is enough to write all three records, with 0 for those not set: a phase of 250
  // alone gives 0, 250, 0.
  if (id.clock_period_ps >= 0 || id.clock_phase_ps >= 0 || id.clock_drive >= 0) {
    const int32_t clock[3] = {id.clock_period_ps, id.clock_phase_ps, id.clock_drive};
    for (uint8_t i = 0; i < 3; i++)
      tlv_add_u16(u, b, uint8_t(BRELLAN_BI_EXTENDED_NAND_TIMING_FIRST + i), uint16_t(clock[i] < 0 ? 0 : clock[i]));
  }
  tlv_block_seal(u, b);
  return std::vector<uint8_t>(img.area, img.area + TLV_AREA_SIZE);
}

// The polynomial is applied whenever a 1 leaves the top bit. From 0, the single byte 0x01 shifts
// up to 0x80 and then gives 0x07. With no bytes the result is `initial`.
uint8_t mid_crc8(uint8_t initial, const uint8_t *bytes, size_t count) {
  uint8_t crc = initial;
  for (size_t i = 0; i < count; i++) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; k++) crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
  }
  return crc;
}

MidImageBuilder::MidImageBuilder() : data_(1024, 0xFF) {
  for (auto &d : dir_) d = 0xFFFF;
}

// Returns the record's offset, or -1 with nothing changed if it would run past the end. An entry
// outside 0 to 6 stores the record unlisted; reusing an entry points it at the newer record. A
// first record of 7 bytes lands at 16, the next at 23.
int MidImageBuilder::place(const std::vector<uint8_t> &record, int entry) {
  if (next_ + record.size() > 1024) return -1;
  std::memcpy(data_.data() + next_, record.data(), record.size());
  if (entry >= 0 && entry < 7) dir_[entry] = uint16_t(next_);
  int at = int(next_);
  next_ += uint32_t(record.size());
  return at;
}

namespace {
// The length byte counts the payload and its CRC, so the payload may have at most 254 bytes. Label
// texts "A" and "B" give the payload 01 41 01 42, length 5 and a 7-byte record.
std::vector<uint8_t> with_crc(uint8_t kind, std::vector<uint8_t> payload) {
  uint8_t crc = mid_crc8(0xFF, payload.data(), payload.size());
  payload.push_back(crc);  // the payload's CRC-8 from 0xFF is then 0
  std::vector<uint8_t> r(payload.size() + 2);
  r[0] = kind;
  r[1] = uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), r.begin() + 2);
  return r;
}
void put_text(std::vector<uint8_t> &v, const std::string &s) {
  v.push_back(uint8_t(s.size()));
  v.insert(v.end(), s.begin(), s.end());
}
void put_le(std::vector<uint8_t> &v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(uint8_t(x >> (8 * i)));
}
}  // namespace

// The serial goes in most significant byte first, unlike the board records' numbers, and bits
// above 48 are dropped. The zero padding puts the first text at payload offset 20.
int MidImageBuilder::add_identity(uint64_t serial48, const std::string &t1, const std::string &t2,
                                  const std::string &part, const std::string &t4, int entry) {
  std::vector<uint8_t> p(16, 0);
  for (int i = 0; i < 6; i++) p[size_t(i)] = uint8_t(serial48 >> (8 * (5 - i)));
  p.insert(p.end(), 4, 0);
  put_text(p, t1);
  put_text(p, t2);
  put_text(p, part);
  put_text(p, t4);
  p.insert(p.end(), 4, 0);
  return place(with_crc(2, p), entry);
}

int MidImageBuilder::add_label(const std::string &t1, const std::string &t2, int entry) {
  std::vector<uint8_t> p;
  put_text(p, t1);
  put_text(p, t2);
  return place(with_crc(3, p), entry);
}

int MidImageBuilder::add_property(const std::string &name, const std::string &value, int entry) {
  std::vector<uint8_t> p;
  put_text(p, name);
  put_text(p, value);
  return place(with_crc(4, p), entry);
}

// Fields built for kind 12 are passed with kind 10: their 51 bytes plus the CRC make the length
// 52, against 25 for a plain kind 10.
int MidImageBuilder::add_board(uint8_t kind, const std::vector<uint8_t> &fields, int entry) {
  return place(with_crc(kind, fields), entry);
}

int MidImageBuilder::add_raw(const std::vector<uint8_t> &record, int entry) { return place(record, entry); }

std::vector<uint8_t> MidImageBuilder::image(bool corrupt_header) const {
  std::vector<uint8_t> img = data_;
  img[0] = version_;
  // Entry 0 takes bytes 1 and 2 and entry 6 bytes 13 and 14, which leaves byte 15 for the CRC.
  for (int i = 0; i < 7; i++) {
    img[size_t(1 + 2 * i)] = uint8_t(dir_[i]);
    img[size_t(2 + 2 * i)] = uint8_t(dir_[i] >> 8);
  }
  img[15] = mid_crc8(0xFF, img.data(), 15);
  if (corrupt_header) img[15] ^= 0x5A;
  return img;
}

// Kinds 8 to 12 give 8, 16, 24, 36 and 51 bytes. `v` is read from kind 9 on, `h` only for kind 12.
std::vector<uint8_t> mid_board_fields(uint8_t kind, uint64_t flags, const uint16_t v[4], uint32_t a, uint32_t b,
                                      uint32_t c, uint32_t d, uint32_t e, uint16_t f, uint32_t g,
                                      const uint16_t h[4]) {
  std::vector<uint8_t> out;
  put_le(out, flags, 8);
  if (kind >= 9)
    for (int i = 0; i < 4; i++) put_le(out, v[i], 2);
  if (kind >= 10) {
    put_le(out, a, 4);
    put_le(out, b, 4);
  }
  if (kind == 11) {
    put_le(out, c, 4);
    put_le(out, d, 4);
    put_le(out, e, 4);
  }
  // The extra byte puts C at offset 25 here, where kind 11 has it at 24.
  if (kind == 12) {
    out.push_back(0);
    put_le(out, c, 4);
    put_le(out, d, 4);
    put_le(out, e, 4);
    put_le(out, f, 2);
    put_le(out, g, 4);
    for (int i = 0; i < 4; i++) put_le(out, h[i], 2);
  }
  return out;
}

}  // namespace cardsim
