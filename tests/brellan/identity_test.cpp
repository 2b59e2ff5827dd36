// What device start-up takes from the board identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cardsim/board/factory_prom.h"
#include "kernel/brellan/board/brellan_identity.h"
#include "kernel/port/shim/kqor_config.h"
#include "model_card.h"
#include "platform/klog.h"

namespace {

// Feeds board identity data to the driver and checks which pipeline and device fields it fills,
// which flags it raises and what it logs. There are two ways in: Loaded prepares the PROM keys and
// the MID cache so that brellan_midprom_load_all can read the model card's PROM, while Image
// builds blocks in memory that go straight to brellan_apply_board_info. Loaded has to be declared
// after its ModelCard, so that the cache is destroyed before the device that holds it is freed.
struct Loaded {
  explicit Loaded(ModelCard &m) : m(m) {
    brellan_set_eeprom_peripheral_keys(m.pl());
    brellan_mid_cache_init(m.dev);
  }
  ~Loaded() { brellan_mid_cache_destroy(m.dev); }
  ModelCard &m;
};

// Loads an image given as board information blocks through the driver's
// block handlers.
struct Image {
  tlv_image img;
  // Block being filled, null while none is open. The add methods use it unchecked, so open() comes
  // before them.
  uint8_t *blk = nullptr;
  Image() { tlv_image_init(&img); }
  // Seals the block in progress before starting the next, which lets a test chain several blocks
  // without closing them itself.
  Image &open(uint8_t type) {
    if (blk) tlv_block_seal(&img.used, blk);
    blk = tlv_block_open(&img, type);
    return *this;
  }
  // The comma runs the add and then yields the image, so that records chain in the order they are
  // to be stored.
  Image &u8(uint8_t tag, uint8_t v) { return tlv_add_u8(&img.used, blk, tag, v), *this; }
  Image &u16(uint8_t tag, uint16_t v) { return tlv_add_u16(&img.used, blk, tag, v), *this; }
  Image &u32(uint8_t tag, uint32_t v) { return tlv_add_u32(&img.used, blk, tag, v), *this; }
  Image &str(uint8_t tag, const char *s) { return tlv_add_string(&img.used, blk, tag, s), *this; }
  // Seals the last block and clears blk, so a second call does not seal it again. The result
  // points into this Image and is valid only as long as it lives.
  const tlv_image *done() {
    if (blk) tlv_block_seal(&img.used, blk);
    blk = nullptr;
    return &img;
  }
};

}  // namespace

TEST(BoardIdentity, FactoryPromGivesWhatTheProfileSays) {
  ModelCard m;
  Loaded l(m);
  cardsim::FactoryIdentity want = cardsim::FactoryIdentity::from_profile(m.profile);
  uint64_t mark = platform_klog_mark();
  ASSERT_EQ(brellan_midprom_load_all(m.pl(), m.dev), 0);
  const brellan_identity &id = m.pl()->identity;
  EXPECT_STREQ(id.product_name, want.product.c_str());
  EXPECT_STREQ(m.dev->product_name, want.product.c_str());
  EXPECT_STREQ(m.dev->serial_text, std::to_string(m.profile.serial).c_str());
  // The numeric serial is a hash of the serial text, not the number the text spells.
  EXPECT_EQ(m.dev->serial, brellan_serial_hash(m.dev->serial_text));
  EXPECT_EQ(id.board_kind, 6u);
  EXPECT_EQ(m.dev->board_kind, 0u);  // kind 6: no adapter identity, no power decision
  EXPECT_FALSE(m.dev->adapter_identity_known);
  uint64_t raw = uint64_t(m.profile.banks) * m.profile.pads_per_bank * m.profile.eb_count * m.profile.pages_per_eb *
                 m.profile.page_bytes;
  // The default is half the raw capacity and the maximum three quarters, in decimal megabytes:
  // 400,000,000 raw bytes would give 200 and 300.
  EXPECT_EQ(m.pl()->default_format_size_mb, raw / 2 / 1000000);
  EXPECT_EQ(m.pl()->max_format_size_mb, raw / 4 * 3 / 1000000);
  EXPECT_GT(m.pl()->max_format_size_mb, m.pl()->default_format_size_mb);
  EXPECT_EQ(id.nand_module_mask, want.nand_module_mask);
  // Compared for equality, so a further presence bit fails the test just as a missing one does.
  EXPECT_EQ(id.presence, BRELLAN_MID_HAS_PRODUCT | BRELLAN_MID_HAS_CONTROLLER | BRELLAN_MID_HAS_NAND);
  EXPECT_EQ(m.dev->flags, 0u);
  EXPECT_EQ(m.pl()->sector_size, 512u);
  EXPECT_EQ(platform_klog_count_since(mark, "Board serial number is"), 1u);
  // A second load finds the image in the cache: no bus traffic.
  uint32_t starts = m.i2c->bus().starts();
  ASSERT_EQ(brellan_midprom_load_all(m.pl(), m.dev), 0);
  // Only the absent adapter PROMs are tried again (a switch read and one
  // refused address each); the main image (about 2,000 transactions) is not.
  EXPECT_LE(m.i2c->bus().starts() - starts, 8u);
}

TEST(BoardIdentity, UnreadableOrBlankMainPromFailsTheLoad) {
  {
    ModelCard m;
    // Removed before the first load, so the cache cannot hold an image of it. Without the Product
    // section the load fails instead of running on defaults.
    m.i2c->eeprom(0xA0)->present = false;
    Loaded l(m);
    uint64_t mark = platform_klog_mark();
    EXPECT_EQ(brellan_midprom_load_all(m.pl(), m.dev), -1);
    EXPECT_EQ(platform_klog_count_since(mark, "MID missing Product section."), 1u);
  }
  {
    // A MID-form image whose header is broken still converts (blocks 1, 2,
    // 3, 5 with default tags) and satisfies the required sections.
    ModelCard m;
    m.i2c->eeprom(0xA0)->load(cardsim::MidImageBuilder().image(true));
    Loaded l(m);
    EXPECT_EQ(brellan_midprom_load_all(m.pl(), m.dev), 0);
    EXPECT_EQ(m.pl()->identity.upgrade_detection, 1);
  }
}

TEST(BoardIdentity, MinimumDriverVersion) {
  // The minimum is compared number by number with the driver's 3.2.11. "3.10" is refused because
  // 10 is above 2, and "3.2" passes because a part left out demands nothing. "2.9.99" passes since
  // the first number already decides.
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {{"3.2.11", true}, {"3.1.99", true}, {"3.2", true}, {"2.9.99", true},
               {"3.2.12", false}, {"4", false},    {"3.10", false}};
  for (const Case &c : cases) EXPECT_EQ(brellan_min_driver_version_ok(c.text) == 1, c.ok) << c.text;

  ModelCard m;
  Image img;
  // Tag 11 of block 1 carries the minimum driver version, here one step above the driver's own.
  img.open(1).str(1, "P").str(11, "3.2.12");
  uint32_t presence = 0;
  uint64_t mark = platform_klog_mark();
  brellan_apply_board_info(m.pl(), m.dev, img.done(), &presence);
  // The general minimal-mode bit is set together with the bit for its reason; equality shows that
  // no other reason was added.
  EXPECT_EQ(m.dev->flags, BRELLAN_MINIMAL | BRELLAN_MINIMAL_DRIVER_TOO_OLD);
  EXPECT_EQ(platform_klog_count_since(mark, "wyc0 MINIMAL MODE DRIVER: Driver version 3.2.11 less than minimum 3.2.12"),
            1u);
}

TEST(BoardIdentity, BlockValuesMessagesAndChecks) {
  ModelCard m;
  brellan_identity_reset(m.pl(), m.dev);
  // Differs from the 0x1 that tag 15 of block 3 gives below, which is what sets
  // BRELLAN_MINIMAL_NAND.
  m.pl()->nand_present_mask = 0x3;
  Image img;
  // The values are scaled for the log: 1050 prints as 1.050 PBytes, 1600500 as 1600.500 GBytes,
  // and 1825 days as 5 years. The 4096-byte sector size is cut to 512.
  img.open(3).u32(3, 1050).u32(1, 1600500).u16(10, 1825).u8(15, 0x1).u32(2, 4096);
  img.open(5).u16(9, 30).u16(10, 2).u16(16, 2500).u16(4, 11).u16(3, 10);
  uint32_t presence = 0;
  uint64_t mark = platform_klog_mark();
  brellan_apply_board_info(m.pl(), m.dev, img.done(), &presence);
  const brellan_identity &id = m.pl()->identity;
  EXPECT_EQ(platform_klog_count_since(mark, "Rated endurance         1.050 PBytes"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Default capacity        1600.500 GBytes"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "but limited by OS to 512 bytes"), 1u);
  EXPECT_EQ(platform_klog_count_since(mark, "Rated Lifespan          5 years"), 1u);
  // The same 1050 is kept in gigabytes, a thousand times the record's value; the retention values
  // 30 and 2 are also stored times 1000.
  EXPECT_EQ(m.dev->lifetime.endurance_gb, 1050000u);
  EXPECT_EQ(id.retention[0], 30000u);
  EXPECT_EQ(id.retention[1], 2000u);
  EXPECT_EQ(id.nand_timing_count, 2u);
  // Aging factor out of range marks the identity failed; the module mask
  // that differs from the present mask sets its minimal-mode reason.
  EXPECT_TRUE(presence & BRELLAN_MID_FAILED);
  EXPECT_EQ(platform_klog_count_since(mark, "Aging Factor (x100) of 2500 outside of expected range"), 1u);
  EXPECT_EQ(m.dev->flags, BRELLAN_MINIMAL | BRELLAN_MINIMAL_NAND);
}

TEST(BoardIdentity, BoardKindsAndSerials) {
  // The stored board_kind is not always the record's: 5 becomes 4 and 6 becomes 0, while 2 and 7
  // stay. The kind also decides where the serial goes: board only for 6, adapter only for 2 and 5,
  // both for 7. On pipeline 1 the board serial gets a suffix, so 55 becomes 55P1.
  struct Case {
    const char *what;
    uint16_t kind;
    const char *serial;  // nullptr: no serial record
    uint32_t index;
    uint32_t board_kind;
    const char *board_serial;
    const char *adapter_serial;
  } cases[] = {
      {"kind 5 without serial", 5, nullptr, 0, 4, "", ""},
      {"kind 5 with serial", 5, "777", 0, 4, "", "777"},
      {"kind 7: both", 7, "123", 0, 7, "123", "123"},
      {"kind 6 on pipeline 1", 6, "55", 1, 0, "55P1", ""},
      {"kind 2: adapter only", 2, "9", 0, 2, "", "9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ModelCard m;
    // A non-zero index adds a second device with the card's first one as its master; index 0 uses
    // the first one itself.
    norwyn_nand_device *dev = c.index ? m.new_device(c.index, nullptr) : m.dev;
    brellan_identity_reset(&dev->pipeline, dev);
    Image img;
    img.open(2).u16(3, c.kind);
    if (c.serial) img.str(1, c.serial);
    uint32_t presence = 0;
    brellan_apply_board_info(&dev->pipeline, dev, img.done(), &presence);
    EXPECT_EQ(dev->board_kind, c.board_kind);
    EXPECT_STREQ(dev->serial_text, c.board_serial);
    EXPECT_STREQ(dev->adapter_serial_text, c.adapter_serial);
    // Demands a known adapter identity for the kinds other than 6; for kind 6 it checks nothing.
    EXPECT_TRUE(dev->adapter_identity_known || c.kind == 6);
  }
}

TEST(BoardIdentity, LoadingCanBeSwitchedOff) {
  ModelCard m;
  Loaded l(m);
  // The switch is global to the process, so it is put back at the end or later tests would load no
  // identity.
  int saved = brellan_load_midprom;
  brellan_load_midprom = 0;
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_midprom_load_all(m.pl(), m.dev), 0);
  EXPECT_EQ(platform_klog_count_since(mark, "wyc0: brellan_load_midprom disabled!"), 1u);
  brellan_load_midprom = saved;
}
