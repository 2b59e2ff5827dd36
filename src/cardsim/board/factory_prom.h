// Identity PROM images of the model: the factory image a new card gets,
// and a builder of images in the older MID form for tests.
//
// The factory image is board information in TLV form (lib/tlv/tlv.h):
// block 1 product identity (product name, second text, minimum driver
// release 3.2.0), block 2 board information (serial number text, board
// kind 6, which needs no power check, PCIe bandwidth, hold-up type 1),
// block 3 product configuration (default capacity half and maximum
// capacity three quarters of the raw NAND bytes of the profile's geometry,
// in millions of bytes; sector size 512; endurance, lifespan, temperature
// range, NAND module mask) and block 5 extended configuration (NAND feature
// word, aging factor 100). Profile keys "identity.*" override the values.
// The NAND channel's inputs ride along (nand/README.md): block 3 tag 19 the
// firmware configuration (always), tag 4 the two-plane permission and tags
// 11 and 12 the block range base and count (when the profile sets them),
// block 5 tags 3-5 the clock period, phase and drive overrides (when the
// profile sets any of them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cardsim {

struct Profile;

struct FactoryIdentity {
  std::string product = "Brellan Model Card";
  std::string product_text2 = "model";
  std::string min_driver = "3.2.0";
  std::string serial;  // decimal text of the profile's serial
  // The board's part number (block 2 tag 5), which firmware archives match
  // their sections against; empty: no record.
  std::string part_number = "QRCARD-01";
  uint16_t board_kind = 6;
  uint32_t pcie_bandwidth_mbs = 2000;
  uint8_t holdup_type = 1;
  uint32_t default_capacity_mb = 0;
  uint32_t max_capacity_mb = 0;
  uint32_t sector_size = 512;
  uint32_t endurance_tb = 10;
  uint16_t lifespan_days = 1825;
  uint16_t temp_range_c = 85;
  uint8_t nand_module_mask = 1;
  uint32_t nand_feature_word = 0;
  uint16_t aging_factor_x100 = 100;
  // NAND channel inputs; -1: the record is left out.
  uint8_t fw_config = 1;
  int32_t two_plane = -1;
  int32_t virtual_controllers = -1;  // configured virtual controllers; -1: no record
  int32_t block_base = -1, block_count = -1;
  int32_t clock_period_ps = -1, clock_phase_ps = -1, clock_drive = -1;

  static FactoryIdentity from_profile(const Profile &p);
};

// The 1,024 PROM bytes of the factory image.
std::vector<uint8_t> factory_identity_image(const FactoryIdentity &id);

// CRC-8 of the MID form: polynomial 0x07, MSB first, from `initial`.
uint8_t mid_crc8(uint8_t initial, const uint8_t *bytes, size_t count);

// Builds a 1,024-byte MID image: version-1 header with its seven-entry
// directory and CRC, records with their payload CRC. Records are laid out
// from offset 16 on in the order added.
class MidImageBuilder {
 public:
  MidImageBuilder();
  // Identity record (kind 2; directory entry 0 by convention).
  int add_identity(uint64_t serial48, const std::string &t1, const std::string &t2, const std::string &part,
                   const std::string &t4, int entry = 0);
  int add_label(const std::string &t1, const std::string &t2, int entry);
  int add_property(const std::string &name, const std::string &value, int entry);
  // Board record of stored kind 8-11 (10 with 52 payload bytes is kind 12);
  // `fields` are the bytes after kind and length, without the CRC.
  int add_board(uint8_t kind, const std::vector<uint8_t> &fields, int entry);
  // Raw record bytes (kind, length, payload as given: no CRC added).
  int add_raw(const std::vector<uint8_t> &record, int entry);
  void set_version(uint8_t v) { version_ = v; }
  // The image; with `corrupt_header` the header CRC is wrong.
  std::vector<uint8_t> image(bool corrupt_header = false) const;

 private:
  int place(const std::vector<uint8_t> &record, int entry);
  std::vector<uint8_t> data_;
  uint16_t dir_[7];
  uint32_t next_ = 16;
  uint8_t version_ = 1;
};

// Board record field bytes for kind 12 (or shorter kinds by truncation):
// flags, four u16, A, B, u8, C, D, E, F, G, H1-H4, little-endian.
std::vector<uint8_t> mid_board_fields(uint8_t kind, uint64_t flags, const uint16_t v[4], uint32_t a, uint32_t b,
                                      uint32_t c, uint32_t d, uint32_t e, uint16_t f, uint32_t g, const uint16_t h[4]);

}  // namespace cardsim
