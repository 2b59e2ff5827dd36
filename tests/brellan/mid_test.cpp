// Identity PROM images: the older MID form, its conversion to board
// information, the cache and the virtual controller scaling.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cardsim/board/factory_prom.h"
#include "kernel/brellan/board/brellan_board_info.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "model_card.h"
#include "platform/klog.h"

namespace {

// Builds identity PROM images and checks the record parsers, the conversion to board information
// blocks, the image cache and a capacity scaling function. A MidImageBuilder makes the PROM bytes,
// as_buffer copies at most 1024 of them into a zeroed driver buffer, and a test then parses that
// buffer or converts it in place. Converted images are read back through blocks_of, tags and
// value, so expectations are lists of block types and tags. The cache test needs a whole ModelCard
// instead, because it counts bus transactions.
std::unique_ptr<tlv_image> as_buffer(const std::vector<uint8_t> &prom) {
  auto b = std::make_unique<tlv_image>();
  std::memset(b.get(), 0, sizeof(tlv_image));
  std::memcpy(b->area, prom.data(), prom.size() < 1024 ? prom.size() : 1024);
  return b;
}

// The records of a board information image: block type -> list of (tag, value bytes).
using Records = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
// One cursor serves both walks: the record calls work on the block the cursor stands on, so a
// block's records are collected before moving to the next. Two bytes precede a record's value, the
// second being its length, so a length of 3 copies r[2] to r[4].
std::vector<std::pair<uint8_t, Records>> blocks_of(const tlv_image *img) {
  std::vector<std::pair<uint8_t, Records>> out;
  tlv_cursor c;
  for (const uint8_t *b = tlv_first_block(img, &c); b; b = tlv_next_block(&c)) {
    Records rs;
    for (const uint8_t *r = tlv_first_record(&c); r; r = tlv_next_record(&c))
      rs.push_back({tlv_record_tag(r), std::vector<uint8_t>(r + 2, r + 2 + r[1])});
    out.push_back({tlv_block_type(b), rs});
  }
  return out;
}

// Keeps stored order and duplicates, so comparing the result also checks the order in which the
// conversion wrote the tags.
std::vector<uint8_t> tags(const Records &rs) {
  std::vector<uint8_t> t;
  for (auto &r : rs) t.push_back(r.first);
  return t;
}

// Returns the first match or null. The pointer leads into rs, so the block list must outlive it.
const std::vector<uint8_t> *value(const Records &rs, uint8_t tag) {
  for (auto &r : rs)
    if (r.first == tag) return &r.second;
  return nullptr;
}

// Reads up to four bytes, lowest first: 0x2C, 0x01 gives 300. A null value reads as 0, so a
// missing tag looks like a stored zero; tests that care check the pointer or the tag list.
uint32_t u32(const std::vector<uint8_t> *v) {
  uint32_t x = 0;
  for (size_t i = 0; v && i < v->size() && i < 4; i++) x |= uint32_t((*v)[i]) << (8 * i);
  return x;
}

// Takes the property name from the driver's own table, so the tests do not repeat it. The returned
// string is a copy, made before buf goes out of scope.
std::string name(int i) {
  char buf[64];
  return brellan_mid_property_name(i, buf, sizeof(buf));
}

const uint16_t kNoValues[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};

// Sets only the fields the tests vary and fills the others with all ones, the value the parser
// also reports for a field the record does not carry.
std::vector<uint8_t> board(uint8_t kind, uint64_t flags, uint32_t a = 0xFFFFFFFF, uint16_t f = 0xFFFF,
                           const uint16_t *v = kNoValues) {
  return cardsim::mid_board_fields(kind, flags, v, a, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, f, 0xFFFFFFFF,
                                   kNoValues);
}

// Converts under address 0xA0, which selects the main board rules, and returns the image by value
// because the buffer ends with the call. The check is an EXPECT because ASSERT can only be used in
// functions returning void.
tlv_image convert_main(const std::vector<uint8_t> &prom) {
  auto b = as_buffer(prom);
  brellan_mid_key key;
  brellan_mid_key_eeprom(&key, 0xA0);
  EXPECT_EQ(brellan_mid_to_board_info(b.get(), &key), 0);
  return *b;
}

}  // namespace

TEST(MidImage, Crc8) {
  uint8_t two[3] = {0x01, 0x02, 0};
  // Storing the CRC behind the data makes the CRC over all three bytes 0, which lets a reader
  // check a block in one pass. A length of zero returns the start value unchanged.
  two[2] = brellan_crc8(0xFF, two, 2);
  EXPECT_EQ(brellan_crc8(0xFF, two, 3), 0);
  EXPECT_EQ(brellan_crc8(0xFF, two, 0), 0xFF);
  // Value of a separate bitwise reference (poly 0x07, init 0xFF, MSB first).
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(brellan_crc8(0xFF, check, 9), 0xFB);
}

TEST(MidImage, RecordParsers) {
  cardsim::MidImageBuilder m;
  m.add_identity(0x0000123456789AULL, "text one", "text two", "001198AB01X", "t4");
  m.add_label("Label", "FS-123", 1);
  m.add_property("nand_feature_x", "1", 2);
  m.add_board(10, board(12, 0x41, 353000, 77), 3);  // stored kind 10 of 54 bytes
  auto img = as_buffer(m.image());

  brellan_mid_identity id;
  ASSERT_EQ(brellan_mid_parse_identity(img.get(), &id), 0);
  EXPECT_EQ(brellan_mid_serial_number(&id), 0x123456789AULL);
  EXPECT_STREQ(id.text[1], "text two");
  // The part number text "001198AB01X" loses its leading zeros, the digits up to the letters give
  // 1198, and the 01 after them is the revision.
  EXPECT_EQ(brellan_mid_part_number(&id), 1198u);
  EXPECT_EQ(brellan_mid_part_revision(&id), 1u);
  EXPECT_EQ(brellan_mid_board_kind(&id), 9u);
  brellan_mid_label label;
  ASSERT_EQ(brellan_mid_parse_label(img.get(), &label), 0);
  EXPECT_STREQ(label.text[1], "FS-123");
  brellan_mid_property prop;
  ASSERT_EQ(brellan_mid_parse_property(img.get(), 2, &prop), 0);
  EXPECT_STREQ(prop.value, "1");
  EXPECT_EQ(brellan_mid_parse_property(img.get(), 7, &prop), -2);
  EXPECT_EQ(brellan_mid_parse_property(img.get(), 1, &prop), -1);  // a label, not a property
  EXPECT_EQ(brellan_mid_parse_property(img.get(), 5, &prop), -1);  // unused entry
  brellan_mid_board_record br;
  ASSERT_EQ(brellan_mid_parse(img.get(), &br), 0);
  // Stored as kind 10 but reported as 12, and f then carries its value. In BoardRecordKinds a
  // record with kind 10 fields stays 10 and reads f as 0xFFFF.
  EXPECT_EQ(br.kind, 12);
  EXPECT_EQ(br.a, 353000u);
  EXPECT_EQ(br.f, 77);
  EXPECT_EQ(brellan_mid_directory_full(img.get()), 0);
}

TEST(MidImage, BoardRecordKinds) {
  // Field a is present from kind 10 on, c and e only in kind 11. A field the kind lacks must read
  // as all ones, even though the builder is given a number for it here.
  struct Case {
    uint8_t stored, parsed;
    bool has_a, has_c;
  } cases[] = {{8, 8, false, false}, {9, 9, false, false}, {10, 10, true, false}, {11, 11, true, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(int(k.stored));
    cardsim::MidImageBuilder m;
    // Passes 0 for f, so the 0xFFFF expected below shows that these kinds do not carry the field
    // at all.
    auto f = cardsim::mid_board_fields(k.stored, 3, kNoValues, 1000, 2000, 3000, 4000, 5000, 0, 0, kNoValues);
    m.add_board(k.stored, f, 0);
    auto img = as_buffer(m.image());
    brellan_mid_board_record br;
    ASSERT_EQ(brellan_mid_parse(img.get(), &br), 0);
    EXPECT_EQ(br.kind, k.parsed);
    EXPECT_EQ(br.flags, 3u);
    EXPECT_EQ(br.a, k.has_a ? 1000u : 0xFFFFFFFFu);
    EXPECT_EQ(br.c, k.has_c ? 3000u : 0xFFFFFFFFu);
    EXPECT_EQ(br.e, k.has_c ? 5000u : 0xFFFFFFFFu);
    EXPECT_EQ(br.f, 0xFFFF);
  }
}

// Untrusted images: lengths that run past the payload or the PROM are corrupt.
TEST(MidImage, CorruptRecordsAreRefusedWithoutReadingPastThem) {
  struct Case {
    const char *what;
    std::vector<uint8_t> record;
    uint16_t at;  // 0: placed by the builder
  } cases[] = {
      {"length 254", {2, 254, 0, 0}, 0},
      {"length 255", {2, 255, 0}, 0},
      {"text length past the payload", {2, 24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200, 1, 2, 0}, 0},
      {"record past the end of the PROM", {2, 40}, 1000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cardsim::MidImageBuilder m;
    // Placed in directory entry 0, where the identity parser looks for its record.
    if (k.at == 0) m.add_raw(k.record, 0);
    std::vector<uint8_t> img = m.image();
    if (k.at) {
      // Points entry 0 at byte 1000, low byte first: 0xE8, then 0x03. A record claiming 40 bytes
      // from there would pass the end of the 1024-byte PROM.
      img[1] = uint8_t(k.at);
      img[2] = uint8_t(k.at >> 8);
      // The header CRC covers bytes 0 to 14 and is renewed after the patch; otherwise the image
      // would be refused for its header and the length check never reached.
      img[15] = cardsim::mid_crc8(0xFF, img.data(), 15);
      for (size_t i = 0; i < k.record.size(); i++) img[k.at + i] = k.record[i];
    }
    auto b = as_buffer(img);
    brellan_mid_identity id;
    EXPECT_EQ(brellan_mid_parse_identity(b.get(), &id), -1);
    EXPECT_EQ(convert_main(img).area[0], 2);  // still converts, to the default tags
  }
  // A directory whose entry 0 is unused: no identity record, the board
  // record is still found elsewhere.
  cardsim::MidImageBuilder m;
  m.add_board(8, board(8, 0), 4);
  auto b = as_buffer(m.image());
  brellan_mid_identity id;
  // An unused entry gives -3, which callers can tell from the -1 of a corrupt record.
  EXPECT_EQ(brellan_mid_parse_identity(b.get(), &id), -3);
  brellan_mid_board_record br;
  EXPECT_EQ(brellan_mid_parse(b.get(), &br), 0);
}

TEST(MidImage, PartNumbersAndKinds) {
  // The kind depends on the number alone, so 1198 is kind 9 at either revision, and the unlisted
  // 9999 gives 0. Letters without digits behind them, as in "1198ABCDE", mean revision 0.
  struct Case {
    const char *text;
    uint32_t part, revision, kind;
  } cases[] = {
      {"1198AB", 1198, 0, 9},   {"1198ABCDE", 1198, 0, 9}, {"001198XYZ01", 1198, 1, 9}, {"002100", 2100, 0, 4},
      {"1192", 1192, 0, 1},     {"2770", 2770, 0, 6},      {"2141", 2141, 0, 7},        {"9999", 9999, 0, 0},
  };
  for (const Case &k : cases) {
    brellan_mid_identity id{};
    std::strcpy(id.text[2], k.text);
    EXPECT_EQ(brellan_mid_part_number(&id), k.part) << k.text;
    EXPECT_EQ(brellan_mid_part_revision(&id), k.revision) << k.text;
    EXPECT_EQ(brellan_mid_board_kind(&id), k.kind) << k.text;
  }
}

TEST(BoardInfo, MainBoardConversion) {
  // Tag lists are in stored order. Tag 1 appears only in the row that supplies a, and tag 14 only
  // for part 1198 at revision 0. A tag1 of 0 means no value is expected for it.
  struct Case {
    const char *what;
    uint8_t kind;
    uint64_t flags;
    uint32_t a;
    const char *part;
    std::vector<uint8_t> config_tags;
    std::vector<uint8_t> extended_tags;
    uint32_t tag1;
  } cases[] = {
      {"kind 8", 8, 0, 0xFFFFFFFF, "2770", {18, 16, 17, 6, 7, 8, 9, 13}, {12}, 0},
      {"A of 353,000", 10, 0x1, 353000, "2770", {18, 16, 17, 1, 6, 7, 8, 9, 13}, {12}, 352000},
      {"1198 revision 0", 8, 0, 0xFFFFFFFF, "1198AB", {18, 16, 17, 6, 7, 8, 9, 13, 14}, {12}, 0},
      {"1198 revision 1", 8, 0, 0xFFFFFFFF, "001198XYZ01", {18, 16, 17, 6, 7, 8, 9, 13}, {12}, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    cardsim::MidImageBuilder m;
    m.add_identity(4242, "t1", "t2", k.part, "t4");
    m.add_board(k.kind, board(k.kind, k.flags, k.a), 1);
    tlv_image info = convert_main(m.image());
    auto blocks = blocks_of(&info);
    // An ASSERT, because the lines below index the first three blocks.
    ASSERT_GE(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].first, 2);
    EXPECT_EQ(blocks[1].first, 3);
    EXPECT_EQ(tags(blocks[1].second), k.config_tags);
    EXPECT_EQ(tags(blocks[2].second), k.extended_tags);
    if (k.tag1) {
      EXPECT_EQ(u32(value(blocks[1].second, 1)), k.tag1);
    }
    // Block 1 follows only when the board record's flags bit 0 is clear.
    EXPECT_EQ(blocks.size(), (k.flags & 1) ? 3u : 4u);
    // atoi stops at the first letter, so "1198AB" gives 1198; tag 3 of block 2 must hold the kind
    // belonging to that number.
    EXPECT_EQ(u32(value(blocks[0].second, 3)), brellan_mid_board_kind_of_part(std::atoi(k.part + (k.part[0] == '0' ? 2 : 0))));
  }
}

TEST(BoardInfo, PropertiesAndAdapterOptions) {
  cardsim::MidImageBuilder m;
  m.add_identity(77, "a", "b", "2770", "d");
  m.add_property(name(0) + "_x", "1", 1);  // names may be longer than the stored one
  // Only the leading digits count, so tag 11 receives 12.
  m.add_property(name(1), "12abc", 2);
  m.add_property(name(2), "30", 3);  // below 31: no tag 12
  m.add_property(name(3), "300", 4);  // low 8 bits
  m.add_property(name(4), "alias text", 5);
  m.add_property("unrelated", "9", 6);
  tlv_image info = convert_main(m.image());
  auto blocks = blocks_of(&info);
  ASSERT_EQ(blocks.size(), 4u);
  const Records &cfg = blocks[1].second;
  EXPECT_EQ(u32(value(cfg, 4)), 1u);
  EXPECT_EQ(u32(value(cfg, 11)), 12u);
  EXPECT_EQ(value(cfg, 12), nullptr);
  // 300 is 0x12C, of which the low byte 0x2C remains, so the tag holds 44.
  EXPECT_EQ(u32(value(cfg, 5)), 300u & 0xFF);
  const Records &product = blocks[3].second;
  ASSERT_NE(value(product, 9), nullptr);
  EXPECT_EQ(std::string(value(product, 9)->begin(), value(product, 9)->end()), "alias text");
  // Tag 10 holds the identity's serial number written out as decimal text.
  EXPECT_EQ(std::string(value(product, 10)->begin(), value(product, 10)->end()), "77");

  cardsim::MidImageBuilder ad;
  ad.add_identity(5, "a", "b", "2100", "d");
  // Two entries of the same name, one "1" and one "0", must leave a single tag 1 in block 4.
  ad.add_property(name(5), "1", 1);
  ad.add_property(name(5), "0", 2);
  auto buf = as_buffer(ad.image());
  brellan_mid_key key;
  // Address 0xA8 selects the adapter rules: the result ends with a type 4 block, and there is no
  // product block as on the main board.
  brellan_mid_key_eeprom(&key, 0xA8);
  ASSERT_EQ(brellan_mid_to_board_info(buf.get(), &key), 0);
  auto ab = blocks_of(buf.get());
  ASSERT_EQ(ab.size(), 3u);
  EXPECT_EQ(ab[2].first, 4);
  EXPECT_EQ(tags(ab[2].second), std::vector<uint8_t>({1}));
  // Tag 7 of block 2: the part number's default hold-up type (2 for 2100).
  EXPECT_EQ(u32(value(ab[0].second, 7)), 2u);
}

TEST(BoardInfo, ConversionDispatch) {
  cardsim::MidImageBuilder m;
  std::vector<uint8_t> corrupt = m.image(true);
  // A main board PROM with a broken header: the default tags only.
  tlv_image info = convert_main(corrupt);
  auto blocks = blocks_of(&info);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(tags(blocks[0].second), std::vector<uint8_t>({7}));
  // Without an identity record there is no part number to look up, so the hold-up type falls back
  // to 0.
  EXPECT_EQ(u32(value(blocks[0].second, 7)), 0u);
  EXPECT_EQ(tags(blocks[1].second), std::vector<uint8_t>({18, 16, 17}));
  EXPECT_EQ(tags(blocks[2].second), std::vector<uint8_t>({12}));
  EXPECT_TRUE(blocks[3].second.empty());
  // Behind the PMP or at another address the image stays as it is.
  auto b = as_buffer(corrupt);
  brellan_mid_key pmp{};
  pmp.bytes[0] = 1;
  pmp.bytes[12] = 1;
  EXPECT_EQ(brellan_mid_to_board_info(b.get(), &pmp), -EINVAL);
  brellan_mid_key other;
  brellan_mid_key_eeprom(&other, 0xC0);
  EXPECT_EQ(brellan_mid_to_board_info(b.get(), &other), -EFAULT);
  // Both refused calls worked on this buffer, so one comparison at the end shows that neither
  // changed it.
  EXPECT_EQ(0, std::memcmp(b->area, corrupt.data(), 1024));
}

TEST(MidKeys, Compare) {
  brellan_mid_key a{}, b{};
  brellan_mid_key_eeprom(&a, 0xA0);
  brellan_mid_key_eeprom(&b, 0xA0);
  EXPECT_EQ(brellan_mid_key_compare(&a, &b), 0);
  brellan_mid_key_eeprom(&b, 0xA8);
  EXPECT_NE(brellan_mid_key_compare(&a, &b), 0);
  // Zeroed first, so that bytes the test does not set cannot make two keys differ.
  brellan_mid_key p{}, q{};
  p.bytes[0] = q.bytes[0] = 2;
  p.bytes[1] = q.bytes[1] = 4;
  p.bytes[2] = q.bytes[2] = 5;
  p.bytes[12] = q.bytes[12] = 1;
  EXPECT_EQ(brellan_mid_key_compare(&p, &q), 0);
  q.bytes[9] = 1;  // same route, another PROM index
  EXPECT_NE(brellan_mid_key_compare(&p, &q), 0);
  // Put back, so that only byte 2 differs in the next comparison: 5 against 6 orders p before q,
  // hence the exact -1.
  q.bytes[9] = 0;
  q.bytes[2] = 6;
  EXPECT_EQ(brellan_mid_key_compare(&p, &q), -1);
  EXPECT_NE(brellan_mid_key_compare(&a, &p), 0);
}

TEST(MidCache, ServesCachedImagesAndRefusesMissesInLockMode) {
  cardsim::Profile prof = cardsim::Profile::defaults(0);
  // Set before the card is built, since the profile decides which PROMs it carries.
  prof.set("i2c.eeprom_adapter_a", "1");
  ModelCard m(prof);
  // The adapter PROM holds a MID image, the main board the factory TLV image.
  cardsim::MidImageBuilder ad;
  ad.add_identity(9, "a", "b", "2100", "d");
  m.i2c->eeprom(0xA8)->load(ad.image());
  brellan_mid_cache_init(m.dev);
  brellan_mid_key main_key, adapter_key, absent_key, zero_key;
  brellan_mid_key_eeprom(&main_key, 0xA0);
  brellan_mid_key_eeprom(&adapter_key, 0xA8);
  brellan_mid_key_eeprom(&absent_key, 0xB0);
  brellan_mid_key_eeprom(&zero_key, 0);

  brellan_mid_cache_entry *e;
  ASSERT_EQ(brellan_mid_lookup(m.dev, &main_key, &e), 0);
  // The factory image is already in board information form, so it is cached byte for byte; only
  // the adapter's MID image is marked as converted.
  EXPECT_EQ(e->converted, 0);
  EXPECT_EQ(0, std::memcmp(e->image.area, m.i2c->eeprom(0xA0)->data().data(), 1024));
  ASSERT_EQ(brellan_mid_lookup(m.dev, &adapter_key, &e), 0);
  EXPECT_EQ(e->converted, 1);
  EXPECT_EQ(e->image.area[0], 2);
  EXPECT_EQ(brellan_mid_lookup(m.dev, &absent_key, &e), 1);
  EXPECT_EQ(brellan_mid_lookup(m.dev, &zero_key, &e), 1);
  // The absent and the zero address both answered 1 and left no entry, so only the two images
  // found are counted.
  EXPECT_EQ(m.dev->mid_cache.count, 2u);

  // A second pipeline of the card uses the master's cache: no bus traffic.
  norwyn_nand_device *second = m.new_device(1, nullptr);
  // Pipelines of a card share the cache of the master device; the read below therefore finds the
  // image that was looked up through m.dev.
  EXPECT_EQ(brellan_mid_cache_dev(second), m.dev);
  // Also the reference for the lock mode checks further down: the count must not have moved by
  // then.
  uint32_t starts = m.i2c->bus().starts();
  tlv_image out;
  ASSERT_EQ(brellan_mid_read_cached(second, main_key.bytes, reinterpret_cast<uint8_t *>(&out)), 0);
  EXPECT_EQ(m.i2c->bus().starts(), starts);

  // Lock mode: cached images are served, misses refused without bus traffic.
  m.dev->pipeline.lock_count = 1;
  uint64_t mark = platform_klog_mark();
  EXPECT_EQ(brellan_mid_read_cached(m.dev, main_key.bytes, reinterpret_cast<uint8_t *>(&out)), 0);
  EXPECT_EQ(brellan_mid_read_cached(m.dev, absent_key.bytes, reinterpret_cast<uint8_t *>(&out)), -EINVAL);
  EXPECT_EQ(m.i2c->bus().starts(), starts);
  EXPECT_EQ(platform_klog_count_since(mark, "Cannot read non-cached MID in lock mode."), 1u);
  m.dev->pipeline.lock_count = 0;
  // The same key gave -EINVAL under the lock and gives -EFAULT without it, so a caller can tell a
  // refused read from a failed one.
  EXPECT_EQ(brellan_mid_read_cached(m.dev, absent_key.bytes, reinterpret_cast<uint8_t *>(&out)), -EFAULT);

  // A write goes to the PROM, the cache keeps the old image until a flush.
  tlv_image img;
  tlv_image_init(&img);
  uint8_t *blk = tlv_block_open(&img, 7);
  tlv_add_string(&img.used, blk, 1, "rewritten");
  tlv_block_seal(&img.used, blk);
  ASSERT_EQ(brellan_mid_write(m.dev, &main_key, &img), 0);
  ASSERT_EQ(brellan_mid_read_cached(m.dev, main_key.bytes, reinterpret_cast<uint8_t *>(&out)), 0);
  // A caller that writes a PROM and needs the new content must flush the cache first, or it keeps
  // getting the image read earlier.
  EXPECT_NE(out.area[1], 7);
  brellan_mid_cache_flush(m.dev);
  ASSERT_EQ(brellan_mid_read_cached(m.dev, main_key.bytes, reinterpret_cast<uint8_t *>(&out)), 0);
  EXPECT_EQ(out.area[1], 7);
  // A used length beyond the PROM is refused before any transfer.
  img.used = 1500;
  EXPECT_EQ(brellan_mid_write(m.dev, &main_key, &img), -EINVAL);
  brellan_mid_cache_destroy(m.dev);
}

TEST(VirtualController, Scaling) {
  // With c parts of P pads each, of which W hold no data, the ratio is (c * P - W) to (P - W). In
  // the second row that is 19 to 9, turning 900000 into 1900000. In the first row P is the total
  // of 20, so each part has 10 pads and the factor is 9 / 19. A result that is not whole goes up
  // to the next hundred.
  struct Case {
    uint32_t v;
    bool multiple;
    uint32_t c, p, w, current;
    bool ok;
    uint32_t out;
  } cases[] = {
      {1900000, true, 2, 20, 1, 1, true, 900000},
      {900000, false, 2, 10, 1, 2, true, 1900000},
      {1234, false, 2, 10, 1, 2, true, 2700},  // 1234 * 19 / 9 = 2605, rounded up to 2700
      {1000, true, 0, 20, 1, 1, false, 0},     // count 0
      {1000, true, 2, 1, 1, 1, false, 0},      // no data pads
      {1000, true, 40, 20, 1, 1, false, 0},    // P / c below W
  };
  for (const Case &k : cases) {
    uint32_t out = 0;
    EXPECT_EQ(brellan_vc_scale(k.v, k.multiple, k.c, k.p, k.w, k.current, &out), k.ok) << k.v;
    // The output is compared only on success; after a refusal its content is left open.
    if (k.ok) {
      EXPECT_EQ(out, k.out) << k.v;
    }
  }
}
