// Identity decoders of the board, product and device-base levels, the
// option-ROM reader over a register window with a NOR flash behind its
// port, and the unactivated-version record.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <map>
#include <vector>

#include "lib/rux/handles/rux_hvl_base.h"

namespace {

// Registers by offset and a NOR array behind the flash port.
class window : public rux::register_window {
 public:
  // Writes land here too, so a test can preset a register or let the code under test write it. A
  // register that was not set reads as 0.
  std::map<uint32_t, uint32_t> regs;
  // 32 MiB filled with 0xFF, the state of erased NOR, so places without test data look
  // unprogrammed.
  std::vector<uint8_t> nor = std::vector<uint8_t>(0x2000000, 0xFF);
  int read32(uint32_t reg, uint32_t *value) override {
    if (reg == 0x1404) {
      // The address register counts 16-bit words, so it is doubled: 0x800000 selects byte
      // 0x1000000. The mask keeps the address even and at most 0x1FFFFFE, so the second byte stays
      // inside the array. The word is read low byte first, and reads as 0 unless the control
      // register holds 5.
      uint32_t a = (regs[0x1400] << 1) & 0x1FFFFFE;
      *value = control_ == 5 ? (uint32_t)(nor[a] | nor[a + 1] << 8) : 0;
      return 0;
    }
    auto it = regs.find(reg);
    *value = it == regs.end() ? 0 : it->second;
    return 0;
  }
  int write32(uint32_t reg, uint32_t value) override {
    // Kept apart from the map as well, because the data port consults it on each read.
    if (reg == 0x1408) control_ = value;
    regs[reg] = value;
    return 0;
  }
  // Writes straight into the array, past the port; the bytes must fit between the offset and the
  // end of the array.
  void put(uint32_t at, const std::vector<uint8_t> &bytes) { memcpy(&nor[at], bytes.data(), bytes.size()); }

 private:
  uint32_t control_ = 0;
};

// A device base whose PCI group answers a subsystem vendor.
class base : public rux::hvl_base_handle {
 public:
  // Zero means that no vendor is stored, so a decoder falling back on it finds nothing.
  uint16_t vendor = 0;
  // Borrowed from the test, which keeps it alive. While it is null, mapping fails with a busy
  // error.
  window *regs = nullptr;
  rux_object_kind_t kind_id() const override { return 11; }
  const char *type_name() const override { return "test"; }
  // Succeeds for any group, so a missing vendor looks like an absent attribute and not like a
  // failed load.
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override {
    if (vendor) set_cached_u16(rux::attr::pci_subsys_vendor_id, vendor);
    return set_group_result(group, 0, err);
  }
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override {
    if (group) *group = attr == rux::attr::pci_subsys_vendor_id ? 30 : 1;
    return 0;
  }
  const char *location_text() override { return "test"; }
  qor_error_code_t map_csr(qor_error_t *err) override {
    mapped = regs != nullptr;
    return mapped ? 0 : qor_error_set(QOR_ERR_DEVICE_BUSY, 0, err);
  }
  // Answers the window just between map and unmap, so code that reads registers without mapping
  // first gets null.
  rux::register_window *csr() override { return mapped ? regs : nullptr; }
  qor_error_code_t unmap_csr(qor_error_t *) override {
    mapped = false;
    return 0;
  }
  // Public so that a test can check that the reader gave the mapping back.
  bool mapped = false;
};

struct record {
  uint8_t tag;
  std::vector<uint8_t> value;
};
// The terminating zero is not part of the value; the length comes from the vector size.
record text(uint8_t tag, const char *s) { return {tag, std::vector<uint8_t>(s, s + strlen(s))}; }
record u8(uint8_t tag, uint8_t v) { return {tag, {v}}; }
// Low byte first: u16(3, 17) carries the bytes 0x11 0x00.
record u16(uint8_t tag, uint16_t v) { return {tag, {(uint8_t)v, (uint8_t)(v >> 8)}}; }
record u32(uint8_t tag, uint32_t v) { return {tag, {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}}; }

// Builds the image in the order the TLV calls need: open a block, add its records, seal it, and
// append the zero after the last block. Records keep the order given, which matters where a later
// one replaces an earlier one.
tlv_image image(std::vector<std::pair<uint8_t, std::vector<record>>> blocks) {
  tlv_image img;
  tlv_image_init(&img);
  for (auto &b : blocks) {
    uint8_t *blk = tlv_block_open(&img, b.first);
    for (auto &r : b.second) tlv_add_bytes(&img.used, blk, r.tag, r.value.data(), (uint32_t)r.value.size());
    tlv_block_seal(&img.used, blk);
  }
  tlv_image_append_zero(&img);
  return img;
}

TEST(decoders, BoardAndProductRecords) {
  struct {
    const char *what;
    std::vector<std::pair<uint8_t, std::vector<record>>> blocks;
    std::function<void(base &)> check;
  } cases[] = {
      {"board kind 17 is not a kind", {{2, {u16(3, 17)}}}, [](base &b) { EXPECT_FALSE(b.has_cached_u64(rux::attr::board_kind)); }},
      {"board kind code 1 is kind 0 with one module", {{2, {u16(3, 1)}}}, [](base &b) {
         // Starts at a value the decoder should not produce, so a getter that leaves it untouched
         // is noticed. The same is done for other outputs below.
         uint64_t k = 9;
         EXPECT_TRUE(b.get_cached_u64(rux::attr::board_kind, &k));
         EXPECT_EQ(k, 0u);
       }},
      {"hold-up 1 reads 2, 3 is not stored", {{2, {u8(7, 1)}}}, [](base &b) {
         uint64_t v = 0;
         EXPECT_TRUE(b.get_cached_u64(rux::attr::powercut_holdup_type, &v));
         EXPECT_EQ(v, 2u);
       }},
      {"hold-up 3", {{2, {u8(7, 3), u8(8, 3)}}}, [](base &b) {
         EXPECT_FALSE(b.has_cached_u64(rux::attr::powercut_holdup_type));
         EXPECT_FALSE(b.has_cached_u64(rux::attr::external_power_requirement));
       }},
      {"serial number in the skip set", {{2, {text(1, "BOARD"), text(2, "Board")}}}, [](base &b) {
         // The id is in the skip set, so the record is passed over, while the board name from the
         // same block is still stored.
         EXPECT_FALSE(b.has_cached_string(rux::attr::serial_number));
         EXPECT_TRUE(b.has_cached_string(rux::attr::board_name));
       }},
      {"legacy part number", {{1, {text(4, "AB-12345_C")}}}, [](base &b) {
         const char *s = nullptr;
         ASSERT_TRUE(b.get_cached_string(rux::attr::part_number_legacy, &s));
         // The dash is dropped and the text ends before the underscore: AB-12345_C becomes
         // AB12345.
         EXPECT_STREQ(s, "AB12345");
       }},
      {"the later OEM record wins", {{1, {text(8, "61001"), text(8, "61004")}}}, [](base &b) {
         // Both codes are known, and the second replaces the first: 61004 is stored as 4.
         uint64_t v = 0;
         EXPECT_TRUE(b.get_cached_u64(rux::attr::oem, &v));
         EXPECT_EQ(v, 4u);
       }},
      {"an unknown OEM blocks the block", {{1, {text(8, "12"), text(8, "61004")}}}, [](base &b) {
         EXPECT_FALSE(b.has_cached_u64(rux::attr::oem));  // nor from the maker's vendor: none is known here
       }},
      {"configuration block", {{3, {u32(1, 1600), u32(2, 4096), u8(15, 0x0F), u8(24, 2), u32(23, 3200)}}}, [](base &b) {
         uint64_t v = 0;
         uint16_t n = 0;
         uint8_t flag = 9;
         EXPECT_TRUE(b.get_cached_u64(rux::attr::shipped_capacity_bytes, &v));
         // The capacity records are scaled by 1,000,000, so 1600 becomes 1,600,000,000 bytes and
         // 3200 becomes 3,200,000,000.
         EXPECT_EQ(v, 1600000000ull);
         EXPECT_TRUE(b.get_cached_u64(rux::attr::max_overformat_size_bytes, &v));
         EXPECT_EQ(v, 3200000000ull);
         EXPECT_TRUE(b.get_cached_u64(rux::attr::nand_module_mask, &v));
         EXPECT_EQ(v, 15u);
         EXPECT_TRUE(b.get_cached_u16(rux::attr::nand_module_count, &n));
         // The count is the number of bits set in the mask: 0x0F has four.
         EXPECT_EQ(n, 4u);
         EXPECT_TRUE(b.get_cached_u8(rux::attr::dual_plane_enabled, &flag));
         EXPECT_EQ(flag, 0u);
       }},
      {"configuration without a mask", {{3, {u32(3, 10)}}}, [](base &b) {
         // A configuration block without a mask record stores a mask of 0, so the attribute is
         // present and not missing.
         uint64_t v = 9;
         EXPECT_TRUE(b.get_cached_u64(rux::attr::nand_module_mask, &v));
         EXPECT_EQ(v, 0u);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    base b;
    tlv_image img = image(c.blocks);
    // The second argument is the set of attribute ids to leave out; here it holds the serial
    // number's.
    b.apply_identity_blocks(&img, {331});
    c.check(b);
  }
}

TEST(decoders, IdentityWalkAndOemFallback) {
  base b;
  // The image has no OEM record, so the OEM is derived from the PCI subsystem vendor, and 0x103C
  // maps to 1.
  b.vendor = 0x103C;
  tlv_image img = image({{1, {text(1, "Product")}}, {2, {text(2, "Board")}}});
  EXPECT_FALSE(b.apply_identity_blocks(&img, {}));
  uint64_t oem = 9;
  EXPECT_TRUE(b.get_cached_u64(rux::attr::oem, &oem));
  EXPECT_EQ(oem, 1u);
  base c;
  // Stored before the walk, and the configuration block below has no record that would set it.
  c.set_cached_u8(rux::attr::dual_plane_enabled, 1);
  tlv_image with_config = image({{3, {u32(1, 1)}}});
  EXPECT_TRUE(c.apply_config_blocks(&with_config, {}));
  uint8_t dual = 0;
  EXPECT_TRUE(c.get_cached_u8(rux::attr::dual_plane_enabled, &dual));
  EXPECT_EQ(dual, 1u);  // an earlier value stays
}

// A 28-byte header with the signature at 0, the record offset at 2 and the format word at 4; the
// rest stays zero.
std::vector<uint8_t> header(uint16_t sig, uint16_t off, uint32_t format) {
  std::vector<uint8_t> h(28, 0);
  memcpy(&h[0], &sig, 2);
  memcpy(&h[2], &off, 2);
  memcpy(&h[4], &format, 4);
  return h;
}
// Five 32-bit words, the magic, three version parts and the revision, in a 24-byte record whose
// last four bytes stay zero.
std::vector<uint8_t> version(uint32_t magic, uint32_t a, uint32_t b, uint32_t c, uint32_t rev) {
  std::vector<uint8_t> v(24, 0);
  uint32_t w[5] = {magic, a, b, c, rev};
  memcpy(v.data(), w, sizeof w);
  return v;
}

TEST(decoders, OptionRomFromFlash) {
  struct {
    const char *what;
    uint32_t config, base_reg;
    std::vector<uint8_t> head, rec;
    bool versioned;
    int enabled;  // -1 unset
    // Where the header is placed and which base address must be stored; 0 places nothing and skips
    // the address check. With 0xCAFECAFE in the base register the expected address is the default
    // 0x1E00000.
    uint32_t base;
  } cases[] = {
      {"enabled", 3, 0x1000000, header(0xAA55, 4, 0xEF1), version(0xEF10B001u, 2, 5, 9, 77), true, 1, 0x1000000},
      {"present but disabled", 3, 0x1000000, header(0x55AA, 4, 0xEF1), version(0xEF10B001u, 2, 5, 9, 77), true, 0, 0x1000000},
      {"default base", 0x83, 0xCAFECAFE, header(0xAA55, 1, 0xEF1), version(0xEF10B001u, 1, 0, 0, 1), true, 1, 0x1E00000},
      {"bad magic", 3, 0x1000000, header(0xAA55, 4, 0xEF1), version(0x1234, 2, 5, 9, 77), false, -1, 0x1000000},
      {"bad format word", 3, 0x1000000, header(0xAA55, 4, 0xEF0), version(0xEF10B001u, 2, 5, 9, 77), false, -1, 0x1000000},
      {"offset too far", 3, 0x1000000, header(0xAA55, 2048, 0xEF1), {}, false, -1, 0x1000000},
      {"no option ROM support", 2, 0x1000000, {}, {}, false, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    window w;
    w.regs[0x1200] = c.config;
    w.regs[0x1248] = c.base_reg;
    if (!c.head.empty()) {
      w.put(c.base, c.head);
      uint16_t off;
      memcpy(&off, &c.head[2], 2);
      // The header's offset counts 512-byte units from the base: offset 4 puts the record at
      // 0x1000000 + 2048 = 0x1000800.
      if (!c.rec.empty()) w.put(c.base + off * 512u, c.rec);
    }
    base b;
    b.regs = &w;
    qor_error_t err;
    // A bad header or record is not an error of the load: the status is still 0 and the attributes
    // it would have given stay unset.
    EXPECT_EQ(b.load_optrom(&err), 0u);
    EXPECT_FALSE(b.mapped);  // mapped for the read only
    uint8_t en = 9;
    EXPECT_EQ(b.get_cached_u8(rux::attr::optrom_enabled, &en), c.enabled >= 0);
    if (c.enabled >= 0) {
      EXPECT_EQ(en, c.enabled);
    }
    const char *v = nullptr;
    EXPECT_EQ(b.get_cached_string(rux::attr::optrom_current_version, &v), c.versioned);
    if (c.versioned && c.base == 0x1000000) {
      // The text joins the three version parts; the revision 77 is not in it.
      EXPECT_STREQ(v, "2.5.9");
    }
    uint32_t at = 0;
    // The base address is kept even for the rows whose header or version record is rejected.
    if (c.base) {
      EXPECT_TRUE(b.get_cached_u32(rux::attr::optrom_base_addr, &at));
      EXPECT_EQ(at, c.base);
    }
  }
  // With no window to map, the mapping error is passed on as the result of the load.
  base unmapped;
  qor_error_t err;
  EXPECT_EQ(unmapped.load_optrom(&err), (qor_error_code_t)QOR_ERR_DEVICE_BUSY);
}

TEST(decoders, UnactivatedVersionsAndFpgaTest) {
  base b;
  // The first word packs the version: 3 << 20 plus 10 << 10 plus 5 is 0x00302805, read as 3.10.5.
  // The last word is the revision.
  const uint32_t words[4] = {0x00302805, 0, 0, 7};
  EXPECT_EQ(b.fill_unactivated_versions(words), 0u);
  uint32_t v = 0;
  const char *t = nullptr;
  // Both ids receive the same major number, since one packed word feeds more than one attribute.
  for (uint32_t id : {63u, 87u}) {
    EXPECT_TRUE(b.get_cached_u32(id, &v));
    EXPECT_EQ(v, 3u);
  }
  EXPECT_TRUE(b.get_cached_u32(rux::attr::fpga_unactivated_minor_ver, &v));
  EXPECT_EQ(v, 10u);
  EXPECT_TRUE(b.get_cached_string(rux::attr::fw_unactivated_version, &t));
  EXPECT_STREQ(t, "3.10.5");
  EXPECT_TRUE(b.get_cached_u32(rux::attr::fw_unactivated_revision, &v));
  EXPECT_EQ(v, 7u);
  bool fpga = false;
  qor_error_t err;
  EXPECT_EQ(b.has_unactivated_fpga(&fpga, &err), 0u);
  EXPECT_TRUE(fpga);
  // The output pointer is required; null is answered with 36 even though the version is known.
  EXPECT_EQ(b.has_unactivated_fpga(nullptr, &err), 36u);
  base none;
  // 0xCAFECAFE in the first word marks the record as unset: the call answers 18 and stores
  // nothing, whatever the revision says.
  const uint32_t unset[4] = {0xCAFECAFE, 0, 0, 7};
  EXPECT_EQ(none.fill_unactivated_versions(unset), 18u);
  EXPECT_FALSE(none.has_cached_u32(rux::attr::fpga_unactivated_major_ver));
}

TEST(decoders, UpgradeBarrierOnlyForOlderFirmware) {
  struct {
    uint32_t major, minor, micro, revision;
    bool stored;
  } cases[] = {  // revisions decide for these records
      {1, 2, 2, 17349, true}, {1, 2, 2, 17350, false}, {7, 1, 13, 109322, false}, {1, 1, 9, 9999, true}};
  for (auto &c : cases) {
    base b;
    rux::fw_version v;
    v.major = c.major;
    v.minor = c.minor;
    v.micro = c.micro;
    v.revision = c.revision;
    v.format = 2;
    // Success means that a barrier was stored. The rows put the limit at revision 17350: 17349 is
    // still older, 17350 no longer is.
    EXPECT_EQ(b.fill_barrier_versions(v) == 0, c.stored) << c.revision;
    const char *t = nullptr;
    EXPECT_EQ(b.get_cached_string(rux::attr::driver_barrier_version, &t), c.stored);
    if (c.stored) {
      // The text is the barrier's own version, the same for each older firmware, and not the
      // version passed in.
      EXPECT_STREQ(t, "1.2.4.0");
    }
  }
}

}  // namespace
