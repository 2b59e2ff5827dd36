// TLV container: CRC, writers and readers, the bounds of both.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/tlv/tlv.h"

namespace {

// An image in an allocation of exactly its size, so that any read or write
// past it is caught by the address sanitizer.
std::unique_ptr<tlv_image> fresh() {
  auto img = std::make_unique<tlv_image>();
  std::memset(img.get(), 0xAB, sizeof(tlv_image));
  tlv_image_init(img.get());
  return img;
}

uint8_t *block_at(tlv_image *img, uint16_t used) {
  // Places an empty open block at `used` the way the writer would.
  img->used = used;
  return tlv_block_open(img, 9);
}

}  // namespace

TEST(TlvCrc, CheckValuesOfCcittFalse) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_ccitt_false(check, 9), 0x29B1);
  EXPECT_EQ(crc16_ccitt_false(check, 0), 0xFFFF);
  // Independently computed (binascii.crc_hqx(b"\x02\x01\x00", 0xFFFF)).
  const uint8_t rec[] = {0x02, 0x01, 0x00};
  EXPECT_EQ(crc16_ccitt_false(rec, 3), 0x91CD);
}

TEST(TlvImage, RoundTripOfEveryRecordKind) {
  auto img = fresh();
  uint8_t *b = tlv_block_open(img.get(), 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(img->area[4], TLV_OPEN_MARK);
  const uint8_t blob[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(tlv_add_u8(&img->used, b, 1, 0x7F), 0);
  ASSERT_EQ(tlv_add_u16(&img->used, b, 2, 0xBEEF), 0);
  ASSERT_EQ(tlv_add_u32(&img->used, b, 3, 0x12345678), 0);
  ASSERT_EQ(tlv_add_string(&img->used, b, 4, "product"), 0);
  ASSERT_EQ(tlv_add_bytes(&img->used, b, 5, blob, 5), 0);
  ASSERT_EQ(tlv_block_seal(&img->used, b), 0);
  uint8_t *b2 = tlv_block_open(img.get(), 5);
  ASSERT_EQ(tlv_add_flag(&img->used, b2, 16, 1), 0);
  ASSERT_EQ(tlv_block_seal(&img->used, b2), 0);
  // 4 + (3 + 4 + 6 + 9 + 7) + 2 and 4 + 3 + 2.
  EXPECT_EQ(img->used, 35 + 9);
  EXPECT_TRUE(tlv_block_valid(img->area, 0));

  tlv_cursor c;
  const uint8_t *blk = tlv_first_block(img.get(), &c);
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(tlv_block_type(blk), 3);
  const uint8_t *r = tlv_first_record(&c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(tlv_record_tag(r), 1);
  EXPECT_EQ(tlv_record_u8(r), 0x7F);
  r = tlv_next_record(&c);
  EXPECT_EQ(tlv_record_u16(r), 0xBEEF);
  r = tlv_next_record(&c);
  EXPECT_EQ(tlv_record_u32(r), 0x12345678u);
  r = tlv_next_record(&c);
  char text[32];
  EXPECT_STREQ(tlv_record_string(r, text, sizeof(text)), "product");
  r = tlv_next_record(&c);
  uint8_t out[8] = {};
  EXPECT_EQ(tlv_record_copy(r, out, sizeof(out)), 5u);
  EXPECT_EQ(0, std::memcmp(out, blob, 5));
  EXPECT_EQ(tlv_next_record(&c), nullptr);
  EXPECT_EQ(tlv_record_u8(tlv_find_record(&c, 2)), 0xEF);

  ASSERT_NE(tlv_next_block(&c), nullptr);
  EXPECT_TRUE(tlv_record_flag(tlv_find_record(&c, 16)));
  // The last block: no next, and the cursor stays on it.
  uint16_t at = c.block;
  EXPECT_EQ(tlv_next_block(&c), nullptr);
  EXPECT_EQ(c.block, at);
  EXPECT_EQ(tlv_block_type(tlv_find_block(img.get(), 5, &c)), 5);
  EXPECT_EQ(tlv_find_block(img.get(), 1, &c), nullptr);
}

TEST(TlvImage, WalkEndsAtFreshAreaEndMarkAndBadCrc) {
  auto img = fresh();
  tlv_cursor c;
  for (int t = 0; t < 256; t += 51) EXPECT_EQ(tlv_find_block(img.get(), uint8_t(t), &c), nullptr);

  uint8_t *a = tlv_block_open(img.get(), 1);
  tlv_add_u8(&img->used, a, 1, 1);
  tlv_block_seal(&img->used, a);
  uint8_t *b = tlv_block_open(img.get(), 2);
  tlv_add_u8(&img->used, b, 1, 2);
  tlv_block_seal(&img->used, b);
  ASSERT_EQ(tlv_image_append_zero(img.get()), 0);
  EXPECT_NE(tlv_find_block(img.get(), 2, &c), nullptr);
  // A corrupted CRC in the first block hides the valid block behind it.
  a[4] ^= 0xFF;
  EXPECT_EQ(tlv_find_block(img.get(), 2, &c), nullptr);
  EXPECT_EQ(tlv_first_block(img.get(), &c), nullptr);
}

TEST(TlvImage, EmptyBlockWithBlankCrcIsValid) {
  auto img = fresh();
  img->area[0] = 2;
  img->area[1] = 7;
  img->area[2] = 2;
  img->area[3] = 0;  // L = 2, CRC bytes stay 0xFF 0xFF = CRC of nothing
  tlv_cursor c;
  ASSERT_NE(tlv_first_block(img.get(), &c), nullptr);
  EXPECT_EQ(tlv_first_record(&c), nullptr);
}

// Writers at the end of the area: the thresholds, and that a refused call
// writes nothing.
TEST(TlvImage, WritersRefuseWhatWouldEndPastTheArea) {
  struct Case {
    const char *what;
    uint16_t used;  // where the block is opened
    int value_bytes;  // record value size to add, -1 none
    bool seal;
    bool open_ok, add_ok, seal_ok;
  } cases[] = {
      {"open at 1017", 1017, -1, false, true, false, false},
      {"open at 1018", 1018, -1, false, false, false, false},
      {"u8 filling the area, no room to seal", 1017, 1, true, true, true, false},
      {"u32 one past", 1015, 4, false, true, false, false},
      {"u32 filling the area", 1014, 4, true, true, true, false},
      {"seal ending at the last byte", 1012, 4, true, true, true, false},
      {"seal ending one byte before the last", 1011, 4, true, true, true, true},
      {"seal with room", 1000, 4, true, true, true, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    auto img = fresh();
    uint8_t *b = block_at(img.get(), k.used);
    EXPECT_EQ(b != nullptr, k.open_ok);
    if (!b) {
      EXPECT_EQ(img->area[k.used], 0xFF);  // nothing written
      continue;
    }
    if (k.value_bytes >= 0) {
      uint16_t before = img->used;
      const uint8_t v[4] = {1, 2, 3, 4};
      int rc = k.value_bytes == 1 ? tlv_add_u8(&img->used, b, 1, 1) : tlv_add_bytes(&img->used, b, 1, v, uint32_t(k.value_bytes));
      EXPECT_EQ(rc == 0, k.add_ok);
      if (rc) {
        EXPECT_EQ(img->used, before);
      }
    }
    if (k.seal) {
      uint16_t before = img->used;
      int rc = tlv_block_seal(&img->used, b);
      EXPECT_EQ(rc == 0, k.seal_ok);
      if (rc) {
        EXPECT_EQ(img->used, before);
      }
      EXPECT_LE(img->used, TLV_AREA_SIZE);
      if (rc == 0) {
        // Whatever the writers accepted, the readers find again.
        tlv_cursor cur{k.used, 0, img.get()};
        EXPECT_EQ(tlv_current_block(&cur), b);
        EXPECT_NE(tlv_find_record(&cur, 1), nullptr);
      }
    }
  }
  // A full area takes no end byte; a value of more than 255 bytes is refused.
  auto img = fresh();
  img->used = TLV_AREA_SIZE;
  EXPECT_EQ(tlv_image_append_zero(img.get()), -1);
  auto img2 = fresh();
  uint8_t *b = tlv_block_open(img2.get(), 1);
  std::vector<uint8_t> big(300, 7);
  EXPECT_EQ(tlv_add_bytes(&img2->used, b, 1, big.data(), 300), -1);
  // Adding to a block that is not the image's last block is refused.
  uint8_t *first = b;
  tlv_block_seal(&img2->used, first);
  tlv_block_open(img2.get(), 2);
  EXPECT_EQ(tlv_add_u8(&img2->used, first, 1, 1), -1);
}

// Corrupt lengths never lead a reader outside the area.
TEST(TlvImage, CorruptLengthsStayInsideTheArea) {
  struct Case {
    const char *what;
    uint16_t offset;
    uint16_t length;
  } cases[] = {
      {"length 0xFFFF at 0", 0, 0xFFFF},
      {"length reaching byte 1,020", 0, 1016},
      {"block header at 1,022", 1022, 2},
      {"block header in the last byte", 1023, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    auto img = fresh();
    img->area[k.offset] = 2;
    if (k.offset + 1 < 1024) img->area[k.offset + 1] = 1;
    if (k.offset + 3 < 1024) {
      img->area[k.offset + 2] = uint8_t(k.length);
      img->area[k.offset + 3] = uint8_t(k.length >> 8);
    }
    EXPECT_FALSE(tlv_block_valid(img->area + k.offset, k.offset));
    tlv_cursor c{k.offset, 0, img.get()};
    EXPECT_EQ(tlv_current_block(&c), nullptr);
    // Records are found by bounds alone; whatever is found lies inside.
    if (const uint8_t *r = tlv_current_record(&c)) {
      EXPECT_LE(r + 2 + r[1], img->area + TLV_AREA_SIZE);
    }
    EXPECT_EQ(tlv_next_block(&c), nullptr);
  }
  // A valid block whose last record claims more bytes than remain.
  auto img = fresh();
  uint8_t *b = tlv_block_open(img.get(), 1);
  tlv_add_u8(&img->used, b, 1, 1);
  tlv_add_u8(&img->used, b, 2, 2);
  b[4 + 3 + 1] = 250;  // second record's length
  tlv_block_seal(&img->used, b);
  tlv_cursor c;
  ASSERT_NE(tlv_first_block(img.get(), &c), nullptr);
  ASSERT_NE(tlv_first_record(&c), nullptr);
  EXPECT_EQ(tlv_next_record(&c), nullptr);
  EXPECT_EQ(tlv_find_record(&c, 2), nullptr);
}

TEST(TlvImage, ValueReaders) {
  struct Case {
    std::vector<uint8_t> value;
    uint16_t u16;
    uint32_t u32;
  } cases[] = {
      {{0x11}, 0x11, 0x11},
      {{0x11, 0x22}, 0x2211, 0x2211},
      {{0x11, 0x22, 0x33}, 0x2211, 0x2211},
      {{0x11, 0x22, 0x33, 0x44, 0x55}, 0x2211, 0x44332211},
      {{}, 0, 0},
  };
  for (const Case &k : cases) {
    auto img = fresh();
    uint8_t *b = tlv_block_open(img.get(), 1);
    tlv_add_bytes(&img->used, b, 1, k.value.data(), uint32_t(k.value.size()));
    tlv_block_seal(&img->used, b);
    tlv_cursor c;
    tlv_first_block(img.get(), &c);
    const uint8_t *r = tlv_first_record(&c);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(tlv_record_u16(r), k.u16);
    EXPECT_EQ(tlv_record_u32(r), k.u32);
  }
  auto img = fresh();
  uint8_t *b = tlv_block_open(img.get(), 1);
  tlv_add_string(&img->used, b, 1, "ABCDEFGHIJKLMNOPQRST");  // 20 characters
  tlv_add_bytes(&img->used, b, 2, "123456", 6);
  tlv_block_seal(&img->used, b);
  tlv_cursor c;
  tlv_first_block(img.get(), &c);
  char s[16];
  EXPECT_STREQ(tlv_record_string(tlv_find_record(&c, 1), s, sizeof(s)), "ABCDEFGHIJKLMNO");
  uint8_t small[4] = {9, 9, 9, 9};
  EXPECT_EQ(tlv_record_copy(tlv_find_record(&c, 2), small, 4), 0u);
  EXPECT_EQ(small[0], 9);
}

// Records past byte 255 of a block's record area are reached.
TEST(TlvImage, LongBlocksAreWalkedToTheEnd) {
  auto img = fresh();
  uint8_t *b = tlv_block_open(img.get(), 1);
  std::vector<uint8_t> v(100, 1);
  for (int i = 0; i < 5; i++) ASSERT_EQ(tlv_add_bytes(&img->used, b, uint8_t(10 + i), v.data(), 100), 0);
  tlv_block_seal(&img->used, b);
  tlv_cursor c;
  tlv_first_block(img.get(), &c);
  int n = 0;
  for (const uint8_t *r = tlv_first_record(&c); r; r = tlv_next_record(&c)) n++;
  EXPECT_EQ(n, 5);
  EXPECT_NE(tlv_find_record(&c, 14), nullptr);
}
